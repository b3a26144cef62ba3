// The function model of one ELF, built by the core's analyser and kept in the package
// cache per ELF build: function entries (for floor_func) and each function's call sites
// with their targets (for the return recovery).
#include <capstone/capstone.h>

#include <algorithm>
#include <filesystem>

#include "pellam/service/vorrel/cfg/cfg.h"
#include "pellam/service/vorrel/corlath/corlath.h"
#include "pellam/service/vorrel/support/cache_file.h"
#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/utility/utility.h"
#include "pellam/service/vorrel/vorrel/analysis/analyser.h"

namespace fs = std::filesystem;

namespace pellam::corlath {

namespace {
// Handed with the ELF's hash to both the load and the dump in load_function_model. The bytes from
// encode carry no tag of their own, so a change to their layout has to show up here.
const utility::CacheFormat kModelFormat{"corlath-function-model", 3};

// The mnemonic test keeps plain AArch64 calls recognised even where Capstone does not put them in
// the call group.
bool is_call(const vorrel::Insn& insn) {
  return insn.in_group(CS_GRP_CALL) || insn.mnemonic == "bl" || insn.mnemonic == "blr";
}

// glibc's names: a longjmp comes back to where a setjmp was called.
bool is_setjmp(std::string_view name) {
  return name == "setjmp" || name == "_setjmp" || name == "sigsetjmp" || name == "__sigsetjmp";
}
bool is_longjmp(std::string_view name) {
  return name == "longjmp" || name == "_longjmp" || name == "__longjmp" || name == "siglongjmp" ||
         name == "__libc_siglongjmp" || name == "__libc_longjmp" || name == "__longjmp_chk" ||
         name == "____longjmp_chk";
}

// libgcc's functions that end by installing a handler's context (the eh_return epilogue).
bool is_unwinder(std::string_view name) {
  return name == "_Unwind_RaiseException" || name == "_Unwind_Resume" || name == "_Unwind_ForcedUnwind" ||
         name == "_Unwind_Resume_or_Rethrow";
}

// The tail calls of one function: direct branches that leave it, and register branches that
// are neither a return ("br x30", as glibc's longjmp ends) nor a jump table into it.
std::vector<std::optional<uint64_t>> tail_calls(const vorrel::CustomElfSymbolData& f, uint64_t entry) {
  // The extent runs from the entry to the highest block end, so gaps between blocks count as
  // inside. With entry 0x1000 and blocks ending at 0x1040 and 0x1100, a branch to 0x1080 stays
  // inside and one to 0x1100 leaves.
  uint64_t end = entry;
  for (const auto& [start, block] : f.blocks)
    if (block) end = std::max(end, block->end_addr);
  auto inside = [&](uint64_t a) { return a >= entry && a < end; };
  std::vector<std::pair<uint64_t, std::optional<uint64_t>>> found;
  for (const auto& [start, block] : f.blocks) {
    if (!block || block->instructions.empty() || !block->instructions.back()) continue;
    const vorrel::Insn& last = *block->instructions.back();
    // Blocks ending in a call are left to build_model, which records them as call sites.
    if (is_call(last) || last.operands.empty()) continue;
    // The branch target is the last operand: in "tbz x0, #3, label" the bit number is an immediate
    // too, so taking the first one would be wrong.
    const auto& op = last.operands.back();
    if (last.in_group(CS_GRP_JUMP) && op.type == CS_OP_IMM) {
      if (!inside(static_cast<uint64_t>(op.imm))) found.emplace_back(last.address, static_cast<uint64_t>(op.imm));
    } else if (last.mnemonic == "br" && op.type == CS_OP_REG && op.reg != ARM64_REG_X30) {
      bool table = false;
      // One successor inside the extent is enough to treat the branch as a jump table. Otherwise
      // the branch is kept as a tail call with no known target.
      for (uint64_t s : f.control_flow_graph.successors(start)) table = table || inside(s);
      if (!table) found.emplace_back(last.address, std::nullopt);
    }
  }
  // Sorting by branch address fixes the order of the result, whatever order the blocks came in;
  // the address is then dropped.
  std::sort(found.begin(), found.end());
  std::vector<std::optional<uint64_t>> out;
  for (const auto& [at, target] : found) out.push_back(target);
  return out;
}

FunctionModel build_model(const std::string& elf) {
  vorrel::ElfAnalyser::Params p;
  p.elf_file_path = elf;
  p.allow_stripped = true;
  auto analyser = vorrel::ElfAnalyser::create(p);
  auto data = analyser->get_elf_data();
  FunctionModel model;
  for (const auto& f : data->get_functions()) {
    if (!f || !f->symbol) continue;
    ModelFunction mf;
    mf.entry = utility::normalize_addr(f->symbol->addr);
    mf.name = f->symbol->name;
    for (const auto& [start, block] : f->blocks) {
      if (!block || block->instructions.empty()) continue;
      const auto& last = block->instructions.back();
      if (!last || !is_call(*last)) continue;
      // The site is the start of the block, not of the call: a block at 0x1000 whose bl is at
      // 0x100c gives site 0x1000 and last 0x100c.
      CallSite cs{start, last->address, std::nullopt};
      // A target is stored only when the call graph has exactly one and it is resolved; with
      // several, or none, it stays empty.
      if (const auto* targets = f->call_graph.find(start);
          targets && targets->size() == 1 && *targets->begin() != vorrel::UNRESOLVED_ADDRESS)
        cs.target = *targets->begin();
      mf.call_sites.push_back(cs);
    }
    std::sort(mf.call_sites.begin(), mf.call_sites.end(),
              [](const CallSite& a, const CallSite& b) { return a.site < b.site; });
    mf.tail_calls = tail_calls(*f, mf.entry);
    model.functions.push_back(std::move(mf));
  }
  analyser->cleanup();
  const auto pads = cfg::Image::load(elf)->landing_pads();
  for (auto& mf : model.functions)
    if (auto it = pads.find(mf.entry); it != pads.end()) {
      mf.landing_pads = it->second;
      // unwinder_resumes does a binary search here, and decode rejects an unsorted list.
      std::sort(mf.landing_pads.begin(), mf.landing_pads.end());
    }
  // Aliases share an entry: the first record at an address stands for it.
  std::stable_sort(model.functions.begin(), model.functions.end(),
                   [](const ModelFunction& a, const ModelFunction& b) { return a.entry < b.entry; });
  // Dropping duplicates leaves the entries strictly rising, as floor_func's search needs and
  // decode demands.
  model.functions.erase(std::unique(model.functions.begin(), model.functions.end(),
                                    [](const ModelFunction& a, const ModelFunction& b) { return a.entry == b.entry; }),
                        model.functions.end());
  return model;
}
}  // namespace

// Finds the last function whose entry is not above addr. With entries 0x1000 and 0x2000, 0x1fff
// gives the first, 0x2000 the second and 0x0fff null. No end is checked, so an address in a gap
// goes to the function before it. The pointer is into the functions vector and lasts only while
// that is unchanged.
const ModelFunction* FunctionModel::floor_func(uint64_t addr) const {
  auto it = std::upper_bound(functions.begin(), functions.end(), addr,
                             [](uint64_t a, const ModelFunction& f) { return a < f.entry; });
  return it == functions.begin() ? nullptr : &*(it - 1);
}

// The address must be exactly the start of one of the landed function's pads; lying within its
// code is not enough.
bool FunctionModel::unwinder_resumes(const ModelFunction& returning, const ModelFunction& landed, uint64_t addr) {
  return is_unwinder(returning.name) &&
         std::binary_search(landed.landing_pads.begin(), landed.landing_pads.end(), addr);
}

// Walks the tail calls from the called function to see whether a return made in the other one can
// end that call. If A is called and branches to B, B's return goes back to A's caller, so the
// answer for B is true. For a longjmp, reaching a setjmp on the walk is enough.
bool FunctionModel::may_return_from(uint64_t target, const ModelFunction& returning) const {
  const bool longjmp = is_longjmp(returning.name);
  std::vector<const ModelFunction*> todo{floor_func(target)};
  std::vector<uint64_t> seen;
  while (!todo.empty()) {
    const ModelFunction* f = todo.back();
    todo.pop_back();
    // Skipping entries already seen ends the walk when functions tail-call each other in a loop;
    // null comes from a target below the first entry.
    if (f == nullptr || std::find(seen.begin(), seen.end(), f->entry) != seen.end()) continue;
    seen.push_back(f->entry);
    if (f->entry == returning.entry || (longjmp && is_setjmp(f->name))) return true;
    for (const auto& t : f->tail_calls) {
      // An unknown target could be any function, so the return cannot be ruled out.
      if (!t) return true;
      todo.push_back(floor_func(*t));
    }
  }
  return false;
}

std::string FunctionModel::encode() const {
  support::BinWriter w;
  w.u64(functions.size());
  for (const auto& f : functions) {
    w.u64(f.entry);
    w.str(f.name);
    w.u64(f.call_sites.size());
    for (const auto& c : f.call_sites) {
      w.u64(c.site);
      w.u64(c.last);
      // The flag tells a missing target from a target of 0, as both write 0 for the value.
      w.u8(c.target ? 1 : 0);
      w.u64(c.target.value_or(0));
    }
    w.u64(f.tail_calls.size());
    for (const auto& t : f.tail_calls) {
      w.u8(t ? 1 : 0);
      w.u64(t.value_or(0));
    }
    w.u64(f.landing_pads.size());
    for (uint64_t p : f.landing_pads) w.u64(p);
  }
  return w.data();
}

FunctionModel FunctionModel::decode(std::string_view payload) {
  support::BinReader r(payload);
  FunctionModel m;
  uint64_t n = r.u64();
  // Counts come from a file: they are checked against what the payload can hold.
  if (n > payload.size()) throw support::BinReadError("function count out of range");
  m.functions.reserve(n);
  uint64_t last_entry = 0;
  for (uint64_t i = 0; i < n; ++i) {
    ModelFunction f;
    f.entry = r.u64();
    // Equal entries are refused as well; the test on i lets the first entry be 0.
    if (i > 0 && f.entry <= last_entry) throw support::BinReadError("functions out of order");
    last_entry = f.entry;
    f.name = r.str();
    uint64_t k = r.u64();
    if (k > payload.size()) throw support::BinReadError("call site count out of range");
    for (uint64_t j = 0; j < k; ++j) {
      CallSite c;
      c.site = r.u64();
      c.last = r.u64();
      bool has = r.u8() != 0;
      // The value is read even when the flag is 0, because encode always writes it and the next
      // field follows it.
      uint64_t t = r.u64();
      if (has) c.target = t;
      f.call_sites.push_back(c);
    }
    k = r.u64();
    if (k > payload.size()) throw support::BinReadError("tail call count out of range");
    for (uint64_t j = 0; j < k; ++j) {
      bool has = r.u8() != 0;
      uint64_t t = r.u64();
      f.tail_calls.push_back(has ? std::optional<uint64_t>(t) : std::nullopt);
    }
    k = r.u64();
    if (k > payload.size()) throw support::BinReadError("landing pad count out of range");
    for (uint64_t j = 0; j < k; ++j) f.landing_pads.push_back(r.u64());
    if (!std::is_sorted(f.landing_pads.begin(), f.landing_pads.end()))
      throw support::BinReadError("landing pads out of order");
    m.functions.push_back(std::move(f));
  }
  if (!r.at_end()) throw support::BinReadError("trailing bytes");
  return m;
}

FunctionModel load_function_model(const std::string& elf, const std::string& elf_hash) {
  fs::path dir = fs::path(utility::get_cache_dir()) / "validator";
  std::error_code ec;
  // create_directory also returns false if another process made the directory in between, hence
  // the second look. It makes only the last level, so the parent must already exist.
  if (!fs::is_directory(dir, ec) && !fs::create_directory(dir, ec) && !fs::is_directory(dir))
    throw RuntimeError("cannot create cache directory " + dir.string());
  // Named by hash rather than path, so copies of one build share an entry; the file name of the
  // ELF serves only the log.
  const std::string file = (dir / (elf_hash + ".pkl")).string();
  const std::string name = fs::path(elf).filename().string();
  if (fs::exists(file, ec)) {
    PELLAM_LOG_DEBUG(logger(), "Loading CFG for {}", name);
    if (auto payload = utility::load_from_pickle(file, kModelFormat, elf_hash, logger())) {
      try {
        return FunctionModel::decode(*payload);
      } catch (const support::BinReadError&) {
        // A file that passed its checksum but does not decode is rebuilt like a damaged one.
      }
    }
  }
  PELLAM_LOG_DEBUG(logger(), "Generating CFG for {}", name);
  FunctionModel model = build_model(elf);
  // Written under the same name, so a file that failed to load or decode is replaced.
  utility::pickle_and_dump(file, model.encode(), kModelFormat, elf_hash);
  return model;
}

}  // namespace pellam::corlath
