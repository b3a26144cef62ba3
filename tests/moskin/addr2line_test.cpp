// Every instruction address of the fixtures resolves to the file and line that addr2line
// reports, except for the differences the resolver defines on purpose:
//   outside_admitted_spans  the resolver answers only inside function symbols that have a line
//                           row at their start and an unambiguous name (padding, start-up code
//                           without rows, functions whose name two subprograms share);
//   first_row_at_address    of rows at one address from two units, the unit read first
//                           answers (within one sequence the last row there answers, as in
//                           addr2line: earlier rows at its address cover no bytes);
//   directory_as_recorded   a file of directory entry 0 before DWARF 5 carries no directory
//                           (addr2line prefixes the compilation directory) and DWARF 5 paths
//                           are joined once (addr2line may join the compilation directory twice);
//   same_named_subprogram   code without rows inside an ELF function symbol answers from the
//                           rows of the DWARF subprogram of the same name, at the same offset.
#include <capstone/capstone.h>
#include <dwarf.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "pellam/service/vorrel/support/dwarf_file.h"
#include "pellam/service/vorrel/moskin/moskin.h"
#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/posixpath.h"
#include "pellam/service/vorrel/support/process.h"
#include "test_util.h"

using namespace pellam;
using moskin_test::fixture;

namespace {

struct Case {
  const char* elf;
  const char* tool;
  const char* arch;
  uint64_t text_base;   // relocatable objects: where .text is placed for the resolver
  bool strict = false;  // every address addr2line places must agree (no tolerated category)
};

std::vector<uint64_t> instruction_addresses(const support::ElfReader& elf, bool rel) {
  csh h;
  const bool arm = elf.machine() == EM_ARM;
  if (cs_open(arm ? CS_ARCH_ARM : CS_ARCH_ARM64, arm ? cs_mode(CS_MODE_THUMB | CS_MODE_MCLASS) : CS_MODE_ARM, &h) !=
      CS_ERR_OK)
    return {};
  cs_option(h, CS_OPT_SKIPDATA, CS_OPT_ON);
  std::set<uint64_t> out;
  // A function without a size (assembly routines) runs to the next symbol of its section.
  std::set<std::pair<uint64_t, uint64_t>> starts;
  for (const auto& sym : elf.symtab())
    if (sym.type != STT_FILE && sym.type != STT_SECTION && sym.shndx != SHN_UNDEF && sym.shndx < SHN_LORESERVE &&
        !sym.name.starts_with("$"))
      starts.emplace(sym.shndx, sym.value & ~uint64_t{1});
  for (const auto& sym : elf.symtab()) {
    if (sym.type != STT_FUNC) continue;
    uint64_t start = sym.value & ~uint64_t{1};
    uint64_t size = sym.size;
    if (size == 0) {
      auto next = starts.upper_bound({sym.shndx, start});
      if (next == starts.end() || next->first != sym.shndx) continue;
      size = next->second - start;
    }
    const support::ElfSection* sec = nullptr;
    if (rel) {
      sec = elf.section(static_cast<size_t>(sym.shndx));
      if (sec && sec->name != ".text") continue;  // addr2line is asked about .text only
    } else {
      for (const auto& s : elf.sections())
        if ((s.flags & SHF_ALLOC) && s.type != SHT_NOBITS && s.addr <= start && start < s.addr + s.size) sec = &s;
    }
    if (!sec || sec->type == SHT_NOBITS) continue;
    auto data = elf.section_data(*sec);
    uint64_t off = rel ? start : start - sec->addr;
    if (off + size > data.size()) continue;
    cs_insn* insn = nullptr;
    size_t n = cs_disasm(h, reinterpret_cast<const uint8_t*>(data.data() + off), size, start, 0, &insn);
    for (size_t i = 0; i < n; ++i) out.insert(insn[i].address);
    if (n) cs_free(insn, n);
  }
  cs_close(&h);
  return {out.begin(), out.end()};
}

// Every line row of the file, closing rows included: address -> lines.
std::map<uint64_t, std::set<uint64_t>> all_rows(const std::string& path, const support::dwarf::SectionBases& bases) {
  namespace dio = support::dwarf;
  std::map<uint64_t, std::set<uint64_t>> rows;
  auto f = dio::DwarfFile::open(*support::ElfReader::from_memory(moskin_test::read_file(path), path), bases);
  Dwarf* dbg = f->dwarf();
  if (!dbg) return rows;
  auto line = f->section(".debug_line");
  auto line_str = f->section(".debug_line_str").value_or(std::string_view{});
  auto str = f->section(".debug_str").value_or(std::string_view{});
  Dwarf_Off off = 0, next = 0;
  size_t hsize = 0;
  uint8_t asize = 0;
  while (dwarf_next_unit(dbg, off, &next, &hsize, nullptr, nullptr, &asize, nullptr, nullptr, nullptr) == 0) {
    Dwarf_Die cu;
    if (dwarf_offdie(dbg, off + hsize, &cu)) {
      if (auto stmt = dio::attr_udata(&cu, DW_AT_stmt_list)) {
        auto lp = dio::decode_line_program(*line, *stmt, line_str, str, asize, true, f.get());
        for (const auto& r : lp.rows) rows[r.address].insert(r.line);
      }
    }
    off = next;
  }
  return rows;
}

class Addr2lineAgreement : public ::testing::TestWithParam<Case> {};

TEST_P(Addr2lineAgreement, EveryInstructionAddress) {
  const Case& c = GetParam();
  std::string tool = support::find_program(c.tool);
  if (tool.empty()) FAIL() << c.tool << " is not installed";
  const std::string path = fixture(c.elf);
  auto elf = support::ElfReader::open(path);
  const bool rel = elf->type() == ET_REL;
  auto addresses = instruction_addresses(*elf, rel);
  ASSERT_FALSE(addresses.empty());

  moskin::ResolverOptions opts;
  opts.use_cache = false;
  if (rel) opts.section_bases.by_name[".text"] = c.text_base;
  moskin::DWARFResolver resolver(path, c.arch, opts);
  auto rows = all_rows(path, rel ? opts.section_bases : support::dwarf::SectionBases{});

  std::vector<std::string> argv{tool, "-e", path};
  if (rel) {
    argv.push_back("-j");
    argv.push_back(".text");
  }
  for (uint64_t a : addresses) {
    std::ostringstream ss;
    ss << "0x" << std::hex << a;
    argv.push_back(ss.str());
  }
  auto out = support::run_process(argv);
  ASSERT_TRUE(out.ok()) << out.err;
  std::istringstream lines(out.out);

  std::map<std::string, size_t> counts;
  std::vector<std::string> failures;
  const uint64_t base = rel ? c.text_base : 0;
  for (uint64_t a : addresses) {
    std::string l;
    std::getline(lines, l);
    if (auto d = l.find(" (discriminator"); d != std::string::npos) l = l.substr(0, d);
    size_t colon = l.rfind(':');
    std::string a2l_file = l.substr(0, colon), a2l_line = l.substr(colon + 1);
    const bool a2l_known = a2l_file != "??" && a2l_line != "?" && a2l_line != "0";
    auto mine = resolver.resolve(base + a);
    std::ostringstream where;
    where << std::hex << "0x" << (base + a) << ": addr2line " << l << ", resolver "
          << (mine ? mine->file + ":" + std::to_string(mine->line) : std::string("none"));
    if (!mine) {
      bool admitted = false;
      for (const auto& [lo, hi] : resolver.addr_ranges()) admitted |= (lo <= base + a && base + a < hi);
      if (admitted)
        failures.push_back(where.str() + " (admitted, yet no answer)");
      else
        ++counts[a2l_known ? "outside_admitted_spans" : "both_none"];
      continue;
    }
    if (!a2l_known && !resolver.resolve_address(base + a)) {
      ++counts["same_named_subprogram"];
      continue;
    }
    if (!a2l_known) {
      failures.push_back(where.str() + " (only the resolver answers)");
      continue;
    }
    std::string norm = support::posixpath::normpath(a2l_file);
    bool same_path = norm == mine->file;
    bool dir_diff = !same_path && norm.size() > mine->file.size() &&
                    norm.compare(norm.size() - mine->file.size(), std::string::npos, mine->file) == 0 &&
                    norm[norm.size() - mine->file.size() - 1] == '/';
    if (!same_path && !dir_diff) {
      failures.push_back(where.str() + " (file)");
      continue;
    }
    uint64_t a2l_ln = std::stoull(a2l_line);
    if (a2l_ln == mine->line) {
      ++counts[same_path ? "exact" : "directory_as_recorded"];
    } else if (rows[mine->row_address].count(a2l_ln)) {
      ++counts["first_row_at_address"];
    } else {
      failures.push_back(where.str() + " (line)");
    }
  }
  std::string summary;
  for (const auto& [k, n] : counts) summary += k + "=" + std::to_string(n) + " ";
  RecordProperty("differences", summary);
  std::cout << c.elf << ": " << addresses.size() << " addresses: " << summary << "\n";
  EXPECT_GT(counts["exact"] + counts["directory_as_recorded"], addresses.size() / 3) << summary;
  if (c.strict) {
    // Two-unit rows and names two subprograms share are the only tolerated differences, and
    // these fixtures show neither: every address addr2line places gets its line.
    EXPECT_EQ(counts["outside_admitted_spans"], 0u) << summary;
    EXPECT_EQ(counts["first_row_at_address"], 0u) << summary;
  }
  for (size_t i = 0; i < failures.size() && i < 20; ++i) ADD_FAILURE() << failures[i];
  EXPECT_TRUE(failures.empty()) << failures.size() << " unexplained differences";
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, Addr2lineAgreement,
    ::testing::Values(Case{"cortexm/app.elf", "arm-none-eabi-addr2line", "armcortexm", 0},
                      Case{"aarch64/app.elf", "aarch64-linux-gnu-addr2line", "aarch64", 0},
                      Case{"moskin/spans.elf", "aarch64-linux-gnu-addr2line", "aarch64", 0},
                      Case{"cortexm/util.o", "arm-none-eabi-addr2line", "armcortexm", 0x20000},
                      Case{"cortexm/main.o", "arm-none-eabi-addr2line", "armcortexm", 0x100},
                      Case{"aarch64/compute.o", "aarch64-linux-gnu-addr2line", "aarch64", 0x4000},
                      Case{"lines/cortexm.elf", "arm-none-eabi-addr2line", "armcortexm", 0, true},
                      Case{"lines/aarch64.elf", "aarch64-linux-gnu-addr2line", "aarch64", 0, true},
                      Case{"lines/cortexm_views.o", "arm-none-eabi-addr2line", "armcortexm", 0x400, true},
                      Case{"lines/aarch64_views.o", "aarch64-linux-gnu-addr2line", "aarch64", 0x4000, true}));

}  // namespace
