// The stack depth report: entry selection, one depth search per entry, indirect-call
// lines, budget verdicts, the summary and the whole-binary hazards; and the run from a
// listing that both entry points share.
#include "pellam/service/vorrel/quillet/report.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <unordered_set>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pellam/service/vorrel/quillet/depth_internal.h"
#include "pellam/service/vorrel/quillet/text_util.h"
#include "pellam/service/vorrel/support/pool.h"
#include "pellam/service/vorrel/support/text.h"
#include "pellam/service/vorrel/support/text_input.h"

namespace pellam::quillet {

namespace {

Report number_json(const Number& n) { return n.is_float ? Report(n.f) : Report(n.i); }

// body(state, i) for every i below n on worker threads, each worker taking the next i not yet
// taken (so one long item does not hold up the rest) with a state of its own from make().
template <class Make, class Body>
void share_out(size_t n, Make make, Body body) {
  std::atomic<size_t> next{0};
  std::vector<size_t> workers(std::min(support::default_worker_count(), std::max<size_t>(n, 1)));
  support::parallel_map(workers, workers.size(), [&](size_t) {
    auto state = make();
    for (size_t i; (i = next++) < n;) body(state, i);
    return 0;
  });
}

}  // namespace

std::string unsupported_architecture_message(const std::optional<std::string>& arch) {
  std::string names;
  for (const auto& a : SUPPORTED_ARCHS) names += (names.empty() ? "" : ", ") + a;
  return "unsupported architecture: " + (arch ? support::python_str_repr(*arch) : std::string("None")) +
         "  (supported: " + names + ")";
}

std::string normalize_architecture(const std::optional<std::string>& architecture) {
  if (!architecture) throw std::invalid_argument(unsupported_architecture_message(std::nullopt));
  auto it = _ARCH_ALIASES.find(*architecture);
  std::string arch = it == _ARCH_ALIASES.end() ? *architecture : it->second;
  if (!SUPPORTED_ARCHS.count(arch)) throw std::invalid_argument(unsupported_architecture_message(arch));
  return arch;
}

void check_options(const ReportOptions& options) {
  if (options.stack_budget && !(options.stack_budget->value() > 0)) {
    std::string v = options.stack_budget->is_float ? std::to_string(options.stack_budget->f)
                                                   : std::to_string(options.stack_budget->i);
    throw std::invalid_argument("stack_budget must be greater than 0, got " + v);
  }
}

std::vector<std::string> _reachable(const std::string& entry, const CallGraph& call_graph) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::vector<const std::string*> stack{&entry};
  while (!stack.empty()) {
    const std::string* name = stack.back();
    stack.pop_back();
    if (!seen.insert(*name).second) continue;
    out.push_back(*name);
    if (const auto* list = call_graph.find(*name))
      for (auto it = list->rbegin(); it != list->rend(); ++it) stack.push_back(&*it);
  }
  return out;
}

Report _whole_binary(const CallGraph& call_graph, const FrameSizes& frame_sizes,
                     const IndirectWarnings& all_indirect_warnings, int64_t max_recursion_depth,
                     int64_t unknown_callee_size) {
  // The nodes in name order, as views of the graph's own names.
  std::vector<std::string_view> node_set;
  for (const auto& [caller, callees] : call_graph) {
    node_set.push_back(caller);
    node_set.insert(node_set.end(), callees.begin(), callees.end());
  }
  std::sort(node_set.begin(), node_set.end());
  node_set.erase(std::unique(node_set.begin(), node_set.end()), node_set.end());
  // Node 0 is a synthetic root calling every node in name order, so one search covers all.
  std::vector<std::string_view> names{""};
  names.insert(names.end(), node_set.begin(), node_set.end());
  std::unordered_map<std::string_view, int> id;
  id.reserve(names.size());
  for (size_t i = 1; i < names.size(); ++i) id.emplace(names[i], static_cast<int>(i));
  std::vector<std::vector<int>> succ(names.size());
  for (size_t i = 1; i < names.size(); ++i) succ[0].push_back(static_cast<int>(i));
  for (const auto& [caller, callees] : call_graph) {
    auto& out = succ[id.at(caller)];
    for (const auto& c : callees) out.push_back(id.at(c));
  }
  std::vector<int> comp, completed;
  detail::tarjan(0, succ, comp, completed);
  // A member called from outside its component is where the cycle is entered.
  std::vector<char> entered_from_outside(names.size(), 0);
  for (size_t v = 1; v < names.size(); ++v)
    for (int c : succ[v])
      if (comp[c] != comp[v]) entered_from_outside[c] = 1;
  std::map<int, std::vector<int>> groups;
  for (int v : completed)
    if (v != 0) groups[comp[v]].push_back(v);
  std::vector<std::vector<std::string>> cycles;
  for (auto& [cid, members] : groups) {
    bool self_call = members.size() == 1 &&
                     std::find(succ[members[0]].begin(), succ[members[0]].end(), members[0]) != succ[members[0]].end();
    if (members.size() < 2 && !self_call) continue;
    std::vector<std::string> member_names;
    std::vector<std::string> entered;
    for (int m : members) {
      member_names.emplace_back(names[m]);
      if (entered_from_outside[m]) entered.emplace_back(names[m]);
    }
    std::sort(member_names.begin(), member_names.end());
    std::sort(entered.begin(), entered.end());
    std::string head = entered.empty() ? member_names.front() : entered.front();
    std::vector<std::string> cycle{head};
    for (const auto& n : member_names)
      if (n != head) cycle.push_back(n);
    cycles.push_back(std::move(cycle));
  }
  std::sort(cycles.begin(), cycles.end());
  std::vector<std::string> lines;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string line) {
    if (seen.insert(line).second) lines.push_back(std::move(line));
  };
  for (const auto& c : cycles)
    add("recursive call: " + c.front() + " (depth bounded to " + std::to_string(max_recursion_depth) + ")");
  // Every node without a measured frame is charged a guess, with callees or without.
  std::string name;
  for (const auto& n : node_set)
    if (!frame_sizes.contains(name.assign(n)))
      add("unknown callee: " + name + " (assumed " + std::to_string(unknown_callee_size) + " bytes)");
  std::vector<std::string> owners;
  for (const auto& [f, sites] : all_indirect_warnings) owners.push_back(f);
  std::sort(owners.begin(), owners.end());
  for (const auto& f : owners)
    for (const auto& site : all_indirect_warnings.at(f)) add("in " + f + ": " + site);
  Report out = Report::object();
  out["warnings"] = lines;
  out["cycles"] = cycles;
  return out;
}

namespace {

// One report's way from the call graph to its items, as steps that each read what the steps
// before them left: which entries are measured, their nodes in one index of the graph, one
// item per entry made on workers, and the items put together with the summary.
class ReportPass {
 public:
  ReportPass(const ResultInputs& in, const ReportOptions& options)
      : in_(in),
        options_(options),
        call_graph_(*in.call_graph),
        frame_sizes_(*in.frame_sizes),
        alias_of_(in.alias_of ? *in.alias_of : no_aliases()),
        indirect_owner_(in.indirect_owner ? *in.indirect_owner : no_aliases()),
        sites_(in.all_indirect_warnings ? *in.all_indirect_warnings : no_warnings()),
        index_(call_graph_, frame_sizes_) {}

  // The named entries in the caller's order, then the roots not named in name order. The
  // roots are the functions nothing calls, aliases aside; with no entry named and no root,
  // the first name of the graph is the one root.
  void choose_entries() {
    for (const auto& [caller, callees] : call_graph_) called_.insert(callees.begin(), callees.end());
    const std::vector<std::string> named = options_.entry_functions.value_or(std::vector<std::string>{});
    entries_ = named;
    if (!named.empty() && !options_.binary_roots) return;
    std::vector<std::string> roots;
    for (const auto& [name, callees] : call_graph_)
      if (!called_.count(name) && !alias_of_.contains(name)) roots.push_back(name);
    if (named.empty() && roots.empty() && !call_graph_.empty()) {
      std::string first = call_graph_.begin()->first;
      for (const auto& [name, callees] : call_graph_) first = std::min(first, name);
      roots.push_back(first);
    }
    std::set<std::string> named_set(named.begin(), named.end());
    std::vector<std::string> others;
    for (const auto& r : roots)
      if (!named_set.count(r)) others.push_back(r);
    std::sort(others.begin(), others.end());
    entries_.insert(entries_.end(), others.begin(), others.end());
  }

  // Every entry's node first: the searches then only read the index, each on its own. Each
  // node's site owner is looked up once.
  void index_entries() {
    node_ids_.reserve(entries_.size());
    for (const auto& entry : entries_) {
      // The alias chain ends at a node; a cycle in it is cut where a name repeats.
      std::string node = entry;
      std::unordered_set<std::string> visited{node};
      while (const std::string* next = alias_of_.find(node)) {
        if (!visited.insert(*next).second) break;
        node = *next;
      }
      node_ids_.push_back(index_.intern(node));
    }
    std::unordered_map<std::string_view, int> owner_ids;
    for (const std::string& f : index_.names) {
      const std::string* owner = sites_.contains(f) ? &f : indirect_owner_.find(f);
      if (!owner) {
        owner_of_.push_back(-1);
        continue;
      }
      auto [at, fresh] = owner_ids.emplace(*owner, static_cast<int>(owners_.size()));
      if (fresh) owners_.push_back(*owner);
      owner_of_.push_back(at->second);
    }
  }

  // The bytes a budgeted entry may use to pass.
  void set_threshold() {
    if (!options_.stack_budget) return;
    const Number& budget = *options_.stack_budget;
    const Number& pct = options_.threshold_pct;
    double threshold_real;
    if (!budget.is_float && !pct.is_float)
      threshold_real = static_cast<double>(detail::sat_mul(budget.i, pct.i)) / 100.0;
    else
      threshold_real = budget.value() * pct.value() / 100.0;
    threshold_bytes_ = static_cast<int64_t>(std::trunc(threshold_real));
  }

  // The whole-binary hazards read only the graph: they are found beside the searches.
  void start_whole_binary() {
    if (!options_.whole_binary) return;
    whole_binary_ = std::async(std::launch::async, [this] {
      return _whole_binary(call_graph_, frame_sizes_, sites_, options_.max_recursion_depth,
                           options_.unknown_callee_size);
    });
  }

  // Each entry's item is made on a worker, into its own place. The entries whose searches
  // meet a recursion cycle, the long ones, are taken first, so that no long one starts when
  // the others are nearly done.
  void measure_entries() {
    made_.resize(entries_.size());
    const detail::CycleEntryCache shared(index_, node_ids_, options_.max_recursion_depth, options_.unknown_callee_size);
    std::vector<size_t> order(entries_.size());
    for (size_t e = 0; e < order.size(); ++e) order[e] = e;
    std::stable_partition(order.begin(), order.end(), [&](size_t e) { return shared.reaches_cycle(node_ids_[e]); });
    share_out(
        order.size(),
        [&] {
          return Worker{detail::DepthSearch(shared), detail::ReachableWalk(index_)};
        },
        [&](Worker& w, size_t i) { measure(w, order[i]); });
  }

  // The items in entry order, with the summary and, on request, the whole-binary hazards.
  Report assemble() {
    Report items = Report::object();
    // An entry named twice is one item, in its first place. The object's own lookup walks
    // every item, and growing it copies every item made so far: it is sized once and the
    // places of the items are kept aside.
    auto& item_list = items.get_ref<Report::object_t&>();
    item_list.reserve(entries_.size());
    std::unordered_map<std::string_view, size_t> item_at;
    int64_t with_warnings = 0, passed = 0, failed = 0, analysed = 0;
    double max_usage = 0.0;
    for (size_t e = 0; e < entries_.size(); ++e) {
      const std::string& entry = entries_[e];
      Made& m = made_[e];
      ++analysed;  // an entry named twice is one item, counted twice
      if (m.warned) ++with_warnings;
      if (threshold_bytes_) {
        (m.pass ? passed : failed)++;
        if (m.usage > max_usage) max_usage = m.usage;
      }
      if (auto [at, fresh] = item_at.emplace(entry, item_list.size()); fresh)
        item_list.emplace_back(entry, std::move(m.item));
      else
        (item_list.begin() + static_cast<std::ptrdiff_t>(at->second))->second = std::move(m.item);
    }

    Report out = Report::object();
    out.get_ref<Report::object_t&>().reserve(8);  // growing would copy every item
    auto timing = TIMING_ARCH_MAP.find(in_.arch);
    out["architecture"] = in_.arch;
    out["timing_architecture"] = !in_.timing.empty()               ? in_.timing
                                 : timing == TIMING_ARCH_MAP.end() ? in_.arch
                                                                   : timing->second;
    out["stack_analysis"] = std::move(items);
    Report summary = Report::object();
    summary["total_functions_analyzed"] = analysed;
    summary["functions_with_warnings"] = with_warnings;
    if (threshold_bytes_) {
      summary["passed"] = passed;
      summary["failed"] = failed;
      summary["max_usage_pct"] = max_usage;
    }
    out["summary"] = std::move(summary);
    if (whole_binary_.valid()) out["whole_binary"] = whole_binary_.get();
    return out;
  }

 private:
  struct Made {
    Report item;
    bool warned = false, pass = false;
    double usage = 0.0;
  };
  struct Worker {
    detail::DepthSearch search;
    detail::ReachableWalk walk;
    std::vector<unsigned> reported;  // by owner: == round, its sites are reported for this entry
    unsigned round = 0;
  };

  static const Aliases& no_aliases() {
    static const Aliases none;
    return none;
  }
  static const IndirectWarnings& no_warnings() {
    static const IndirectWarnings none;
    return none;
  }

  int64_t frame_of(const std::string& n) const {
    const int64_t* f = frame_sizes_.find(n);
    return f ? *f : options_.unknown_callee_size;
  }

  void measure(Worker& w, size_t e) {
    const std::string& entry = entries_[e];
    const int node_id = node_ids_[e];
    const std::string& node = index_.names[node_id];
    bool known =
        frame_sizes_.contains(node) || call_graph_.contains(node) || called_.count(node) || alias_of_.contains(entry);
    StackDepthResult r = w.search.run(node_id);
    add_indirect_calls(w, node_id, entry, r);
    Made& m = made_[e];
    m.warned = !r.warnings.empty();
    Report& item = m.item;
    item = Report::object();
    item.get_ref<Report::object_t&>().reserve(16);  // room for every key: growing copies the lists
    // Another name of a function's address has the function's frame.
    item["frame_size"] = frame_of(frame_sizes_.contains(entry) ? entry : node);
    item["worst_case_depth"] = r.worst_case_depth;
    item["worst_case_path"] = r.worst_case_path;
    if (r.worst_case_path_depth) item["worst_case_path_depth"] = *r.worst_case_path_depth;
    item["average_depth"] = number_json(r.average_depth);
    item["per_function_frames"] = path_frames(r);
    Report warnings = Report::array();
    for (auto& text : r.warnings) warnings.push_back(std::move(text));
    item["warnings"] = std::move(warnings);
    item["has_recursion"] = r.has_recursion;
    item["has_indirect_calls"] = r.has_indirect_calls;
    item["has_unknown_callees"] = r.has_unknown_callees;
    if (!known) item["error"] = "unknown entry function: " + entry + " (neither a function nor an alias)";
    if (threshold_bytes_) {
      const Number& budget = *options_.stack_budget;
      m.usage = py_round1(static_cast<double>(r.worst_case_depth) / budget.value() * 100.0);
      // A misspelt entry must not pass a budget under a guessed frame.
      m.pass = known && r.worst_case_depth <= *threshold_bytes_;
      item["budget"] = number_json(budget);
      item["threshold_pct"] = number_json(options_.threshold_pct);
      item["threshold_bytes"] = *threshold_bytes_;
      item["usage_pct"] = m.usage;
      item["verdict"] = m.pass ? "PASS" : "FAIL";
    }
  }

  // The indirect calls of the functions the entry reaches, each owner's sites once.
  void add_indirect_calls(Worker& w, int node_id, const std::string& entry, StackDepthResult& r) const {
    w.reported.resize(owners_.size(), 0);
    if (++w.round == 0) {  // the marks wrapped: none of them may read as this entry's
      std::fill(w.reported.begin(), w.reported.end(), 0);
      w.round = 1;
    }
    for (int f : w.walk.from(node_id)) {
      const int id = owner_of_[f];
      if (id < 0 || w.reported[id] == w.round) continue;
      w.reported[id] = w.round;
      const std::string& owner = owners_[id];
      r.has_indirect_calls = true;
      const auto* texts = sites_.find(owner);
      if (!texts) continue;
      for (const auto& t : *texts) r.warnings.push_back(owner == entry ? t : "in " + owner + ": " + t);
    }
  }

  // The frames of the functions on the worst path, each once. The object's own lookup walks
  // every key: on a path thousands of calls long that was a quadratic number of compares.
  Report path_frames(const StackDepthResult& r) const {
    Report frames = Report::object();
    auto& list = frames.get_ref<Report::object_t&>();
    list.reserve(r.worst_case_path.size());
    std::unordered_set<std::string_view> have;
    have.reserve(r.worst_case_path.size());
    for (const auto& n : r.worst_case_path)
      if (n != "(recursion)" && have.insert(n).second) list.emplace_back(n, frame_of(n));
    return frames;
  }

  const ResultInputs& in_;
  const ReportOptions& options_;
  const CallGraph& call_graph_;
  const FrameSizes& frame_sizes_;
  const Aliases& alias_of_;
  const Aliases& indirect_owner_;
  const IndirectWarnings& sites_;
  detail::GraphIndex index_;                     // names interned once for all entries
  std::unordered_set<std::string_view> called_;  // views of the call graph's own names
  std::vector<std::string> entries_;
  std::vector<int> node_ids_;
  // By node: the function whose indirect call sites it reports (its place in owners_), or -1.
  std::vector<int> owner_of_;
  std::vector<std::string> owners_;
  std::optional<int64_t> threshold_bytes_;
  std::vector<Made> made_;
  std::future<Report> whole_binary_;
};

}  // namespace

Report _build_results(const ResultInputs& in, const ReportOptions& options) {
  ReportPass pass(in, options);
  pass.choose_entries();
  pass.index_entries();
  pass.set_threshold();
  pass.start_whole_binary();
  pass.measure_entries();
  return pass.assemble();
}

namespace detail {

void merge_dot_graph(CallGraph& call_graph, CallGraph dot_graph) {
  for (auto& [caller, callees] : dot_graph) {
    auto* mine = call_graph.find(caller);
    if (!mine) {
      call_graph.insert_or_assign(caller, std::move(callees));
      continue;
    }
    // Most lists are a few names long: a walk over them beats a set made per caller. The
    // views stay valid as the list is sized for every addition first.
    const size_t own = mine->size();
    mine->reserve(own + callees.size());
    std::vector<std::string_view> sorted;
    if (own > 16) {
      sorted.assign(mine->begin(), mine->end());
      std::sort(sorted.begin(), sorted.end());
    }
    for (auto& c : callees) {
      const bool have = sorted.empty() ? std::find(mine->begin(), mine->begin() + own, c) != mine->begin() + own
                                       : std::binary_search(sorted.begin(), sorted.end(), std::string_view(c));
      if (!have) mine->push_back(std::move(c));
    }
  }
}

namespace {

[[noreturn]] void throw_open_error(const std::string& path, int err) {
  throw FileError(err, path, support::os_error_text(err, path));
}

// Strict UTF-8, as the listing is read as text.
void check_utf8(std::string_view text) {
  size_t i = 0, n = text.size();
  while (i < n) {
    // Runs of ASCII, nearly all of a listing, eight bytes at a time.
    uint64_t word;
    while (i + 8 <= n && (std::memcpy(&word, text.data() + i, 8), (word & 0x8080808080808080ULL) == 0)) i += 8;
    if (i >= n) break;
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t need = c < 0x80                   ? 0
                  : (c >= 0xC2 && c <= 0xDF) ? 1
                  : (c >= 0xE0 && c <= 0xEF) ? 2
                  : (c >= 0xF0 && c <= 0xF4) ? 3
                                             : 99;
    bool ok = need != 99 && i + need < n;
    for (size_t k = 1; ok && k <= need; ++k) {
      unsigned char b = static_cast<unsigned char>(text[i + k]);
      unsigned char lo = 0x80, hi = 0xBF;
      if (k == 1 && c == 0xE0) lo = 0xA0;
      if (k == 1 && c == 0xED) hi = 0x9F;
      if (k == 1 && c == 0xF0) lo = 0x90;
      if (k == 1 && c == 0xF4) hi = 0x8F;
      ok = b >= lo && b <= hi;
    }
    if (!ok) {
      std::string reason = need == 99      ? "invalid start byte"
                           : i + need >= n ? "unexpected end of data"
                                           : "invalid continuation byte";
      char buf[160];
      std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s", c, i,
                    reason.c_str());
      // The bytes around the fault stand in for the whole file in the error.
      size_t from = i > 64 ? i - 64 : 0;
      throw UnicodeDecodeError(buf, std::string(text.substr(from, 128)), i - from, reason);
    }
    i += need + 1;
  }
}

}  // namespace

std::string read_listing(const std::string& path) {
  support::refuse_special_file(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw_open_error(path, errno);
  std::string text;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size > 0 && in) {
    text.resize(static_cast<size_t>(size));
    in.read(text.data(), size);
    text.resize(static_cast<size_t>(in.gcount()));
  } else {  // no size to learn (not a plain file): read to its end
    in.clear();
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  check_utf8(text);
  return text;
}

MappedListing::MappedListing(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_open_error(path, errno);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // Populated at once: one call maps the pages the writer left in the page cache, where
    // touching them one by one would take a fault each.
    void* m = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (m != MAP_FAILED) {
      map_ = m;
      size_ = static_cast<size_t>(st.st_size);
    }
  }
  ::close(fd);
  if (!map_) {
    read_ = read_listing(path);
    return;
  }
  try {
    check_utf8(text());
  } catch (...) {
    ::munmap(map_, size_);
    throw;
  }
}

MappedListing::~MappedListing() {
  if (map_) ::munmap(map_, size_);
}

std::optional<CallGraph> read_dot_graph(const std::string& dot_path) {
  std::error_code ec;
  if (dot_path.empty() || !std::filesystem::is_regular_file(dot_path, ec)) return std::nullopt;
  return parse_callgraph_dot(dot_path);
}

ListingRun::ListingRun(const std::string& arch, const std::string& elf_path, bool elf_run)
    : arch_(arch), elf_path_(elf_path), elf_run_(elf_run) {}

void ListingRun::read(std::string_view asm_text, const StbLocals* given_symbols, AddrToName* given_names,
                      const FunctionSymbols* all_names) {
  const bool have_elf = !elf_path_.empty();
  if (have_elf) all_names_ = all_names ? *all_names : _function_symbols(elf_path_);
  if (have_elf) symbols_ = given_symbols ? *given_symbols : _stb_local_functions(elf_path_);
  // The aliases read only the symbols and the ELF: they are found beside the listing work.
  if (have_elf) aliases_ = std::async(std::launch::async, [this] { return _stb_local_aliases(elf_path_, &*symbols_); });
  const std::optional<std::string> split = split_twin_headers(asm_text, elf_path_, symbols_ ? &*symbols_ : nullptr);
  if (split) asm_text = *split;
  ListingFunctions listing = read_listing_functions(asm_text);
  // Only a function that adjusts sp by a register reads the constant pool: the first worker
  // to meet one makes it, instead of the whole listing being searched for one beforehand.
  std::shared_ptr<const ByteSource> pool;
  std::once_flag pool_made;
  auto pool_for = [&](const std::vector<InstructionView>& body) -> const ByteSource* {
    if (arch_ != ARCH_CORTEXM) return nullptr;
    for (const auto& insn : body)
      if (adjusts_sp_by_register(insn.second)) {
        std::call_once(pool_made, [&] { pool = constant_pool_of_lines(listing.data_lines, elf_path_); });
        return pool.get();
      }
    return nullptr;
  };
  AddrToName addr_to_name;
  if (have_elf) addr_to_name = given_names ? std::move(*given_names) : _first_names(all_names_);
  if (have_elf) headers_ = listing.header_names;
  for (auto& [addr, name] : listing.header_names) addr_to_name[addr] = std::move(name);
  const AddrToName* names_for_callees = (elf_run_ || !addr_to_name.empty()) ? &addr_to_name : nullptr;

  // Each function is read on its own; the maps are filled afterwards in listing order.
  struct Measured {
    int64_t frame = 0;
    Callees callees;
  };
  // A worker's texts are views into the listing, kept from one function to the next.
  struct Buffers {
    std::vector<uint64_t> addrs;
    std::vector<std::string_view> texts;
    void take(const std::vector<InstructionView>& body) {
      addrs.clear();
      texts.clear();
      for (const auto& [addr, text] : body) {
        addrs.push_back(addr);
        texts.push_back(text);
      }
    }
  };
  std::vector<const decltype(listing.functions)::value_type*> functions;
  functions.reserve(listing.functions.size());
  for (const auto& f : listing.functions) functions.push_back(&f);
  std::vector<Measured> measured(functions.size());
  share_out(
      functions.size(), [] { return Buffers(); },
      [&](Buffers& b, size_t i) {
        b.take(functions[i]->second);
        measured[i].frame = frame_size(b.texts, arch_, &b.addrs, pool_for(functions[i]->second));
        measured[i].callees = callees_in(b.texts, arch_, names_for_callees);
      });
  for (size_t i = 0; i < functions.size(); ++i) {
    const std::string& name = functions[i]->first;
    Callees& c = measured[i].callees;
    frame_sizes_.insert_or_assign(name, measured[i].frame);
    call_graph_.insert_or_assign(name, std::move(c.direct));
    if (!c.indirect.empty()) all_indirect_warnings_.insert_or_assign(name, std::move(c.indirect));
    if (c.leaving_jump) leaving_jumps_.push_back(name);
  }
}

Report ListingRun::report(std::optional<CallGraph> dot_graph, const ReportOptions& options) {
  if (dot_graph) merge_dot_graph(call_graph_, std::move(*dot_graph));
  // A jump out of a function that the call graph does not follow either goes somewhere no
  // frame is known of: an unknown callee, never the end of the chain. (A PLT stub's goes to a
  // shared library, outside the image, as it always has.)
  for (const std::string& name : leaving_jumps_) {
    if (name.find("@plt") != std::string::npos) continue;
    auto* callees = call_graph_.find(name);
    if (callees && callees->empty()) callees->push_back("jump target of " + name);
  }
  Aliases indirect_owner, alias_of;
  if (symbols_)
    alias_of =
        _apply_stb_local_aliases(aliases_.get(), frame_sizes_, call_graph_, &all_indirect_warnings_, &indirect_owner);
  // Any name of a function's address serves as an entry.
  _add_address_aliases(all_names_, symbols_ ? &*symbols_ : nullptr, headers_, frame_sizes_, call_graph_, alias_of);
  ResultInputs in;
  in.arch = arch_;
  // Cortex-M is a family: the image's build attributes say which core's timing applies.
  if (arch_ == ARCH_CORTEXM && !elf_path_.empty()) in.timing = _m_profile_timing(elf_path_);
  in.call_graph = &call_graph_;
  in.frame_sizes = &frame_sizes_;
  in.all_indirect_warnings = &all_indirect_warnings_;
  in.indirect_owner = &indirect_owner;
  in.alias_of = &alias_of;
  Report result = _build_results(in, options);
  if (symbols_) _warn_ambiguous_entries(result, *symbols_, frame_sizes_, elf_path_);
  return result;
}

Report analyze_listing(std::string_view asm_text, const std::string& arch, const std::string& dot_path,
                       const std::string& elf_path, const ReportOptions& options, bool elf_run,
                       const StbLocals* given_symbols, AddrToName* given_names, const FunctionSymbols* all_names) {
  // The call-graph file is read beside the listing work; it is merged at its place below.
  std::future<std::optional<CallGraph>> dot = std::async(std::launch::async, [&] { return read_dot_graph(dot_path); });
  ListingRun run(arch, elf_path, elf_run);
  run.read(asm_text, given_symbols, given_names, all_names);
  return run.report(dot.get(), options);
}

}  // namespace detail

Report analyze_from_files(const FromFilesArgs& args) {
  std::string arch = normalize_architecture(args.architecture);
  check_options(args.options);
  std::string asm_text = detail::read_listing(args.asm_path);
  return detail::analyze_listing(asm_text, arch, args.callgraph_dot_path, args.elf_path, args.options, false);
}

}  // namespace pellam::quillet
