#include "pellam/service/vorrel/vorrel/output/writers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "pellam/service/vorrel/ambrel/ambrel.h"
#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"
#include "pellam/service/vorrel/vorrel/disasm/instruction.h"
#include "pellam/service/vorrel/vorrel/output/segment.h"
#include "pellam/service/vorrel/vorrel/modelpath/vars.h"
#include <capstone/capstone.h>
#include "common/test_util.h"
#include "pellam/service/vorrel/support/csv.h"
#include "pellam/service/vorrel/support/sink.h"
#include "writer_model.h"

using namespace pellam::vorrel;
using namespace writer_model;
namespace fs = std::filesystem;

namespace {

const std::string SOURCE = PELLAM_SOURCE_DIR;
const std::string GOLDEN = SOURCE + "/tests/fixtures/golden/";

// The fixture model: a Cortex-M "app.elf" with main calling helper and puts@plt, a data
// word block, an undecodable block, a placeholder, two variables and source lines.
struct Fixture {
  WriterContext ctx;
  SymbolDataPtr main_f, helper_f, puts_f;

  Fixture() {
    auto info = ElfFileInfo::open(SOURCE + "/tests/fixtures/cortexm/app.elf");
    ctx.elffile_info = info;
    ctx.elf_file_path = SOURCE + "/tests/fixtures/cortexm/app.elf";
    ctx.elf_base_name = "app.elf";
    ctx.deps_info = {{"app.elf", {{"puts", "libc.so.6"}}}};

    main_f = function(symbol("main", 0x8000, 0x18));
    auto b0 = block(0x8000, {insn(0x8000, 2, "push", "{r7, lr}"), insn(0x8002, 4, "bl", "#0x8020")}, "main");
    auto b1 = block(0x8006, {insn(0x8006, 2, "ldr", "r0, [pc, #8]"), insn(0x8008, 4, "bl", "#0x8100")}, "main");
    auto b2 = block(0x800c, {insn(0x800c, 2, "nop"), insn(0x800e, 2, "pop", "{r7, pc}")}, "main");
    auto b3 = block(0x8010, {data_word(0x8010)}, "main");
    auto b4 = block(0x8014, {undecodable(0x8014)}, "main");
    for (const auto& b : {b0, b1, b2, b3, b4}) add_block(*main_f, b);
    add_edge(*main_f, b0, b1);
    add_edge(*main_f, b1, b2);
    main_f->control_flow_graph.add_edge(0x8000, 0x8020);
    main_f->call_graph[0x8000] = {0x8020};
    main_f->call_graph[0x8006] = {0x8100};

    helper_f = function(symbol("helper", 0x8020, 4));
    auto h0 = block(0x8020, {insn(0x8020, 2, "movs", "r0, #1"), insn(0x8022, 2, "bx", "lr")}, "helper");
    add_block(*helper_f, h0);

    puts_f = function(symbol("puts@plt", 0x8100, 4, true));
    auto p0 = block(0x8100, {insn(0x8100, 4, "b.w", "#0x9000")}, "puts@plt");
    add_block(*puts_f, p0);
    puts_f->call_graph[0x8100] = {0x9000};

    auto placeholder = function(symbol(std::string(NON_USER_CODE_IDENTIFIER), ~uint64_t{0}));

    auto model = std::make_shared<CustomElfData>();
    model->functions = {main_f, helper_f, puts_f, placeholder};
    model->variables = {function(symbol("counter", 0x20000000, 4, false, "STT_OBJECT")),
                        function(symbol("buffer", 0x20000010, 16, false, "STT_OBJECT", "STB_LOCAL"))};
    model->call_graph["main"] = {"helper", "puts@plt"};
    model->call_graph["puts@plt"] = {std::string(NON_USER_CODE_IDENTIFIER)};
    model->call_graph["helper"] = {};
    ctx.elf_data = model;

    auto entries = std::make_shared<std::vector<pellam::ambrel::LineEntry>>(std::vector<pellam::ambrel::LineEntry>{
        {0x8000, "main.c", 10, 1}, {0x8006, "main.c", 12, 3}, {0x800c, "main.c", 11, 1}, {0x8020, "util.h", 3, 5}});
    ctx.dwarf_inputs = [entries](AddressVisits) { return DwarfInputs{entries, nullptr, nullptr, nullptr}; };
  }
};

// Compares with the golden file; PELLAM_UPDATE_GOLDEN=1 rewrites it instead.
void expect_golden(const std::string& produced_path, const std::string& golden_name) {
  std::string produced = read_file(produced_path);
  std::string golden_path = GOLDEN + golden_name;
  if (std::getenv("PELLAM_UPDATE_GOLDEN")) {
    std::ofstream(golden_path, std::ios::binary) << produced;
    return;
  }
  EXPECT_EQ(produced, read_file(golden_path)) << golden_name;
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

template <typename F>
VorrelException catch_vorrel(F f) {
  try {
    f();
  } catch (const VorrelException& e) {
    return e;
  }
  ADD_FAILURE() << "no VorrelException";
  return VorrelException(VorrelError::UNDEFINED_ERROR, "");
}

}  // namespace

TEST(WriterGolden, EveryWriterMatchesItsGoldenFile) {
  Fixture fx;
  std::string dir = temp_dir("golden");
  generate_segments_file(fx.ctx, dir + "/app.elf.segments.csv");
  generate_blocks_file(fx.ctx, dir + "/app.elf.blocks.csv");
  generate_symmap_file(fx.ctx, dir + "/app.elf.symmap.csv");
  generate_callgraph_file(fx.ctx, dir + "/app.elf.callgraph.dot");
  generate_elf_info_file(fx.ctx, dir + "/app.elf.elfinfo.csv");
  expect_golden(dir + "/app.elf.segments.csv", "app.elf.segments.csv");
  expect_golden(dir + "/app.elf.blocks.csv", "app.elf.blocks.csv");
  expect_golden(dir + "/app.elf.symmap.csv", "app.elf.symmap.csv");
  expect_golden(dir + "/app.elf.callgraph.dot", "app.elf.callgraph.dot");
  expect_golden(dir + "/app.elf.elfinfo.csv", "app.elf.elfinfo.csv");
  fs::remove_all(dir);
}

TEST(WriterGolden, BlocksFileReadsBackWithPythonCsv) {
  Fixture fx;
  std::string dir = temp_dir("pycsv");
  generate_blocks_file(fx.ctx, dir + "/b.csv");
  std::vector<Row> rows;
  for (const auto& f : fx.ctx.elf_data->get_functions()) {
    std::vector<FunctionInfo> items;
    build_function_info(*fx.ctx.elf_data, Architecture::ARM_CORTEXM, false, fx.ctx.dwarf_inputs(AddressVisits::ONCE),
                        [&](FunctionInfo&& fi, Architecture) {
                          if (fi.elf_function == f) items.push_back(std::move(fi));
                        });
    for (const auto& fi : items) build_elf_blocks_per_function(fi, [&](Row&& r) { rows.push_back(r); });
  }
  // Python's csv module gives every cell back; compare one JSON line per row.
  std::string py =
      run("/usr/bin/python3 -c 'import csv,json,sys\nfor r in csv.reader(open(sys.argv[1], newline=\"\")): "
          "print(json.dumps(r))' " +
          dir + "/b.csv");
  std::string expected =
      "[\"s1.name\", \"s1.long_name\", \"r.from_addr\", \"r.to_addr\", \"r.asm\", \"db.block_ids\", "
      "\"r.src_location\"]\n";
  for (const auto& r : rows) {
    std::string line = "[";
    for (size_t i = 0; i < r.size(); ++i) {
      std::string esc;
      for (char c : r[i]) {
        if (c == '\n')
          esc += "\\n";
        else if (c == '\t')
          esc += "\\t";
        else if (c == '"')
          esc += "\\\"";
        else
          esc += c;
      }
      line += (i ? ", \"" : "\"") + esc + "\"";
    }
    expected += line + "]\n";
  }
  EXPECT_EQ(py, expected);
  fs::remove_all(dir);
}

TEST(WriterOutput, CompressedOutputsDecompressToTheSameBytes) {
  Fixture fx;
  std::string plain = temp_dir("plain"), packed = temp_dir("packed");
  for (const char* name : {"s.csv", "b.csv", "m.csv", "e.csv"}) std::ofstream(packed + "/" + name) << "stale";
  generate_segments_file(fx.ctx, plain + "/s.csv");
  generate_blocks_file(fx.ctx, plain + "/b.csv");
  generate_symmap_file(fx.ctx, plain + "/m.csv");
  generate_elf_info_file(fx.ctx, plain + "/e.csv");
  fx.ctx.compress_out_csv = true;
  generate_segments_file(fx.ctx, packed + "/s.csv");
  generate_blocks_file(fx.ctx, packed + "/b.csv");
  generate_symmap_file(fx.ctx, packed + "/m.csv");
  generate_elf_info_file(fx.ctx, packed + "/e.csv");
  for (const char* name : {"s.csv", "b.csv", "m.csv", "e.csv"}) {
    EXPECT_FALSE(fs::exists(packed + "/" + name)) << name;
    EXPECT_EQ(run("gzip -dc " + packed + "/" + name + ".gz"), read_file(plain + "/" + name)) << name;
  }
  fs::remove_all(plain);
  fs::remove_all(packed);
}

TEST(WriterOutput, UnopenableOutputIsAnOutputError) {
  Fixture fx;
  const std::string bad = "/nonexistent-dir/x/out.csv";
  std::vector<std::function<void()>> writers = {
      [&] { generate_segments_file(fx.ctx, bad); },
      [&] { generate_blocks_file(fx.ctx, bad); },
      [&] { generate_symmap_file(fx.ctx, bad); },
      [&] { generate_callgraph_file(fx.ctx, "/nonexistent-dir/x/cg.dot"); },
      [&] { generate_elf_info_file(fx.ctx, bad); },
  };
  for (auto& w : writers) {
    auto e = catch_vorrel(w);
    EXPECT_EQ(e.error_code(), VorrelError::IO_ERROR_ON_OUTPUT_FILE);
    // The operating system's reason follows the fixed text.
    EXPECT_TRUE(e.message() == "failed to open: " + bad + " for writing: No such file or directory" ||
                e.message() == "failed to open: /nonexistent-dir/x/cg.dot for writing: No such file or directory")
        << e.message();
  }
}

// A failed file is abandoned: an earlier file of that name stays as it was, and no partial
// rows or temporary file are left.
TEST(WriterOutput, FunctionFailureCarriesBothPrefixesAndLeavesThePreviousFile) {
  Fixture fx;
  // helper's block is no node of its control-flow graph.
  fx.helper_f->control_flow_graph.remove_node(0x8020);
  std::string dir = temp_dir("fail");
  pellam::test::write_file(dir + "/b.csv", "previous\n");
  auto e = catch_vorrel([&] { generate_blocks_file(fx.ctx, dir + "/b.csv"); });
  EXPECT_EQ(e.error_code(), VorrelError::INTERNAL_ERROR);
  EXPECT_EQ(e.message(),
            "generating blocks file failed: generating blocks file failed: building blocks for symbol failed: in "
            "symbol helper block with address 0x8020 not in control flow graph");
  EXPECT_EQ(read_file(dir + "/b.csv"), "previous\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

TEST(WriterGolden, SegmentsAndBlocksInOnePassMatchTheirGoldenFiles) {
  Fixture fx;
  std::string dir = temp_dir("one-pass");
  std::vector<std::string> written;
  generate_segments_and_blocks_files(fx.ctx, dir + "/s.csv", dir + "/b.csv",
                                     [&](const std::string& path) { written.push_back(path); });
  expect_golden(dir + "/s.csv", "app.elf.segments.csv");
  expect_golden(dir + "/b.csv", "app.elf.blocks.csv");
  EXPECT_EQ(written, (std::vector<std::string>{dir + "/s.csv", dir + "/b.csv"}));
  fs::remove_all(dir);
}

// In one pass, a file that fails ends alone: the other is still written whole, and the
// segments file's failure is the one thrown when both fail.
TEST(WriterOutput, OnePassFailureOfOneFileLeavesTheOtherWhole) {
  struct Case {
    const char* name;
    bool bad_segments_path, bad_blocks_path, broken_graph;
    std::string message;
    bool segments_whole, blocks_whole;
  };
  const std::string bad = "/nonexistent-dir/x/out.csv";
  const std::string no_dir = "failed to open: " + bad + " for writing: No such file or directory";
  const std::string blocks_failure =
      "generating blocks file failed: generating blocks file failed: building blocks for symbol failed: in symbol "
      "helper block with address 0x8020 not in control flow graph";
  const std::vector<Case> cases = {
      {"blocks rows fail", false, false, true, blocks_failure, true, false},
      {"segments unopenable", true, false, false, no_dir, false, true},
      {"blocks unopenable", false, true, false, no_dir, true, false},
      {"both fail", true, false, true, no_dir, false, false},
  };
  for (const auto& c : cases) {
    Fixture fx;
    if (c.broken_graph) fx.helper_f->control_flow_graph.remove_node(0x8020);
    std::string dir = temp_dir("one-pass-fail");
    const std::string s = c.bad_segments_path ? bad : dir + "/s.csv";
    const std::string b = c.bad_blocks_path ? bad : dir + "/b.csv";
    std::vector<std::string> written;
    auto e = catch_vorrel(
        [&] { generate_segments_and_blocks_files(fx.ctx, s, b, [&](const std::string& p) { written.push_back(p); }); });
    EXPECT_EQ(e.message(), c.message) << c.name;
    std::vector<std::string> whole;
    if (c.segments_whole) {
      whole.push_back(s);
      EXPECT_EQ(read_file(s), read_file(GOLDEN + "app.elf.segments.csv")) << c.name;
    }
    if (c.blocks_whole) {
      whole.push_back(b);
      EXPECT_EQ(read_file(b), read_file(GOLDEN + "app.elf.blocks.csv")) << c.name;
    }
    EXPECT_EQ(written, whole) << c.name;
    // A file that failed is not left, not even in part.
    if (!c.segments_whole) {
      EXPECT_FALSE(fs::exists(s)) << c.name;
    }
    if (!c.blocks_whole) {
      EXPECT_FALSE(fs::exists(b)) << c.name;
    }
    fs::remove_all(dir);
  }
}

// A work item that cannot be built ends both files with its own error, once prefixed,
// and neither file is left.
TEST(WriterOutput, OnePassWorkItemFailureEndsBothFilesLeavingNeither) {
  Fixture fx;
  fx.ctx.external_symbol_name = [](uint64_t target) -> const std::string* {
    if (target == 0x9000) throw std::runtime_error("no relocations");
    return nullptr;
  };
  std::string dir = temp_dir("one-pass-item");
  auto e = catch_vorrel([&] { generate_segments_and_blocks_files(fx.ctx, dir + "/s.csv", dir + "/b.csv"); });
  EXPECT_EQ(e.message(), "generating segments file failed: no relocations");
  EXPECT_TRUE(fs::is_empty(dir));
  fs::remove_all(dir);
}

// A function of `stages` three-way branches in a row, whose paths (cut after PATH_CUTOFF
// blocks) number thousands, each a long row.
SymbolDataPtr branchy_function(const std::string& name, uint64_t a, int stages) {
  auto f = function(symbol(name, a, 0x40 * stages + 4));
  BlockPtr join = block(a, {insn(a, 2, "cmp", "r0, #0"), insn(a + 2, 2, "beq", "#0x0")}, name);
  add_block(*f, join);
  for (int s = 0; s < stages; ++s) {
    const uint64_t at = a + 4 + 0x40 * s;
    auto next = block(at + 0x30, {insn(at + 0x30, 2, "cmp", "r0, r1"), insn(at + 0x32, 2, "bne", "#0x0")}, name);
    add_block(*f, next);
    for (uint64_t w = 0; w < 3; ++w) {
      const uint64_t b = at + 4 * w;
      auto way = block(b, {insn(b, 2, "adds", "r0, #" + std::to_string(w)), insn(b + 2, 2, "b", "#0x0")}, name);
      add_block(*f, way);
      add_edge(*f, join, way);
      add_edge(*f, way, next);
    }
    join = next;
  }
  return f;
}

// Many functions, so that their rows are built in many runs on many workers, and some whose
// rows are megabytes, handed to the writers in many pieces while later runs wait, small
// pieces first and full-size ones past the first 16 MiB: the one-pass files are, on one
// thread and on all, the rows of each work item in CSV, in model order.
TEST(WriterOutput, OnePassFilesAreTheWorkItemRowsOnAnyThreadCount) {
  Fixture fx;
  auto model = std::make_shared<CustomElfData>();
  std::vector<pellam::ambrel::LineEntry> lines;
  for (uint64_t i = 0; i < 300; ++i) {
    const uint64_t a = 0x10000 + i * 0x40;
    // One name and one file name need quotes in CSV, among plain ones.
    const std::string name = i == 9 ? "f,\"9\"" : "f" + std::to_string(i);
    // Two big ones side by side, and two alone among small ones.
    if (i == 40 || i == 41 || i == 120 || i == 200) {
      model->functions.push_back(branchy_function(name, 0x100000 + i * 0x1000, 11));
      continue;
    }
    auto f = function(symbol(name, a, 0x10));
    // A quote in one function's text makes its cells quoted with the quote doubled.
    auto b0 = block(a, {insn(a, 2, "movs", "r0, #1"), insn(a + 2, 2, i == 7 ? ".ascii" : "cmp", "r0, \"x\"")}, name);
    auto b1 = block(a + 4, {insn(a + 4, 2, "adds", "r0, r1"), insn(a + 6, 2, "bne", "#0x0")}, name);
    auto b2 = block(a + 8, {insn(a + 8, 4, "bl", "#0x10000")}, name);
    for (const auto& b : {b0, b1, b2}) add_block(*f, b);
    add_edge(*f, b0, b1);
    add_edge(*f, b1, b0);
    add_edge(*f, b1, b2);
    if (i > 0) {
      f->control_flow_graph.add_edge(a + 8, a - 0x40);
      f->call_graph[a + 8] = {a - 0x40};
    }
    model->functions.push_back(f);
    lines.push_back({a, i == 12 ? "d,\"q\"/f.c" : "f" + std::to_string(i % 3) + ".c", i + 1, 1});
  }
  fx.ctx.elf_data = model;
  auto entries = std::make_shared<std::vector<pellam::ambrel::LineEntry>>(lines);
  fx.ctx.dwarf_inputs = [entries](AddressVisits) { return DwarfInputs{entries, nullptr, nullptr, nullptr}; };

  pellam::support::StringSink segments, blocks;
  {
    pellam::support::csv::Writer s(segments), b(blocks);
    s.write_row(SEGMENTS_HEADER);
    b.write_row(BLOCKS_HEADER);
    build_function_info(*model, fx.ctx.architecture(), false, fx.ctx.dwarf_inputs(AddressVisits::ONCE),
                        [&](FunctionInfo&& fi, Architecture a) {
                          build_elf_segments_per_function(fi, a, [&](Row&& row) { s.write_row(row); });
                          build_elf_blocks_per_function(fi, [&](Row&& row) { b.write_row(row); });
                        });
  }
  EXPECT_NE(segments.data.find("\"\"x\"\""), std::string::npos);
  EXPECT_NE(segments.data.find(",f1.c:2:2;,"), std::string::npos);
  EXPECT_NE(segments.data.find(",\"f,\"\"9\"\"\","), std::string::npos);
  EXPECT_NE(segments.data.find(",\"d,\"\"q\"\"/f.c:13:13;\","), std::string::npos);
  EXPECT_GT(segments.data.size(), size_t{16} << 20);
  for (const char* threads : std::vector<const char*>{"1", nullptr}) {
    pellam::test::ScopedEnv env("PELLAM_WORKER_THREADS", threads);
    std::string dir = temp_dir("one-pass-many");
    generate_segments_and_blocks_files(fx.ctx, dir + "/s.csv", dir + "/b.csv");
    EXPECT_TRUE(read_file(dir + "/s.csv") == segments.data) << (threads ? threads : "all");
    EXPECT_TRUE(read_file(dir + "/b.csv") == blocks.data) << (threads ? threads : "all");
    fs::remove_all(dir);
  }
}

TEST(CallGraph, NamesCannotAddNodesOrEdges) {
  Fixture fx;
  auto& cg = fx.ctx.elf_data->get_callgraph();
  cg.clear();
  cg["evil\" -> \"injected"] = {"back\\slash\\", "line\nbreak"};
  cg["plain"] = {"plain"};
  std::string dir = temp_dir("dot");
  generate_callgraph_file(fx.ctx, dir + "/cg.dot");
  std::string plain = run("dot -Tplain " + dir + "/cg.dot 2>&1");
  // Four nodes and three edges: no name adds a node or an edge of its own.
  size_t nodes = 0, edges = 0;
  for (size_t p = 0; p < plain.size();) {
    size_t e = plain.find('\n', p);
    std::string line = plain.substr(p, e == std::string::npos ? std::string::npos : e - p);
    if (line.rfind("node ", 0) == 0) ++nodes;
    if (line.rfind("edge ", 0) == 0) ++edges;
    if (e == std::string::npos) break;
    p = e + 1;
  }
  EXPECT_EQ(nodes, 4u) << plain;
  EXPECT_EQ(edges, 3u) << plain;
  EXPECT_EQ(run("dot -Tcanon " + dir + "/cg.dot >/dev/null 2>&1; echo $?"), "0\n");
  fs::remove_all(dir);
}

TEST(CallGraph, ExtensionAndEmptyGraph) {
  Fixture fx;
  std::string dir = temp_dir("ext");
  for (const char* name : {"a.DOT", "a.png", "a.gv", ".dot"}) {
    generate_callgraph_file(fx.ctx, dir + "/" + name);
    EXPECT_FALSE(fs::exists(dir + "/" + name)) << name;
  }
  fx.ctx.elf_data->get_callgraph().clear();
  generate_callgraph_file(fx.ctx, dir + "/empty.dot");
  EXPECT_EQ(read_file(dir + "/empty.dot"), "digraph {\n}");
  fs::remove_all(dir);
}

TEST(CallGraph, AllCalleesWalksCyclesWithoutRecursion) {
  std::map<std::string, std::vector<std::string>> m = {{"a", {"b"}}, {"b", {"a"}}};
  EXPECT_EQ(get_all_callees("a", m), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(get_all_callees("z", m), (std::set<std::string>{"z"}));
  std::map<std::string, std::vector<std::string>> deep;
  for (int i = 0; i < 200000; ++i) deep[std::to_string(i)] = {std::to_string(i + 1)};
  EXPECT_EQ(get_all_callees("0", deep).size(), 200001u);
}

TEST(ElfInfo, CommaValueIsQuotedAndEmptyPathFails) {
  Fixture fx;
  auto info = std::make_shared<ElfFileInfo>(*fx.ctx.elffile_info);
  info->dependencies = "lib,a.so;libb.so";
  fx.ctx.elffile_info = info;
  std::string dir = temp_dir("elfinfo");
  generate_elf_info_file(fx.ctx, dir + "/e.csv");
  EXPECT_NE(read_file(dir + "/e.csv").find("dependencies,\"lib,a.so;libb.so\"\r\n"), std::string::npos);
  auto e = catch_vorrel([&] { generate_elf_info_file(fx.ctx, ""); });
  EXPECT_EQ(e.error_code(), VorrelError::INTERNAL_ERROR);
  EXPECT_EQ(e.message(), "generating elf info report failed: missing elf file info path");
  fx.ctx.elffile_info = nullptr;
  generate_elf_info_file(fx.ctx, dir + "/none.csv");
  EXPECT_EQ(read_file(dir + "/none.csv"), "attribute,value\r\n");
  fs::remove_all(dir);
}

TEST(SymbolMap, ContainersOfImports) {
  Fixture fx;
  EXPECT_EQ(get_target_container(fx.ctx, *fx.main_f), "app.elf");
  EXPECT_EQ(get_target_container(fx.ctx, *fx.puts_f), "libc.so.6");  // puts@plt, then puts
  fx.ctx.deps_info["app.elf"]["puts@plt"] = "";
  EXPECT_EQ(get_target_container(fx.ctx, *fx.puts_f), "libc.so.6");  // an empty library counts as none
  fx.ctx.deps_info.clear();
  EXPECT_EQ(get_target_container(fx.ctx, *fx.puts_f), "");
  EXPECT_EQ(get_target_container(fx.ctx, *fx.main_f), "app.elf");
}

TEST(SymbolMap, GpuSymbolSearch) {
  Fixture fx;
  EXPECT_EQ(find_gpu_symbol(fx.ctx), (std::pair<std::string, std::string>{"", ""}));
}

TEST(Rows, SegmentAndBlockCellsOfTheFixture) {
  Fixture fx;
  std::vector<Row> segs, blocks;
  build_function_info(*fx.ctx.elf_data, Architecture::AARCH64, false, fx.ctx.dwarf_inputs(AddressVisits::ONCE),
                      [&](FunctionInfo&& fi, Architecture a) {
                        build_elf_segments_per_function(fi, a, [&](Row&& r) { segs.push_back(r); });
                        build_elf_blocks_per_function(fi, [&](Row&& r) { blocks.push_back(r); });
                      });
  // main: the call block alone (helper), then b1 (puts@plt), then b2; the data word block
  // has no valid instruction and gives no segment.
  ASSERT_GE(segs.size(), 3u);
  EXPECT_EQ(segs[0], (Row{"0x8000", "0x8002", "main", "helper", "push {r7, lr}\nbl #0x8020", "0x8000;1", "main",
                          "helper", "main.c:10:10;", "0"}));
  EXPECT_EQ(segs[1][3], "puts@plt");
  EXPECT_EQ(segs[2],
            (Row{"0x800c", "0x800e", "main", "", "nop \npop {r7, pc}", "0x800c;1", "main", "", "main.c:11:11;", "0"}));
  // puts@plt's jump goes outside the model.
  EXPECT_EQ(segs.back()[3], "non-user-code");
  EXPECT_EQ(segs.back()[7], "non-user-code");
  // Blocks: the data word stays, the undecodable block is skipped.
  std::vector<std::string> starts;
  for (const auto& r : blocks) starts.push_back(r[2]);
  EXPECT_EQ(starts, (std::vector<std::string>{"0x8000", "0x8006", "0x800c", "0x8010", "0x8020", "0x8100"}));
  EXPECT_EQ(blocks[0][5], "helper\t0x8020\nmain\t0x8006");
  EXPECT_EQ(blocks[3][4], ".byte 0x00, 0x00, 0x00, 0x00\n");
}

// The CSV text a worker writes for a function is its rows as the CSV writer quotes them,
// cell for cell: cells from one block or many, with and without a comma, a line break or
// a quote, on Cortex-M (an address per line) and elsewhere ("start;n" per block).
TEST(Rows, SegmentsTextIsTheRowsInCsv) {
  Fixture fx;
  // A function of a 4-byte instruction's block going on to a "bx lr" block.
  auto two_blocks = [&](const std::string& name, uint64_t at, const std::string& mnemonic, const std::string& ops) {
    auto f = function(symbol(name, at, 8));
    auto b0 = block(at, {insn(at, 4, mnemonic, ops)}, name);
    auto b1 = block(at + 4, {insn(at + 4, 2, "bx", "lr")}, name);
    add_block(*f, b0);
    add_block(*f, b1);
    add_edge(*f, b0, b1);
    fx.ctx.elf_data->functions.push_back(f);
    return f;
  };
  two_blocks("quoted", 0x8200, ".ascii", "\"a,\"\"b\"");
  // Quotes enough that their doubled copy outgrows the room the function's texts were given.
  two_blocks("quotes", 0x8280, ".ascii", std::string(100, '"'));
  // Names that need quotes, of the function and of a callee ending one of its two paths.
  two_blocks("quo,\"ted", 0x8240, "bl", "#0x8300")->call_graph[0x8240] = {0x8300};
  auto callee = function(symbol("c,\"d", 0x8300, 2));
  add_block(*callee, block(0x8300, {insn(0x8300, 2, "bx", "lr")}, "c,\"d"));
  fx.ctx.elf_data->functions.push_back(callee);
  for (Architecture arch : {Architecture::ARM_CORTEXM, Architecture::AARCH64}) {
    pellam::support::StringSink rows;
    std::string text;
    {
      pellam::support::csv::Writer writer(rows);
      build_function_info(*fx.ctx.elf_data, arch, false, fx.ctx.dwarf_inputs(AddressVisits::ONCE),
                          [&](FunctionInfo&& fi, Architecture a) {
                            build_elf_segments_per_function(fi, a, [&](Row&& row) { writer.write_row(row); });
                            RowsText csv;
                            write_elf_segments_per_function(fi, a, csv);
                            text += csv.text.view();
                          });
    }
    EXPECT_EQ(text, rows.data) << architecture_value(arch);
    EXPECT_NE(text.find("\"\"a,\"\"\"\"b\"\"\nbx lr\""), std::string::npos) << architecture_value(arch);
    EXPECT_NE(text.find(",\".ascii " + std::string(200, '"') + "\nbx lr\","), std::string::npos)
        << architecture_value(arch);
    EXPECT_NE(text.find(",\"quo,\"\"ted\",\"c,\"\"d\","), std::string::npos) << architecture_value(arch);
    EXPECT_NE(text.find("0x8244,0x8244,\"quo,\"\"ted\",,"), std::string::npos) << architecture_value(arch);
  }
}

// A block's successor ids name the functions they lie in, escaped, sorted; the blocks text
// is its rows in CSV. The successors here lie in three functions, met in turns (own, a name
// with a tab, a name with a comma, own again), so that each name's escape stays its own.
TEST(Rows, BlockIdsNameEachSuccessorsFunction) {
  auto own = function(symbol("own", 0x8600, 12));
  auto o0 = block(0x8600, {insn(0x8600, 2, "cmp", "r0, #0"), insn(0x8602, 2, "bne", "#0x8608")}, "own");
  auto o1 = block(0x8604, {insn(0x8604, 4, "bl", "#0x8700")}, "own");
  auto o2 = block(0x8608, {insn(0x8608, 2, "bx", "lr")}, "own");
  for (const auto& b : {o0, o1, o2}) add_block(*own, b);
  add_edge(*own, o0, o1);
  add_edge(*own, o0, o2);
  add_edge(*own, o1, o2);
  for (uint64_t to : {0x8700, 0x8800}) own->control_flow_graph.add_edge(0x8600, to);
  own->control_flow_graph.add_edge(0x8604, 0x8700);
  auto model = std::make_shared<CustomElfData>();
  model->functions = {own};
  for (const auto& [name, at] : std::vector<std::pair<std::string, uint64_t>>{{"t\tb", 0x8700}, {"c,d", 0x8800}}) {
    auto f = function(symbol(name, at, 2));
    add_block(*f, block(at, {insn(at, 2, "bx", "lr")}, name));
    model->functions.push_back(f);
  }
  std::vector<std::string> ids;
  build_function_info(*model, Architecture::ARM_CORTEXM, false, DwarfInputs{}, [&](FunctionInfo&& fi, Architecture) {
    std::vector<Row> rows;
    build_elf_blocks_per_function(fi, [&](Row&& r) { rows.push_back(r); });
    pellam::support::StringSink csv_rows;
    {
      pellam::support::csv::Writer writer(csv_rows);
      for (const auto& r : rows) writer.write_row(r);
    }
    RowsText csv;
    write_elf_blocks_per_function(fi, csv);
    EXPECT_EQ(csv.text.view(), csv_rows.data) << fi.elf_function->symbol->name;
    if (fi.elf_function == own)
      for (const auto& r : rows) ids.push_back(r[5]);
  });
  EXPECT_EQ(ids, (std::vector<std::string>{"c,d\t0x8800\nown\t0x8604\nown\t0x8608\nt\\tb\t0x8700",
                                           "own\t0x8608\nt\\tb\t0x8700", ""}));
}

// The rows of a function's segments, one path at a time through the segment construction.
std::vector<Row> rows_of_each_segment(const FunctionInfo& fi, Architecture arch) {
  auto joined = [](const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& p : parts) text += (text.empty() && &p == &parts.front() ? "" : "\n") + p;
    return text;
  };
  const ELFSymbol& symbol = *fi.elf_function->symbol;
  std::vector<Row> rows;
  find_all_elf_function_paths(
      fi.call_graph_map, fi.elf_function->local_transition_graph, arch, [&](const Segment& s, const SymbolDataPtr&) {
        std::string src = calc_min_max_coordinates_from_source_info(
            get_dwarf_source_info_for_addresses(s.addresses, dwarf_inputs_of(fi)));
        rows.push_back(Row{s.start_address, s.end_address, symbol.short_name, "", joined(s.instructions),
                           joined(s.instructions_addrs), symbol.name_id, "", src, std::to_string(s.loop_flags)});
      });
  return rows;
}

// Paths that share their first blocks (a fork with loops back, blocks of two source files,
// an undecodable block, a quote; an undecodable first block; source cells that share their
// first files' lines with the row before, or hold fewer files; many paths through a few
// stages) give, row for row,
// what the segment construction gives for each path alone, both as rows and as CSV text
// handed on after every row, from a buffer the taker scrubs.
TEST(Rows, PathsSharingTheirFirstBlocksGiveEachSegmentsOwnRow) {
  Fixture fx;
  auto fork = function(symbol("fork", 0x8400, 0x14));
  auto f0 = block(0x8400, {insn(0x8400, 2, "cmp", "r0, #0"), insn(0x8402, 2, "bne", "#0x8404")}, "fork");
  auto f1 = block(0x8404, {insn(0x8404, 4, ".ascii", "\"x\"")}, "fork");
  auto f2 = block(0x8408, {undecodable(0x8408)}, "fork");
  auto f3 = block(0x840c, {insn(0x840c, 2, "adds", "r0, #1"), insn(0x840e, 2, "b", "#0x8404")}, "fork");
  auto f4 = block(0x8410, {insn(0x8410, 2, "bx", "lr")}, "fork");
  for (const auto& b : {f0, f1, f2, f3, f4}) add_block(*fork, b);
  for (const auto& [from, to] : std::vector<std::pair<BlockPtr, BlockPtr>>{
           {f0, f1}, {f0, f2}, {f0, f3}, {f1, f3}, {f1, f4}, {f2, f4}, {f3, f1}, {f3, f0}})
    add_edge(*fork, from, to);
  // A first block without a decodable instruction shares nothing of the asm cell.
  auto lead = function(symbol("lead", 0x8500, 8));
  auto l0 = block(0x8500, {undecodable(0x8500)}, "lead");
  auto l1 = block(0x8502, {insn(0x8502, 2, "nop")}, "lead");
  auto l2 = block(0x8504, {insn(0x8504, 2, "bx", "lr")}, "lead");
  for (const auto& b : {l0, l1, l2}) add_block(*lead, b);
  add_edge(*lead, l0, l1);
  add_edge(*lead, l0, l2);
  add_edge(*lead, l1, l2);
  // Paths whose source cells share their first files' spans, differ in a middle one, or
  // hold only the first of the spans of the path before; lines of one to five digits.
  auto spans = function(symbol("spans", 0x8600, 12));
  auto s0 = block(0x8600, {insn(0x8600, 2, "cmp", "r0, #0"), insn(0x8602, 2, "beq", "#0x8604")}, "spans");
  auto s1 = block(0x8604, {insn(0x8604, 2, "bx", "lr")}, "spans");
  auto s2 = block(0x8606, {insn(0x8606, 2, "nop")}, "spans");
  auto s3 = block(0x8608, {insn(0x8608, 2, "nop")}, "spans");
  auto s4 = block(0x860a, {insn(0x860a, 2, "bx", "lr")}, "spans");
  for (const auto& b : {s0, s1, s2, s3, s4}) add_block(*spans, b);
  for (const auto& [from, to] :
       std::vector<std::pair<BlockPtr, BlockPtr>>{{s0, s1}, {s0, s2}, {s0, s3}, {s2, s4}, {s3, s4}})
    add_edge(*spans, from, to);
  auto model = std::make_shared<CustomElfData>();
  model->functions = {fork, lead, spans, branchy_function("stages", 0x9000, 3)};
  fx.ctx.elf_data = model;
  auto entries = std::make_shared<std::vector<pellam::ambrel::LineEntry>>(
      std::vector<pellam::ambrel::LineEntry>{{0x8400, "a.c", 5, 1},
                                             {0x8404, "b.h", 40, 1},
                                             {0x840c, "a.c", 3, 1},
                                             {0x8410, "b.h", 2, 1},
                                             {0x8600, "a.c", 5, 1},
                                             {0x8604, "a.c", 5, 1},
                                             {0x8606, "b.h", 700, 1},
                                             {0x8608, "b.h", 8000, 1},
                                             {0x860a, "c.h", 12345, 1},
                                             {0x9000, "s.c", 1, 1},
                                             {0x9004, "t.c", 9, 1},
                                             {0x9034, "s.c", 7, 1},
                                             {0x9048, "t.c", 2, 1}});
  fx.ctx.dwarf_inputs = [entries](AddressVisits) { return DwarfInputs{entries, nullptr, nullptr, nullptr}; };

  for (Architecture arch : {Architecture::ARM_CORTEXM, Architecture::AARCH64}) {
    size_t functions = 0;
    build_function_info(*model, arch, false, fx.ctx.dwarf_inputs(AddressVisits::ONCE),
                        [&](FunctionInfo&& fi, Architecture a) {
                          ++functions;
                          const std::vector<Row> expected = rows_of_each_segment(fi, a);
                          ASSERT_GE(expected.size(), 2u);
                          std::vector<Row> rows;
                          build_elf_segments_per_function(fi, a, [&](Row&& r) { rows.push_back(r); });
                          EXPECT_EQ(rows, expected) << architecture_value(arch);

                          pellam::support::StringSink csv_rows;
                          {
                            pellam::support::csv::Writer writer(csv_rows);
                            for (const auto& r : expected) writer.write_row(r);
                          }
                          std::string handed;
                          RowsText csv;
                          csv.piece = 1;
                          csv.spill = [&](pellam::support::TextBuffer& text) {
                            handed += text.view();
                            std::fill(text.data(), text.data() + text.size(), '#');
                            text.clear();
                          };
                          write_elf_segments_per_function(fi, a, csv);
                          handed += csv.text.view();
                          EXPECT_EQ(handed, csv_rows.data) << architecture_value(arch);
                          // Without pieces handed on, the rows stay side by side in one text.
                          RowsText whole;
                          write_elf_segments_per_function(fi, a, whole);
                          EXPECT_EQ(whole.text.view(), csv_rows.data) << architecture_value(arch);
                        });
    EXPECT_EQ(functions, 4u);
  }
}

// The functions' accesses are found on the worker pool: a variable read by more functions
// than there are workers still lists its readers, and their addresses, in model order.
TEST(Vars, ReadersOfOneVariableInModelOrder) {
  Fixture fx;
  auto elf = pellam::support::ElfReader::open(fx.ctx.elf_file_path);
  CsHandle cs(CS_ARCH_ARM, CS_MODE_THUMB | CS_MODE_MCLASS, false);
  // movw r3,#0; movt r3,#0x2000; ldr r2,[r3]; bx lr
  const std::string code = {'\x40', '\xf2', '\x00', '\x03', '\xc2', '\xf2',
                            '\x00', '\x03', '\x1a', '\x68', '\x70', '\x47'};
  std::string names, addrs;
  const int readers = 200;
  for (int i = 0; i < readers; ++i) {
    const uint64_t at = 0x9000 + 16 * static_cast<uint64_t>(i);
    const std::string name = "reader" + std::to_string(i);
    auto f = function(symbol(name, at, 12));
    add_block(*f, block(at, cs.disasm(code, at), name));
    fx.ctx.elf_data->functions.push_back(f);
    names += (i ? "\n" : "") + name;
    addrs += (i ? "\n" : "") + std::to_string(at + 8);
  }
  std::string dir = temp_dir("vars");
  fx.ctx.var_manager = std::make_shared<VarManager>(elf, "gen", false, false);
  generate_vars_file(fx.ctx, dir + "/vars.csv");
  std::string counter;
  for (const auto& row : pellam::support::csv::read_file(dir + "/vars.csv"))
    if (row[0] == "counter") counter = row[3] + "|" + row[4] + "|" + row[5];
  EXPECT_EQ(counter, std::to_string(readers) + "|" + names + "|" + addrs);
  fs::remove_all(dir);
}

TEST(Vars, GoldenFileAndGeneratedNames) {
  Fixture fx;
  auto elf = pellam::support::ElfReader::open(fx.ctx.elf_file_path);
  // main reads counter at 0x20000000 through movw/movt, helper writes buffer + 4 (no row
  // outside generated-symbol mode).
  CsHandle cs(CS_ARCH_ARM, CS_MODE_THUMB | CS_MODE_MCLASS, false);
  std::string code = {'\x40', '\xf2', '\x00', '\x03', '\xc2', '\xf2', '\x00',
                      '\x03', '\x1a', '\x68', '\x5a', '\x61', '\x70', '\x47'};
  // movw r3,#0; movt r3,#0x2000; ldr r2,[r3]; str r2,[r3,#20]; bx lr
  auto vb = block(0x8200, cs.disasm(code, 0x8200), "reader");
  auto reader_f = function(symbol("reader", 0x8200, 14));
  add_block(*reader_f, vb);
  fx.ctx.elf_data->functions.push_back(reader_f);
  std::string dir = temp_dir("vars");
  fx.ctx.var_manager = std::make_shared<VarManager>(elf, "gen", false, false);
  generate_vars_file(fx.ctx, dir + "/app.elf.vars.csv");
  expect_golden(dir + "/app.elf.vars.csv", "app.elf.vars.csv");

  // Generated-symbol mode names the access inside .bss-like data beside the model's rows.
  fx.ctx.use_gen_symbols = true;
  fx.ctx.var_manager = std::make_shared<VarManager>(elf, "gen", true, false);
  fx.ctx.var_manager->section_ranges = {{0x20000000, 0x20000100}};
  generate_vars_file(fx.ctx, dir + "/gen.csv");
  std::string text = read_file(dir + "/gen.csv");
  EXPECT_NE(text.find("gen_var_20000014,536870932,,0,,,1,reader,33290\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("gen_var_20000000,536870912,,1,reader,33288,0,,\r\n"), std::string::npos) << text;
  fs::remove_all(dir);
}

TEST(SymbolMap, AliasesSharedSymbolsAndSourceContainers) {
  Fixture fx;
  auto elf = pellam::support::ElfReader::open(fx.ctx.elf_file_path);
  auto manager = std::make_shared<SymbolManager>(elf, nullptr, "", nullptr);
  manager->elf_symbols.clear();
  auto primary = symbol("memset", 0x8020, 4);
  primary->aliases = {symbol("__memset", 0x8020, 4), symbol("helper", 0x8020, 4), symbol("memset_fast", 0x8020, 4)};
  manager->elf_symbols.insert_or_assign(0x8020, primary);
  fx.ctx.symbol_manager = manager;
  auto rows = symmap_rows(fx.ctx);
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r[1] + "@" + r[2] + ":" + r[5]);
  // helper yields itself, the primary and the aliases whose names differ from its own.
  EXPECT_EQ(names, (std::vector<std::string>{"main@32768:app.elf", "helper@32800:app.elf", "memset@32800:app.elf",
                                             "__memset@32800:app.elf", "memset_fast@32800:app.elf", "puts@0:libc.so.6",
                                             "puts@plt@33024:app.elf"}));
  // The source lines are read for the project's own ELF only.
  int dwarf_asked = 0;
  fx.ctx.dwarf_inputs = [&dwarf_asked](AddressVisits) {
    ++dwarf_asked;
    return DwarfInputs{};
  };
  EXPECT_EQ(symmap_rows(fx.ctx), rows);
  EXPECT_EQ(dwarf_asked, 0);

  // An ELF named after the project: containers from the source files of each function.
  fx.ctx.elf_base_name = "kessop.elf";
  auto entries = std::make_shared<std::vector<pellam::ambrel::LineEntry>>(std::vector<pellam::ambrel::LineEntry>{
      {0x8000, "/home/devuser/projects/app_main/main.c", 10, 1}, {0x8020, "/opt/lib/util.h", 3, 5}});
  fx.ctx.dwarf_inputs = [entries](AddressVisits) { return DwarfInputs{entries, nullptr, nullptr, nullptr}; };
  fx.ctx.symbol_manager = nullptr;
  rows = symmap_rows(fx.ctx);
  EXPECT_EQ(rows[0][5], "kessop");
  EXPECT_EQ(rows[1][5], "3rdparty");
}
