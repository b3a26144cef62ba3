// The memory report of one ELF, the delta of two, and their heap sections.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <string_view>
#include <unordered_map>

#include "pellam/service/vorrel/ostrell/internal.h"

namespace pellam::ostrell {

// Builds the JSON memory report for one ELF, or the delta between two. ostrell chooses between
// single_report and delta_report; both take sections, totals, symbols and placements from
// elf_facts, then add the use of each map region, warnings and, on request, heap data. Errors from
// elf_facts propagate, whereas map problems become entries in "warnings" and a failed heap scan
// becomes an "error" text inside an otherwise empty heap section. Builds are compared by matching
// sections on name and occurrence, and symbols on their unique key.
const support::LoggerPtr& logger() {
  static const support::LoggerPtr log = support::get_logger("pellam.service.vorrel.ostrell");
  return log;
}

namespace {

Json site_json(const heap::AllocSite& s) {
  return Json{{"caller", s.caller},
              {"callee", s.callee},
              {"size", s.size ? Json(*s.size) : Json(nullptr)},
              {"insn_index", s.insn_index}};
}

Json totals_json(const heap::HeapTotals& t) {
  Json by_callee = Json::object();
  // append_unique does not look for an existing key, so this relies on each callee being listed
  // once.
  for (const auto& [callee, n] : t.by_callee) detail::append_unique(by_callee, callee, n);
  return Json{{"alloc_sites", t.alloc_sites},
              {"static_bytes", t.static_bytes},
              {"dynamic_sites", t.dynamic_sites},
              {"by_callee", std::move(by_callee)}};
}

void add_error(Json& j, const std::optional<std::string>& error) {
  // An empty text counts as no error, so the "error" key is either missing or says something.
  if (error && !error->empty()) j["error"] = *error;
}

}  // namespace

Json serialize_heap_report(const heap::HeapReport& report, int64_t top_callers_n) {
  Json per_function = Json::object();
  std::vector<std::pair<std::string, int64_t>> callers;
  for (const auto& [caller, sites] : report.per_function.entries()) {
    Json list = Json::array();
    for (const auto& s : sites) list.push_back(site_json(s));
    detail::append_unique(per_function, caller, std::move(list));
    callers.emplace_back(caller, static_cast<int64_t>(sites.size()));
  }
  // Ranks by number of sites, not bytes, and the stable sort keeps callers with equal counts in
  // report order. The cut follows Python slices: of 7 callers, a limit of 5 keeps 5 and a limit of
  // -2 also keeps 5.
  std::stable_sort(callers.begin(), callers.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  detail::truncate_slice(callers, top_callers_n);
  Json top = Json::array();
  for (const auto& [caller, n] : callers) top.push_back(Json{{"caller", caller}, {"sites", n}});
  return Json{{"totals", totals_json(report.totals)}, {"per_function", std::move(per_function)}, {"top_callers", top}};
}

Json empty_heap_report(const std::optional<std::string>& error) {
  // Goes through totals_json with default totals, so that an empty report has the same keys as a
  // full one.
  Json j{{"totals", totals_json({})}, {"per_function", Json::object()}, {"top_callers", Json::array()}};
  add_error(j, error);
  return j;
}

Json heap_diff_json(const heap::HeapDiff& d) {
  auto entries = [](const std::vector<heap::SiteKey>& keys) {
    Json list = Json::array();
    // Entries of a diff carry no insn_index, unlike those of site_json: a SiteKey is written as
    // caller, callee and size, with null where there is no size.
    for (const auto& k : keys)
      list.push_back(
          Json{{"caller", k.caller}, {"callee", k.callee}, {"size", k.size ? Json(*k.size) : Json(nullptr)}});
    return list;
  };
  return Json{{"alloc_sites_before", d.alloc_sites_before},
              {"alloc_sites_after", d.alloc_sites_after},
              {"static_bytes_before", d.static_bytes_before},
              {"static_bytes_after", d.static_bytes_after},
              {"dynamic_count_before", d.dynamic_count_before},
              {"dynamic_count_after", d.dynamic_count_after},
              {"added", entries(d.added)},
              {"removed", entries(d.removed)}};
}

Json empty_heap_delta(const std::optional<std::string>& error) {
  Json j = heap_diff_json({});
  add_error(j, error);
  return j;
}

namespace {

const char* const IGNORED_RELOCATABLE_DETAIL =
    "Map file is not applicable to relocatable (.o) input; region budgets require a linked binary.";

// Growth from nothing has no defined percentage and is given as 100. A delta of 50 on a base of
// 200 gives 25.0, 12 on 0 gives 100.0, and 0 on 0 gives 0.0.
double delta_pct(int64_t delta, int64_t base) {
  if (base > 0) return one_decimal_pct(static_cast<double>(delta), static_cast<double>(base));
  return delta > 0 ? 100.0 : 0.0;
}

// An empty path counts as no map at all, so it causes neither regions nor a warning.
bool map_given(const Request& r) { return r.map_file && !r.map_file->empty(); }

Json ignored_relocatable_warning(const std::string& map) {
  return Json{{"code", "MAP_FILE_IGNORED_RELOCATABLE"}, {"path", map}, {"detail", IGNORED_RELOCATABLE_DETAIL}};
}

// Region names are unique (the parsers keep one record per name), so each is appended without
// the ordered object's search by key, which made a map of many regions quadratic.
void append_region(Json& regions, const std::string& name, Json value) {
  // The ordered object is a vector of pairs underneath, and the cast reaches its plain append.
  // get_ref throws unless `regions` is already an object, so callers assign Json::object() first.
  auto& entries = static_cast<Json::object_t::Container&>(regions.get_ref<Json::object_t&>());
  entries.emplace_back(name, std::move(value));
}

Json single_report(const Request& req, const heap::NameSet& allocators) {
  ElfFacts facts = elf_facts(req.elf_path, req.top_n);
  Json report = std::move(facts.report);
  bool relocatable = report["elf_type"] == "relocatable";
  // Stays null when no map was given, when it was ignored or when it could not be used; an object
  // therefore means that regions were found.
  Json regions_json = nullptr;
  Json warnings = Json::array();
  if (map_given(req) && !relocatable) {
    MapResult parsed = parse_map_memory_config(*req.map_file);
    if (parsed.regions && !parsed.regions->empty()) {
      regions_json = Json::object();
      for (const auto& [name, region] : *parsed.regions) {
        // With a length of 20480 and 5120 bytes placed inside, usage_pct is 25.0. A region of
        // length 0 gets 0.0 instead of a division by zero.
        int64_t used = region_use(region.origin, region.length, facts.placements);
        append_region(
            regions_json, name,
            Json{{"origin", detail::hex_address(region.origin)},
                 {"length", region.length},
                 {"used", used},
                 {"usage_pct", one_decimal_pct(static_cast<double>(used), static_cast<double>(region.length))}});
      }
    } else if (parsed.warning) {
      warnings.push_back(*parsed.warning);
    }
  } else if (map_given(req)) {
    warnings.push_back(ignored_relocatable_warning(*req.map_file));
  }
  report["mode"] = "report";
  report["memory_regions"] = std::move(regions_json);
  report["warnings"] = std::move(warnings);
  if (req.with_heap) {
    // The heap section is an extra: when its scan throws, the rest of the report is still
    // returned, with the reason under "heap".
    try {
      report["heap"] = serialize_heap_report(heap::scan_heap(req.elf_path, std::nullopt, allocators));
    } catch (const std::exception& e) {
      PELLAM_LOG_WARNING(logger(), "heap analysis failed: {}", e.what());
      report["heap"] = empty_heap_report(std::string(e.what()));
    }
  }
  return report;
}

// Sections of one ELF by name; the k-th of several same-named sections pairs with the k-th of
// the other ELF.
struct NamedSections {
  std::vector<std::pair<std::string, size_t>> keys;  // (name, occurrence) in list order
  // The pointers refer to elements of the array given to index_sections, which must outlive this
  // index and stay unchanged.
  std::map<std::pair<std::string, size_t>, const Json*> by_key;
};

NamedSections index_sections(const Json& sections) {
  NamedSections out;
  std::map<std::string, size_t> seen;
  for (const auto& s : sections) {
    std::string name = s["name"].get<std::string>();
    // The post-increment numbers occurrences from 0: .text, .data, .text become (.text, 0),
    // (.data, 0) and (.text, 1).
    auto key = std::make_pair(name, seen[name]++);
    out.keys.push_back(key);
    out.by_key[key] = &s;
  }
  return out;
}

Json section_deltas(const Json& base_sections, const Json& cur_sections) {
  NamedSections base = index_sections(base_sections), cur = index_sections(cur_sections);
  // Output follows the order of the base ELF, with sections found only in the current one appended
  // in their own order.
  std::vector<std::pair<std::string, size_t>> names = base.keys;
  for (const auto& k : cur.keys)
    if (!base.by_key.count(k)) names.push_back(k);
  Json out = Json::array();
  for (const auto& key : names) {
    auto b = base.by_key.find(key);
    auto c = cur.by_key.find(key);
    const Json* bs = b == base.by_key.end() ? nullptr : b->second;
    const Json* cs = c == cur.by_key.end() ? nullptr : c->second;
    int64_t base_size = bs ? (*bs)["size"].get<int64_t>() : 0;
    int64_t cur_size = cs ? (*cs)["size"].get<int64_t>() : 0;
    // Each key comes from at least one of the two indexes, so `bs` is not null when `cs` is. The
    // current build describes a section present in both.
    const Json& side = cs ? *cs : *bs;
    out.push_back(Json{{"name", key.first},
                       {"base_size", base_size},
                       {"current_size", cur_size},
                       {"delta", cur_size - base_size},
                       {"delta_pct", delta_pct(cur_size - base_size, base_size)},
                       {"type", side["type"]},
                       {"memory_region", side.contains("memory_region") ? side["memory_region"] : Json(nullptr)}});
  }
  return out;
}

Json summary_delta(const Json& base, const Json& cur) {
  Json out = Json::object();
  for (const char* key : {"rom_total", "ram_static_total", "code_size", "rodata_size", "data_size", "bss_size"}) {
    int64_t b = base[key].get<int64_t>(), c = cur[key].get<int64_t>();
    out[key] = Json{{"base", b}, {"current", c}, {"delta", c - b}, {"delta_pct", delta_pct(c - b, b)}};
  }
  return out;
}

Json symbol_deltas(const std::vector<SymbolRecord>& base, const std::vector<SymbolRecord>& cur, int64_t top_n) {
  struct Entry {
    Json json;
    // Sort weight only, not written out: the size of an added or removed symbol, the absolute
    // difference of a changed one.
    uint64_t key;
  };
  // The keys are views of the strings inside the records, so both vectors must stay unmodified
  // while these maps are in use.
  std::unordered_map<std::string_view, const SymbolRecord*> base_by_key, cur_by_key;
  for (const auto& s : base) base_by_key.emplace(s.key, &s);
  for (const auto& s : cur) cur_by_key.emplace(s.key, &s);
  std::vector<Entry> rom, ram;
  auto place = [&](const std::string& region, Json entry, uint64_t key) {
    (region == "ROM" ? rom : ram).push_back({std::move(entry), key});
  };
  for (const auto& s : cur)
    if (!base_by_key.count(s.key))
      place(s.region, Json{{"name", s.key}, {"status", "added"}, {"size", s.size}}, s.size);
  for (const auto& s : base)
    if (!cur_by_key.count(s.key))
      place(s.region, Json{{"name", s.key}, {"status", "removed"}, {"size", s.size}}, s.size);
  for (const auto& s : base) {
    auto it = cur_by_key.find(s.key);
    if (it == cur_by_key.end() || it->second->size == s.size) continue;
    auto b = static_cast<int64_t>(s.size), c = static_cast<int64_t>(it->second->size);
    // A symbol that changed region is listed under its current one: 100 bytes in ROM that became
    // 160 in RAM appear in "ram" with a delta of 60.
    place(it->second->region,
          Json{{"name", s.key}, {"status", "changed"}, {"base_size", b}, {"current_size", c}, {"delta", c - b}},
          static_cast<uint64_t>(std::llabs(c - b)));
  }
  auto finish = [top_n](std::vector<Entry>& list) {
    // Equal weights keep the order in which they were placed: added, then removed, then changed.
    std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) { return a.key > b.key; });
    detail::truncate_slice(list, top_n);
    Json out = Json::array();
    // Moves the entries out, so each list can be finished only once.
    for (auto& e : list) out.push_back(std::move(e.json));
    return out;
  };
  return Json{{"rom", finish(rom)}, {"ram", finish(ram)}};
}

Json delta_report(const Request& req, const heap::NameSet& allocators) {
  const std::string& current_path = *req.comparing_elf_path;
  // top_n shortens only top_consumers here; `symbols` stays complete. symbol_deltas needs that,
  // since a symbol cut from one side's list would look added or removed.
  ElfFacts base = elf_facts(req.elf_path, req.top_n);
  ElfFacts cur = elf_facts(current_path, req.top_n);
  Json out;
  out["mode"] = "delta";
  out["base_elf"] = req.elf_path;
  out["current_elf"] = current_path;
  out["architecture"] = cur.report["architecture"];
  out["section_deltas"] = section_deltas(base.report["sections"], cur.report["sections"]);
  out["summary_delta"] = summary_delta(base.report["summary"], cur.report["summary"]);
  out["symbol_deltas"] = symbol_deltas(base.symbols, cur.symbols, req.top_n);

  Json regions_json = nullptr;
  Json warnings = Json::array();
  bool relocatable = base.report["elf_type"] == "relocatable";
  if (map_given(req) && !relocatable) {
    MapResult parsed = parse_map_memory_config(*req.map_file);
    if (parsed.regions && !parsed.regions->empty()) {
      regions_json = Json::object();
      for (const auto& [name, region] : *parsed.regions) {
        // Both builds are measured against the same map, so the two percentages share one length
        // and can be compared directly.
        int64_t bu = region_use(region.origin, region.length, base.placements);
        int64_t cu = region_use(region.origin, region.length, cur.placements);
        auto len = static_cast<double>(region.length);
        append_region(regions_json, name,
                      Json{{"base_used", bu},
                           {"current_used", cu},
                           {"delta", cu - bu},
                           {"length", region.length},
                           {"base_pct", one_decimal_pct(static_cast<double>(bu), len)},
                           {"current_pct", one_decimal_pct(static_cast<double>(cu), len)}});
      }
    } else if (parsed.warning) {
      warnings.push_back(*parsed.warning);
    }
  } else if (map_given(req)) {
    warnings.push_back(ignored_relocatable_warning(*req.map_file));
  }
  out["memory_regions_delta"] = std::move(regions_json);
  out["warnings"] = std::move(warnings);
  if (req.with_heap) {
    // Both scans share one try block: if either fails there is nothing to compare, and the delta
    // is empty apart from the error.
    try {
      heap::HeapReport b = heap::scan_heap(req.elf_path, std::nullopt, allocators);
      heap::HeapReport c = heap::scan_heap(current_path, std::nullopt, allocators);
      out["heap_delta"] = heap_diff_json(heap::diff_heap(b, c));
    } catch (const std::exception& e) {
      PELLAM_LOG_WARNING(logger(), "heap analysis failed: {}", e.what());
      out["heap_delta"] = empty_heap_delta(std::string(e.what()));
    }
  }
  return out;
}

}  // namespace

Json ostrell(const Request& request) {
  const heap::NameSet& allocators = request.allocators ? *request.allocators : heap::default_allocators();
  // The presence of the second path selects the delta, not its content.
  if (!request.comparing_elf_path) return single_report(request, allocators);
  return delta_report(request, allocators);
}

}  // namespace pellam::ostrell
