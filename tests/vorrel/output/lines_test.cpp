// The core's outputs over real compiled programs (tests/fixtures/lines), checked against
// binutils: source locations against addr2line, names and calls against readelf/objdump
// facts, variable accesses of relocatable objects against their relocations.
#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "pellam/service/vorrel/support/csv.h"
#include "pellam/service/vorrel/support/process.h"
#include "pellam/service/vorrel/utility/utility.h"
#include "pellam/service/vorrel/vorrel/analysis/analyser.h"
#include "pellam/service/vorrel/vorrel/output/writer_context.h"
#include "pellam/service/vorrel/vorrel/output/writers.h"
#include "writer_model.h"

using namespace pellam;
using namespace pellam::vorrel;

namespace {

std::string lines_fixture(const std::string& name) {
  return std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/lines/" + name;
}

std::shared_ptr<ElfAnalyser> analyse(const std::string& path) {
  ElfAnalyser::Params p;
  p.elf_file_path = path;
  return ElfAnalyser::create(p);
}

std::vector<std::map<std::string, std::string>> read_rows(const std::string& path) {
  auto rows = support::csv::read_file(path);
  std::vector<std::map<std::string, std::string>> out;
  for (size_t i = 1; i < rows.size(); ++i) {
    std::map<std::string, std::string> r;
    for (size_t c = 0; c < rows[0].size() && c < rows[i].size(); ++c) r[rows[0][c]] = rows[i][c];
    out.push_back(std::move(r));
  }
  return out;
}

bool same_file(const std::string& a, const std::string& b) {
  // A recorded relative directory stays relative in the resolver's answer; addr2line joins
  // the compilation directory: one path ends with the other.
  auto norm = [](std::string p) {
    p = std::filesystem::path(p).lexically_normal().string();
    while (p.starts_with("../")) p = p.substr(3);
    return p;
  };
  std::string x = norm(a), y = norm(b);
  auto ends = [](const std::string& l, const std::string& s) {
    return l.size() > s.size() && l.compare(l.size() - s.size(), s.size(), s) == 0 && l[l.size() - s.size() - 1] == '/';
  };
  return x == y || ends(x, y) || ends(y, x);
}

// addr2line's file and line of each address ("" / 0 where it has none). Relocatable objects
// are asked per code section, at the offset inside the section the analysis placed at its base.
std::map<uint64_t, std::pair<std::string, uint64_t>> addr2line(const ElfAnalyser& a,
                                                               const std::vector<uint64_t>& addrs) {
  const bool arm = a.elf->machine() == EM_ARM;
  std::string tool = support::find_program(arm ? "arm-none-eabi-addr2line" : "aarch64-linux-gnu-addr2line");
  std::map<uint64_t, std::pair<std::string, uint64_t>> out;
  if (tool.empty()) return out;
  std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> by_section;  // section -> (address, query)
  for (uint64_t addr : addrs) {
    if (!a.elffile_info->is_relocatable) {
      by_section[""].emplace_back(addr, addr);
      continue;
    }
    for (const auto& s : a.elf->sections()) {
      auto base = a.elffile_info->section_bases.find(s.index);
      if ((s.flags & SHF_EXECINSTR) && base != a.elffile_info->section_bases.end() && base->second <= addr &&
          addr < base->second + s.size)
        by_section[s.name].emplace_back(addr, addr - base->second);
    }
  }
  for (const auto& [section, pairs] : by_section) {
    std::vector<std::string> argv{tool, "-e", a.elf_file_path};
    if (!section.empty()) argv.insert(argv.end(), {"-j", section});
    for (const auto& [addr, query] : pairs) argv.push_back(hex_text(query));
    auto res = support::run_process(argv);
    std::istringstream lines(res.out);
    for (const auto& [addr, query] : pairs) {
      std::string l;
      std::getline(lines, l);
      if (auto d = l.find(" (discriminator"); d != std::string::npos) l.resize(d);
      size_t colon = l.rfind(':');
      std::string file = l.substr(0, colon), line = colon == std::string::npos ? "?" : l.substr(colon + 1);
      if (file == "??" || line == "?" || line == "0") continue;
      out[addr] = {file, std::stoull(line)};
    }
  }
  return out;
}

struct LinesCase {
  const char* fixture;
};
void PrintTo(const LinesCase& c, std::ostream* os) { *os << c.fixture; }

class SourceLines : public ::testing::TestWithParam<LinesCase> {};

// Every block row's "file:first:last;" is the one addr2line's answers for the block's
// instructions give (addresses addr2line cannot place left out).
TEST_P(SourceLines, BlockLocationsAgreeWithAddr2line) {
  auto analyser = analyse(lines_fixture(GetParam().fixture));
  if (support::find_program(analyser->elf->machine() == EM_ARM ? "arm-none-eabi-addr2line"
                                                               : "aarch64-linux-gnu-addr2line")
          .empty())
    FAIL() << "addr2line for the fixture's target is not installed (scripts/setup.sh installs it)";
  WriterContext ctx = writer_context(analyser);
  std::string dir = writer_model::temp_dir("lines");
  generate_blocks_file(ctx, dir + "/b.csv");
  // The blocks file meets each address about once: it resolves them as it goes, no table.
  EXPECT_FALSE(analyser->source_lines);
  // The segments file meets them many times: the run's source-line table answers every
  // model address, the resolver is let go, and a blocks file written from the table alone
  // is the same.
  generate_segments_file(ctx, dir + "/s.csv");
  EXPECT_TRUE(analyser->source_lines);
  EXPECT_FALSE(analyser->moskin);
  generate_blocks_file(ctx, dir + "/again.csv");
  EXPECT_EQ(writer_model::read_file(dir + "/again.csv"), writer_model::read_file(dir + "/b.csv"));

  std::map<std::string, std::vector<uint64_t>> block_addrs;  // "name_id from_addr" -> addresses
  std::vector<uint64_t> all;
  for (const auto& f : ctx.elf_data->get_functions())
    for (const auto& [start, b] : f->blocks)
      for (const auto& i : b->instructions)
        if (!insn_is_invalid(i) || i->mnemonic == ".byte") {
          block_addrs[f->symbol->name_id + " " + hex_text(utility::normalize_addr(b->start_addr))].push_back(
              i->address);
          all.push_back(i->address);
        }
  auto where = addr2line(*analyser, all);
  ASSERT_FALSE(where.empty());

  size_t rows_checked = 0;
  for (const auto& row : read_rows(dir + "/b.csv")) {
    const auto& addrs = block_addrs[row.at("s1.name") + " " + row.at("r.from_addr")];
    std::vector<std::string> order;
    std::map<std::string, std::pair<uint64_t, uint64_t>> want;
    for (uint64_t a : addrs) {
      auto it = where.find(a);
      if (it == where.end()) continue;
      const auto& [file, line] = it->second;
      auto [w, fresh] = want.try_emplace(file, line, line);
      if (fresh) order.push_back(file);
      w->second.first = std::min(w->second.first, line);
      w->second.second = std::max(w->second.second, line);
    }
    if (order.empty()) continue;
    ++rows_checked;
    std::vector<std::string> got;
    std::istringstream parts(row.at("r.src_location"));
    for (std::string part; std::getline(parts, part, ';');) got.push_back(part);
    std::string expected;
    for (const auto& f : order)
      expected += f + ":" + std::to_string(want[f].first) + ":" + std::to_string(want[f].second) + ";";
    bool same = got.size() == order.size();
    for (size_t i = 0; same && i < got.size(); ++i) {
      size_t hi = got[i].rfind(':'), lo = got[i].rfind(':', hi - 1);
      same =
          same_file(got[i].substr(0, lo), order[i]) &&
          got[i].substr(lo + 1) == std::to_string(want[order[i]].first) + ":" + std::to_string(want[order[i]].second);
    }
    EXPECT_TRUE(same) << row.at("s1.name") << " " << row.at("r.from_addr") << ": vorrel " << row.at("r.src_location")
                      << ", addr2line " << expected;
  }
  EXPECT_GT(rows_checked, 2u);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SourceLines,
                         ::testing::Values(LinesCase{"cortexm.elf"}, LinesCase{"cortexm_clang.elf"},
                                           LinesCase{"aarch64.elf"}, LinesCase{"cortexm_views.o"},
                                           LinesCase{"aarch64_views.o"}, LinesCase{"cortexm_globals.o"},
                                           LinesCase{"aarch64_globals.o"}));

// A record of line 0 (a row of code of no source line) adds no line to its file, and a
// file with no other record is left out.
TEST(SourceLocationText, RecordsOfLineZeroAddNothing) {
  struct Case {
    std::vector<std::pair<const char*, int64_t>> records;  // (file, line)
    const char* text;
  };
  const std::vector<Case> cases = {
      {{{"a.c", 12}, {"a.c", 10}, {"a.c", 14}, {"b.h", 3}}, "a.c:10:14;b.h:3:3;"},
      {{{"a.c", 0}, {"a.c", 12}, {"a.c", 0}, {"a.c", 9}}, "a.c:9:12;"},
      {{{"b.h", 0}, {"a.c", 7}, {"b.h", 0}}, "a.c:7:7;"},
      {{{"b.h", 0}, {"a.c", 7}, {"b.h", 5}}, "a.c:7:7;b.h:5:5;"},
      {{{"a.c", 0}}, ""},
  };
  for (const auto& c : cases) {
    std::vector<DWARFAddressSourceInfo> records;
    for (const auto& [file, line] : c.records) records.emplace_back(0x8000 + records.size() * 2, 0x8000, line, 1, file);
    EXPECT_EQ(calc_min_max_coordinates_from_source_info(records), c.text) << c.text;
  }
}

// clang's code of no source line: rows of line 0 give no line in the blocks' and the
// segments' locations.
TEST(SourceLocationText, OutputsOfCodeWithRowsOfLineZeroNameOnlyLines) {
  auto analyser = analyse(lines_fixture("cortexm_clang.elf"));
  WriterContext ctx = writer_context(analyser);
  std::string dir = writer_model::temp_dir("lines");
  generate_blocks_file(ctx, dir + "/b.csv");
  generate_segments_file(ctx, dir + "/s.csv");
  size_t cells = 0;
  for (const char* file : {"/b.csv", "/s.csv"})
    for (const auto& row : read_rows(dir + file)) {
      const std::string& cell = row.at("r.src_location");
      cells += !cell.empty();
      EXPECT_EQ(cell.find(":0:"), std::string::npos) << file << " " << row.at("r.from_addr") << ": " << cell;
    }
  EXPECT_GT(cells, 3u);
}

class LinkedNames : public ::testing::TestWithParam<const char*> {};

// Two units named dup.c each hold a static sbprintf: two functions with two names, each
// with its own blocks. A zero-size data marker at init_hook's address (which has no size
// either) does not hide the function, and main's call of it stays in the call graph.
TEST_P(LinkedNames, SameNamedStaticsStayApartAndMarkersDoNotHideFunctions) {
  auto analyser = analyse(lines_fixture(GetParam()));
  auto data = analyser->get_elf_data();
  std::map<std::string, uint64_t> by_name;
  std::map<uint64_t, size_t> blocks_at;
  for (const auto& f : data->get_functions()) {
    by_name[f->symbol->name_id] = f->symbol->addr;
    blocks_at[f->symbol->addr] = f->blocks.size();
  }
  ASSERT_TRUE(by_name.count("dup.c_sbprintf"));
  ASSERT_TRUE(by_name.count("dup.c_sbprintf#2"));
  EXPECT_LT(by_name["dup.c_sbprintf"], by_name["dup.c_sbprintf#2"]);  // the first by address keeps the name
  EXPECT_GT(blocks_at[by_name["dup.c_sbprintf"]], 0u);
  EXPECT_GT(blocks_at[by_name["dup.c_sbprintf#2"]], 0u);

  ASSERT_TRUE(by_name.count("init_hook"));
  EXPECT_FALSE(by_name.count("__FRAME_BEGIN__"));
  const auto* callees = data->get_callgraph().find("main");
  ASSERT_NE(callees, nullptr);
  EXPECT_TRUE(callees->count("init_hook"));
  EXPECT_TRUE(callees->count("memscan"));

  // The call-graph file keeps the two sbprintf nodes apart.
  WriterContext ctx = writer_context(analyser);
  std::string dir = writer_model::temp_dir("lines");
  generate_callgraph_file(ctx, dir + "/g.dot");
  std::string dot = writer_model::read_file(dir + "/g.dot");
  EXPECT_NE(dot.find("\"format_a\" -> \"dup.c_sbprintf\""), std::string::npos) << dot;
  EXPECT_NE(dot.find("\"format_b\" -> \"dup.c_sbprintf#2\""), std::string::npos) << dot;
  EXPECT_NE(dot.find("\"main\" -> \"init_hook\""), std::string::npos) << dot;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LinkedNames, ::testing::Values("cortexm.elf", "aarch64.elf"));

class ObjectOutputs : public ::testing::TestWithParam<const char*> {};

// globals.o reaches its variables only through relocations (pool words and movw/movt on
// Cortex-M, adrp with low-12-bit fields on AArch64): the variables file counts the accesses,
// and the call of the undefined `report` is named by it in the segments file.
TEST_P(ObjectOutputs, VariablesAndExternalCallsComeFromRelocations) {
  auto analyser = analyse(lines_fixture(GetParam()));
  WriterContext ctx = writer_context(analyser);
  std::string dir = writer_model::temp_dir("lines");
  generate_vars_file(ctx, dir + "/v.csv");
  std::map<std::string, std::pair<int, int>> counts;  // name -> (reads, writes)
  for (const auto& row : read_rows(dir + "/v.csv"))
    counts[row.at("long_name")] = {std::stoi(row.at("read_count")), std::stoi(row.at("write_count"))};
  for (const char* name : {"counter", "wide"}) {
    ASSERT_TRUE(counts.count(name)) << name;
    EXPECT_GT(counts[name].first, 0) << name;
    EXPECT_GT(counts[name].second, 0) << name;
  }
  // limits is read only through an index register: listed, but no constant-address access.
  EXPECT_TRUE(counts.count("limits"));
  ASSERT_TRUE(counts.count("window"));
  EXPECT_GT(counts["window"].second, 0);

  generate_segments_file(ctx, dir + "/s.csv");
  std::set<std::string> callees;
  for (const auto& row : read_rows(dir + "/s.csv"))
    if (row.at("s1.name") == "bump") callees.insert(row.at("s2.name"));
  EXPECT_TRUE(callees.count("report")) << ::testing::PrintToString(callees);
  EXPECT_FALSE(callees.count(std::string(NON_USER_CODE_IDENTIFIER)));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ObjectOutputs, ::testing::Values("cortexm_globals.o", "aarch64_globals.o"));

}  // namespace
