#pragma once
// Shared declarations of the core's Python module. Each section binds itself in its
// own bindings_<section>.cpp through one bind_<section>() listed in bindings.cpp.
//
// The core's enumerations are Python enum classes of the module (IntEnum, or str-based
// enums whose members equal their text). The casters below convert between those and
// the C++ enumerations, so bound functions can take and return them directly; on input
// they also accept the plain int or str value.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>

#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/vorrel/core/constants.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"

namespace pellam::vorrel::bindings {
namespace py = pybind11;

inline constexpr const char* MODULE_NAME = "pellam.service.vorrel.vorrel";

// The Python enum class `name` of the core module.
inline py::object enum_class(const char* name) { return py::module_::import(MODULE_NAME).attr(name); }

// The ELF a bound function is given: None (nullptr), a path, the bytes of an image, or an
// open ELF file object of the utility module (anything with a `path`). An unreadable ELF
// is BAD_INPUT_ERROR with invalid_message; any other kind of value a TypeError naming param.
std::shared_ptr<support::ElfReader> reader_from(const py::object& elf, const char* param, const char* invalid_message);

// The Python face of InsnInfo. Python tells "no such register in the memory operand"
// (None) from "no memory operand" (the empty text), which the C++ record, reading both as
// an empty name, need not.
struct PyInsnInfo {
  InsnType type = InsnType::NONE;
  std::string reg;
  std::optional<std::string> base = std::string();
  std::optional<std::string> index = std::string();
  int64_t disp = -1;
  bool operator==(const PyInsnInfo&) const = default;
};

// The Python VorrelException class (registered by bind_errors).
inline py::object exception_class() { return enum_class("VorrelException"); }

template <typename E>
struct EnumInfo;  // name, to_py_value(E) -> py::object, from_py(handle) -> optional<E>

template <>
struct EnumInfo<Architecture> {
  static constexpr const char* name = "Architecture";
  static py::object value(Architecture a) { return py::str(std::string(architecture_value(a))); }
  static std::optional<Architecture> from(py::handle h) {
    if (!py::isinstance<py::str>(h)) return std::nullopt;
    return architecture_from_value(h.cast<std::string>());
  }
};
template <>
struct EnumInfo<ArmMarkers> {
  static constexpr const char* name = "ArmMarkers";
  static py::object value(ArmMarkers m) { return py::str(std::string(arm_marker_value(m))); }
  static std::optional<ArmMarkers> from(py::handle h) {
    if (!py::isinstance<py::str>(h)) return std::nullopt;
    return arm_marker_from_value(h.cast<std::string>());
  }
};

template <typename E, int Lo, int Hi, int Skip = Lo - 1>
struct IntEnumInfo {
  static py::object value(E e) { return py::int_(static_cast<int>(e)); }
  static std::optional<E> from(py::handle h) {
    if (!py::isinstance<py::int_>(h) || py::isinstance<py::bool_>(h)) return std::nullopt;
    long v = h.cast<long>();
    if (v < Lo || v > Hi || v == Skip) return std::nullopt;
    return static_cast<E>(v);
  }
};
template <>
struct EnumInfo<VorrelError> : IntEnumInfo<VorrelError, 1, 7> {
  static constexpr const char* name = "VorrelError";
};
template <>
struct EnumInfo<JumpTarget> : IntEnumInfo<JumpTarget, 0, 6> {
  static constexpr const char* name = "JumpTarget";
};
template <>
struct EnumInfo<InsnType> : IntEnumInfo<InsnType, -1, 4, 0> {
  static constexpr const char* name = "InsnType";
};

}  // namespace pellam::vorrel::bindings

// One caster per enumeration, named as its Python class.
#define PELLAM_VORREL_ENUM_CASTER(E, PYNAME)                                             \
  template <>                                                                            \
  struct type_caster<E> {                                                                \
    using Info = pellam::vorrel::bindings::EnumInfo<E>;                                  \
    PYBIND11_TYPE_CASTER(E, const_name(PYNAME));                                         \
    bool load(handle src, bool) {                                                        \
      if (!src) return false;                                                            \
      auto v = Info::from(src);                                                          \
      if (!v) return false;                                                              \
      value = *v;                                                                        \
      return true;                                                                       \
    }                                                                                    \
    static handle cast(E e, return_value_policy, handle) {                               \
      return pellam::vorrel::bindings::enum_class(Info::name)(Info::value(e)).release(); \
    }                                                                                    \
  };

namespace pybind11::detail {
PELLAM_VORREL_ENUM_CASTER(pellam::vorrel::Architecture, "Architecture")
PELLAM_VORREL_ENUM_CASTER(pellam::vorrel::ArmMarkers, "ArmMarkers")
PELLAM_VORREL_ENUM_CASTER(pellam::vorrel::VorrelError, "VorrelError")
PELLAM_VORREL_ENUM_CASTER(pellam::vorrel::JumpTarget, "JumpTarget")
PELLAM_VORREL_ENUM_CASTER(pellam::vorrel::InsnType, "InsnType")
}  // namespace pybind11::detail

namespace pellam::vorrel::bindings {
// Dependency information as a dict of dicts, in its own order (Python dicts keep it).
template <typename Deps>
py::dict deps_info_dict(const Deps& deps) {
  py::dict out;
  for (const auto& [elf, imports] : deps) {
    py::dict inner;
    for (const auto& [symbol, library] : imports) inner[py::str(symbol)] = py::str(library);
    out[py::str(elf)] = std::move(inner);
  }
  return out;
}

// Argument checks of the run driver's, VorrelUtils' and TestImpactMapper's bindings: text,
// or a path object (os.PathLike) whose file-system form is text, else TypeError naming param;
// a flag by its truth value.
std::string text_arg(py::handle obj, const char* param);
bool flag_arg(py::handle obj);

// One per section, each defined in its own bindings_<section>.cpp.
void bind_constants(py::module_& m);
void bind_errors(py::module_& m);
void bind_model(py::module_& m);
void bind_elf_file_info(py::module_& m);
void bind_symbols(py::module_& m);
void bind_analyser(py::module_& m);
void bind_disasm(py::module_& m);
void bind_process(py::module_& m);
void bind_vorrel_utils(py::module_& m);
void bind_impact_mapper(py::module_& m);
void bind_bindiff(py::module_& m);
void bind_writers(py::module_& m);
}  // namespace pellam::vorrel::bindings
