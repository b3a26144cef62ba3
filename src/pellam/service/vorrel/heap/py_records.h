// Python forms of the heap records, shared by the heap and ostrell extension modules.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/heap/heap.h"

namespace pellam::heap::python {
namespace pyb = pybind11;

using support::py::text_arg;
using support::py::type_name;
using support::py::wrong_type;

// The type check comes before the cast because pybind11's string conversion also takes bytes,
// which must be refused here.
inline std::optional<std::string> opt_str_arg(const pyb::handle& h, const char* param) {
  if (h.is_none()) return std::nullopt;
  if (!PyUnicode_Check(h.ptr())) wrong_type(param, "str or None", h);
  return h.cast<std::string>();
}

// A frozenset of names; a mutable set, a list or None is refused.
inline NameSet allocators_arg(const pyb::handle& h, const char* param = "allocators") {
  if (!PyFrozenSet_Check(h.ptr())) wrong_type(param, "frozenset", h);
  NameSet names;
  for (auto item : h) {
    // The error is raised for the offending element, not for the set that holds it.
    if (!PyUnicode_Check(item.ptr())) wrong_type(param, "frozenset of str", item);
    names.insert(item.cast<std::string>());
  }
  return names;
}

// The Python HeapReport: its dictionaries are Python objects, so that callers can change them.
struct PyHeapReport {
  pyb::dict per_function;
  pyb::dict totals;
};

// Tests whether a value is present, not whether it is non-zero: a size of 0 becomes the int 0, and
// only an empty optional becomes None. Both branches are wrapped as pyb::object to give the
// conditional one type.
inline pyb::object optional_int(const std::optional<int64_t>& v) {
  return v ? pyb::object(pyb::int_(*v)) : pyb::object(pyb::none());
}

// Builds fresh dictionaries, so later changes made in Python do not reach the HeapTotals.
inline pyb::dict totals_to_python(const HeapTotals& t) {
  pyb::dict totals, by_callee;
  for (const auto& [callee, n] : t.by_callee) by_callee[pyb::str(callee)] = n;
  totals["alloc_sites"] = t.alloc_sites;
  totals["static_bytes"] = t.static_bytes;
  totals["dynamic_sites"] = t.dynamic_sites;
  totals["by_callee"] = by_callee;
  return totals;
}

inline pyb::object to_python(const HeapReport& report) {
  PyHeapReport out;
  for (const auto& [caller, sites] : report.per_function.entries()) {
    pyb::list list;
    // Casting from a const reference copies the site, so the Python list does not depend on the
    // lifetime of the report.
    for (const auto& s : sites) list.append(pyb::cast(s));
    out.per_function[pyb::str(caller)] = list;
  }
  out.totals = totals_to_python(report.totals);
  return pyb::cast(std::move(out));
}

// Reads by attribute and key rather than by type, so any object laid out as to_python() lays it
// out is accepted.
inline HeapReport from_python(const pyb::handle& obj) {
  pyb::object per_function = obj.attr("per_function");
  pyb::object totals = obj.attr("totals");
  PerFunction pf;
  for (auto item : per_function.attr("items")()) {
    auto pair = item.cast<pyb::tuple>();
    // Keys go through Python's str(), so a key 5 is stored as "5".
    auto caller = pyb::str(pair[0]).cast<std::string>();
    auto& sites = pf.sites_of(caller);
    for (auto s : pair[1]) {
      AllocSite site;
      site.caller = s.attr("caller").cast<std::string>();
      site.callee = s.attr("callee").cast<std::string>();
      pyb::object size = s.attr("size");
      if (!size.is_none()) site.size = size.cast<int64_t>();
      // An object without insn_index gets -1 instead of an AttributeError.
      pyb::object index = pyb::getattr(s, "insn_index", pyb::int_(-1));
      site.insn_index = index.cast<int64_t>();
      sites.push_back(std::move(site));
    }
  }
  HeapReport report;
  report.per_function = std::move(pf);
  report.totals.alloc_sites = totals[pyb::str("alloc_sites")].cast<int64_t>();
  report.totals.static_bytes = totals[pyb::str("static_bytes")].cast<int64_t>();
  report.totals.dynamic_sites = totals[pyb::str("dynamic_sites")].cast<int64_t>();
  // Only by_callee may be absent; a missing key among the three counts above raises KeyError.
  if (pyb::bool_(totals.attr("__contains__")("by_callee")))
    for (auto item : totals[pyb::str("by_callee")].attr("items")()) {
      auto pair = item.cast<pyb::tuple>();
      report.totals.by_callee.emplace_back(pair[0].cast<std::string>(), pair[1].cast<int64_t>());
    }
  return report;
}

}  // namespace pellam::heap::python
