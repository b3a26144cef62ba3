// The writers over the analyser's models of the compiled fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "pellam/service/vorrel/support/csv.h"
#include "pellam/service/vorrel/utility/utility.h"
#include "pellam/service/vorrel/vorrel/analysis/analyser.h"
#include "pellam/service/vorrel/vorrel/output/paths.h"
#include "pellam/service/vorrel/vorrel/output/writers.h"
#include "writer_model.h"

using namespace pellam::vorrel;
namespace fs = std::filesystem;

namespace {

WriterContext context_of(ElfAnalyser& a) {
  WriterContext ctx;
  ctx.elf_data = a.get_elf_data();
  ctx.elffile_info = a.elffile_info;
  ctx.symbol_manager = a.symbol_manager;
  ctx.elf_file_path = a.elf_file_path;
  ctx.elf_base_name = a.elf_base_name;
  ctx.deps_info = a.deps_info;
  return ctx;
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

class Fixtures : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(Fixtures, BlockRowsAgreeWithTheModelAndSymbolMapWithReadelf) {
  std::string path = std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/" + GetParam();
  ElfAnalyser::Params p;
  p.elf_file_path = path;
  auto analyser = ElfAnalyser::create(p);
  WriterContext ctx = context_of(*analyser);
  std::string dir = writer_model::temp_dir("e2e");

  // Blocks: one row per model block with a kept instruction, in model order per function.
  generate_blocks_file(ctx, dir + "/b.csv");
  std::vector<std::string> expected, produced;
  for (const auto& f : ctx.elf_data->get_functions())
    for (const auto& [addr, b] : f->blocks) {
      bool kept = false;
      for (const auto& i : b->instructions) kept |= !insn_is_invalid(i) || i->mnemonic == ".byte";
      if (kept)
        expected.push_back(f->symbol->name_id + " " + hex_text(pellam::utility::normalize_addr(b->start_addr)) + " " +
                           hex_text(pellam::utility::normalize_addr(b->end_addr)));
    }
  auto rows = pellam::support::csv::read_file(dir + "/b.csv");
  for (size_t i = 1; i < rows.size(); ++i) produced.push_back(rows[i][0] + " " + rows[i][2] + " " + rows[i][3]);
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(produced, expected);

  // Symbol map: every row is a FUNC symbol of readelf with the same address and size (the
  // symbol table sizes zero-size functions itself), and every address of a FUNC symbol
  // with a size has a row.
  generate_symmap_file(ctx, dir + "/m.csv");
  std::map<std::string, std::set<std::pair<uint64_t, uint64_t>>> readelf;
  std::set<uint64_t> func_addrs;
  std::istringstream lines(run("readelf -sW " + path));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    if (!(f >> num >> value >> size >> type >> bind >> vis >> ndx >> name) || type != "FUNC" || ndx == "UND") continue;
    uint64_t addr = std::stoull(value, nullptr, 16) & ~uint64_t{1};
    readelf[name].insert({addr, std::stoull(size)});
    if (std::stoull(size) > 0) func_addrs.insert(addr);
  }
  std::set<uint64_t> row_addrs;
  auto map_rows = pellam::support::csv::read_file(dir + "/m.csv");
  ASSERT_EQ(map_rows[0], SYMMAP_HEADER);
  for (size_t i = 1; i < map_rows.size(); ++i) {
    const auto& r = map_rows[i];
    if (r[2] == "0") continue;  // the import rows of PLT stubs
    uint64_t addr = std::stoull(r[2]), size = std::stoull(r[3]);
    row_addrs.insert(addr);
    std::string name = r[5] == ctx.elf_base_name && r[0].size() > 4 && r[0].ends_with("@plt") ? "" : r[0];
    if (name.empty()) continue;  // stubs have no symbol of their own in readelf's table
    bool found = false;
    for (const auto& [n, entries] : readelf)
      if (n == name || n.find(name) == 0 || r[1].find(n) != std::string::npos)
        for (const auto& [ea, es] : entries) found |= ea == addr && (es == size || es == 0);
    EXPECT_TRUE(found) << r[0] << " " << r[1] << " " << addr << " " << size;
  }
  for (uint64_t a : func_addrs) EXPECT_TRUE(row_addrs.count(a)) << std::hex << a;

  // The call graph parses with graphviz.
  generate_callgraph_file(ctx, dir + "/cg.dot");
  EXPECT_EQ(run("dot -Tcanon " + dir + "/cg.dot >/dev/null 2>&1; echo $?"), "0\n");
  analyser->cleanup();
  fs::remove_all(dir);
}

// The run-wide source-line table and the per-block composition of segments must not
// change a byte: the files equal those written with every address resolved on its own
// and with each segment built block by block from its instructions.
TEST_P(Fixtures, SourceLineTableAndBlockTextsChangeNoByte) {
  std::string path = std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/" + GetParam();
  ElfAnalyser::Params p;
  p.elf_file_path = path;
  auto analyser = ElfAnalyser::create(p);
  WriterContext plain = context_of(*analyser);
  DwarfInputs dwarf;
  dwarf.resolver = make_dwarf_resolver(path, plain.architecture(), {});
  plain.dwarf_inputs = [dwarf](AddressVisits) { return dwarf; };
  WriterContext tabled = plain;
  DwarfInputs with_table = dwarf;
  with_table.source_lines = make_source_line_table(*plain.elf_data, dwarf);
  ASSERT_GT(with_table.source_lines->size(), 0u);
  tabled.dwarf_inputs = [with_table](AddressVisits) { return with_table; };
  std::string dir = writer_model::temp_dir("table");

  generate_segments_file(plain, dir + "/plain.segments.csv");
  generate_segments_file(tabled, dir + "/tabled.segments.csv");
  generate_blocks_file(plain, dir + "/plain.blocks.csv");
  generate_blocks_file(tabled, dir + "/tabled.blocks.csv");
  std::string segments = writer_model::read_file(dir + "/plain.segments.csv");
  EXPECT_NE(segments.find(".c:"), std::string::npos);  // source cells are filled
  EXPECT_EQ(segments, writer_model::read_file(dir + "/tabled.segments.csv"));
  EXPECT_EQ(writer_model::read_file(dir + "/plain.blocks.csv"), writer_model::read_file(dir + "/tabled.blocks.csv"));
  EXPECT_EQ(symmap_rows(plain), symmap_rows(tabled));
  // Each function's source text is the min-max text of its records, address by address.
  std::map<std::string, std::string> expected;
  for (const auto& f : plain.elf_data->get_functions()) {
    std::set<uint64_t> addresses;
    for (const auto& [start, block] : f->blocks)
      for (const auto& insn : block->instructions) addresses.insert(insn->address);
    expected[f->symbol->name_id] = calc_min_max_coordinates_from_source_info(
        get_dwarf_source_info_for_addresses(std::vector<uint64_t>(addresses.begin(), addresses.end()), dwarf));
  }
  EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [](const auto& e) { return !e.second.empty(); }));
  EXPECT_EQ(generate_dwarf_source_info(*plain.elf_data, dwarf), expected);
  EXPECT_EQ(generate_dwarf_source_info(*plain.elf_data, with_table), expected);

  // Each segment row equals the one the segment construction gives for its path.
  Architecture arch = plain.architecture();
  std::vector<Row> composed, constructed;
  build_function_info(*plain.elf_data, arch, false, dwarf, [&](FunctionInfo&& fi, Architecture a) {
    build_elf_segments_per_function(fi, a, [&](Row&& row) { composed.push_back(std::move(row)); });
    find_all_elf_function_paths(
        fi.call_graph_map, fi.elf_function->local_transition_graph, a, [&](const Segment& s, const SymbolDataPtr&) {
          std::string text;
          for (size_t i = 0; i < s.instructions.size(); ++i) text += (i ? "\n" : "") + s.instructions[i];
          constructed.push_back(Row{s.start_address, s.end_address, text, std::to_string(s.loop_flags)});
        });
  });
  ASSERT_EQ(composed.size(), constructed.size());
  for (size_t i = 0; i < composed.size(); ++i) {
    EXPECT_EQ(composed[i][0], constructed[i][0]);
    EXPECT_EQ(composed[i][1], constructed[i][1]);
    EXPECT_EQ(composed[i][4], constructed[i][2]);
    EXPECT_EQ(composed[i][9], constructed[i][3]);
  }
}

INSTANTIATE_TEST_SUITE_P(Compiled, Fixtures, ::testing::Values("cortexm/app.elf", "aarch64/app.elf"),
                         [](const auto& info) { return info.param.substr(0, info.param.find('/')); });
