/*
 * Checks the control-flow graphs built from blocks tables, made in memory, read from fixtures or
 * written by running the vorrel program. A graph is a list of edges between block ids. A call or a
 * jump into another function goes by an INNER edge to a call-site node, marked by ## and a number,
 * and an OUTER edge leads from that node back into the caller or to its exit. Small lookup helpers
 * search these lists for single facts, while check_invariants compares whole graphs with the
 * prepared rows they came from. The last tests redirect the log stream to check warnings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>

#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/process.h"
#include "pellam/service/vorrel/support/text.h"
#include "common/test_util.h"
#include "test_util.h"

using namespace pellam::nuvret;
using namespace nuvret_test;
using pellam::tolvary::InstructionType;

namespace {

// Returns a reference into the given graphs, so they must outlive it. A missing name throws, which
// fails the test with that name in the message.
const Symbol& graph_of(const SymbolMap& graphs, const std::string& name) {
  for (const auto& [key, symbol] : graphs)
    if (key == "\t" + name) return symbol;
  throw std::runtime_error("no graph for " + name);
}

// The pointers refer to the symbol's own connections, so they are valid only while that symbol
// lives and its list is unchanged.
std::vector<const BlockEdge*> edges_from(const Symbol& s, const std::string& from, EdgeType type) {
  std::vector<const BlockEdge*> out;
  for (const auto& e : s.connections)
    if (e.from_block_id == from && e.edge_type == type) out.push_back(&e);
  return out;
}

bool has_edge(const Symbol& s, const std::string& from, const std::string& to, EdgeType type) {
  return std::any_of(s.connections.begin(), s.connections.end(), [&](const BlockEdge& e) {
    return e.from_block_id == from && e.to_block_id == to && e.edge_type == type;
  });
}

// The leading tab stands for an empty first field, which the graph keys have too: f at 0x10
// becomes tab, f, tab, 0x10.
std::string id(const std::string& function, const std::string& address) { return "\t" + function + "\t" + address; }

struct TempDir : pellam::test::TempDir {
  TempDir() : pellam::test::TempDir("nuvret") {}
};

// The blocks file the core's program writes for `elf`, optionally compressed.
std::string core_blocks(const std::string& elf, const std::string& dir, bool compressed) {
  // The parent directory is part of the name because cortexm/app.elf and aarch64/app.elf share a
  // stem and are written to the same directory. They become cortexm_app.blocks.csv and
  // aarch64_app.blocks.csv, with .packed before .blocks for the compressed run.
  std::string out = dir + "/" + std::filesystem::path(elf).parent_path().filename().string() + "_" +
                    std::filesystem::path(elf).stem().string() + (compressed ? ".packed" : "") + ".blocks.csv";
  std::vector<std::string> argv{
      std::string(PELLAM_BUILD_DIR) + "/bin/vorrel", "-e", elf, "--blocks", out, "-l", "ERROR"};
  if (compressed) argv.push_back("-coc");
  auto r = pellam::support::run_process(argv);
  // ASSERT would return without a value, which this function cannot do, so a failed run is
  // recorded and its error output shown.
  EXPECT_TRUE(r.ok()) << r.err;
  return compressed ? out + ".gz" : out;
}

// What every graph must show, whatever the function: an edge for every successor of every
// block, call edges to the callee's entry and back, exit edges from every return.
void check_invariants(const std::string& file, const std::string& arch) {
  SCOPED_TRACE(file);
  PreparedTable prepared;
  // The empty selection asks for every function, and the last argument receives the prepared rows,
  // so graphs and rows can be compared below.
  auto graphs = parse_blocks_file(read_blocks_csv(file), {}, arch, &prepared);
  // No dead ends: every call-site node leads back exactly once.
  for (const auto& [key, g] : graphs) {
    for (const auto& e : g.connections) {
      // Only edges that enter a call-site node matter here; such a node is known by the ## in its
      // id.
      if (e.edge_type != EdgeType::INNER || e.to_block_id.find("##") == std::string::npos) continue;
      EXPECT_EQ(edges_from(g, e.to_block_id, EdgeType::OUTER).size(), 1u) << e.to_block_id;
    }
  }
  auto groups = group_by_function(prepared);
  ASSERT_EQ(graphs.size(), groups.size());
  std::map<std::string, std::string> entry;
  // Maps each function to the id of its entry block, which is where calls to it must lead.
  for (const auto& [key, symbol] : graphs) entry[symbol.symbol_name] = symbol.start_node().from_block_id;

  for (const auto& row : prepared.rows) {
    const Symbol& g = graph_of(graphs, *row.name);
    const std::string from = id(*row.name, row.from_addr);
    auto inner = edges_from(g, from, EdgeType::INNER);
    // The list has no trailing newline, so one newline between two successors counts as two lines
    // and thus two expected edges.
    size_t lines = std::count(row.block_ids.begin(), row.block_ids.end(), '\n') + 1;
    // A padding block that falls into no block gets no edge for that line.
    const std::string body(pellam::support::strip(row.asm_text));
    // The whole text must be the one padding instruction; a block with other instructions before
    // it is still checked.
    const bool padding = body == "nop" || body == "mov r8, r8" || body == "mov r0, r0";
    if (!padding) {
      EXPECT_EQ(inner.size(), lines) << from << " " << row.asm_text;
    }
    if (row.last_instruction == InstructionType::RETURN) {
      EXPECT_TRUE(has_edge(g, from, id(*row.name, "exit_node"), EdgeType::INNER)) << from;
    }
    if (pellam::tolvary::is_call(row.last_instruction)) {
      const BlockEdge* call = nullptr;
      for (auto* e : inner)
        if (e->to_block_id.find("##") != std::string::npos) call = e;
      if (!call && row.block_ids.find('\t') == std::string::npos) continue;  // nothing recorded for the call
      ASSERT_NE(call, nullptr) << from;
      // Takes the text between the first and second tab: g from an id for g at 0x40##0.
      std::string callee = call->to_block_id.substr(1, call->to_block_id.find('\t', 1) - 1);
      // A callee without a graph of its own has no known entry to compare with. For the others,
      // cutting the id at ## must give exactly the entry block's id.
      if (entry.count(callee)) {
        EXPECT_EQ(call->to_block_id.substr(0, call->to_block_id.find("##")), entry[callee]);
      }
      auto back = edges_from(g, call->to_block_id, EdgeType::OUTER);
      ASSERT_EQ(back.size(), 1u) << from;
      // A call that returns goes on at the block's end address; one that does not goes to the
      // caller's exit.
      std::string expected_back = call->is_noreturn ? id(*row.name, "exit_node") : id(*row.name, row.to_addr);
      bool has_block = std::any_of(prepared.rows.begin(), prepared.rows.end(), [&](const PreparedBlock& r) {
        return r.name == row.name && r.from_addr == row.to_addr;
      });
      // If no block of the caller starts at the end address, as when the call is its last block,
      // there is nothing to return to and the exit is used.
      if (!has_block) expected_back = id(*row.name, "exit_node");
      EXPECT_EQ(back[0]->to_block_id, expected_back) << from;
    }
  }
}

TEST(Graph, FixturesHaveAllEdges) {
  check_invariants(fixture("cortexm_blocks.csv"), "cortexm");
  check_invariants(fixture("aarch64_blocks.csv"), "aarch64");
  check_invariants(fixture("tricore_blocks.csv"), "tricore");
}

// Blocks files as the core writes them, plain and compressed, from compiled programs.
TEST(Graph, CoreBlocksFilesHaveAllEdges) {
  TempDir dir;
  for (const auto& [elf, arch] : {std::pair<std::string, std::string>{"trevand/thumb.elf", "cortexm"},
                                  {"trevand/a64.elf", "aarch64"},
                                  {"cortexm/app.elf", "cortexm"},
                                  {"aarch64/app.elf", "aarch64"}}) {
    SCOPED_TRACE(elf);
    std::string plain = core_blocks(std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/" + elf, dir.path, false);
    std::string packed = core_blocks(std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/" + elf, dir.path, true);
    check_invariants(plain, arch);
    // The compressed file gives the same graphs.
    auto a = function_blocks_to_cfg(plain, "", arch);
    auto b = function_blocks_to_cfg(packed, "", arch);
    // The loop indexes both lists by position, so sizes must match first and both files must also
    // give the same order.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].first, b[i].first);
      // Comparing the exported text also lets unknown times match, since NaN is never equal to
      // itself as a number.
      EXPECT_EQ(a[i].second.to_json(), b[i].second.to_json());
    }
  }
}

TEST(Graph, EveryCalleeOfARegisterCallLeadsBack) {
  // blr x8 resolved to three callees, one of which never returns.
  auto graphs = parse_blocks_file(make_table({{"f", "0x10", "0x14", "blr x8\n", "g\t0x40\nh\t0x50\nstop\t0x60"},
                                              {"f", "0x14", "0x18", "ret \n", ""},
                                              {"g", "0x40", "0x44", "ret \n", ""},
                                              {"h", "0x50", "0x54", "ret \n", ""},
                                              {"stop", "0x60", "0x64", "b 0x60\n", "stop\t0x60"}}),
                                  {}, "aarch64");
  // The one call block yields three call-site nodes that share the suffix ##0 and differ by
  // function and address. g and h lead back to 0x14, while stop, which loops on itself, leads to
  // the exit.
  const Symbol& f = graph_of(graphs, "f");
  EXPECT_TRUE(has_edge(f, id("g", "0x40##0"), id("f", "0x14"), EdgeType::OUTER));
  EXPECT_TRUE(has_edge(f, id("h", "0x50##0"), id("f", "0x14"), EdgeType::OUTER));
  EXPECT_TRUE(has_edge(f, id("stop", "0x60##0"), id("f", "exit_node"), EdgeType::OUTER));
  EXPECT_EQ(edges_from(f, id("g", "0x40##0"), EdgeType::OUTER).size(), 1u);
  // The way back starts at the call-site nodes, never at the calling block itself.
  EXPECT_TRUE(edges_from(f, id("f", "0x10"), EdgeType::OUTER).empty());
}

TEST(Graph, CortexMFixture) {
  auto graphs = function_blocks_to_cfg(fixture("cortexm_blocks.csv"), "", "cortexm");
  std::vector<std::string> keys;
  for (const auto& [key, s] : graphs) keys.push_back(key);
  // Ascending name order, whatever the order of the table.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"\tabort", "\tfatal", "\thelper", "\tmain", "\tping", "\tpong", "\tputs@plt"}));
  const Symbol& main = graph_of(graphs, "main");
  EXPECT_EQ(main.start_node().from_block_id, id("main", "0x100"));
  EXPECT_EQ(main.final_source_location, std::optional<std::string>("main.c:3:9"));
  EXPECT_FALSE(main.is_noreturn);

  // direct call: to helper's entry, back to the block after the call
  EXPECT_TRUE(has_edge(main, id("main", "0x100"), id("helper", "0x200##0"), EdgeType::INNER));
  EXPECT_TRUE(has_edge(main, id("helper", "0x200##0"), id("main", "0x104"), EdgeType::OUTER));
  // A plain call has no direct edge to the next block; the path runs only through the call-site
  // node.
  EXPECT_FALSE(has_edge(main, id("main", "0x100"), id("main", "0x104"), EdgeType::INNER));
  // conditional call: the call and the fall-through, and the call site (not the fall-through)
  // leads back
  EXPECT_TRUE(has_edge(main, id("main", "0x108"), id("helper", "0x200##2"), EdgeType::INNER));
  // The suffix differs from the ##0 of the call at 0x100, so two calls to helper's entry stay
  // separate nodes, each with its own way back.
  EXPECT_TRUE(has_edge(main, id("helper", "0x200##2"), id("main", "0x10c"), EdgeType::OUTER));
  EXPECT_TRUE(has_edge(main, id("main", "0x108"), id("main", "0x10c"), EdgeType::INNER));
  EXPECT_TRUE(edges_from(main, id("main", "0x10c"), EdgeType::OUTER).empty());
  // conditional return: exit and fall-through
  EXPECT_TRUE(has_edge(main, id("main", "0x110"), id("main", "exit_node"), EdgeType::INNER));
  EXPECT_TRUE(has_edge(main, id("main", "0x110"), id("main", "0x114"), EdgeType::INNER));
  // call into a function that never returns
  auto to_fatal = edges_from(main, id("main", "0x114"), EdgeType::INNER);
  ASSERT_EQ(to_fatal.size(), 1u);
  EXPECT_EQ(to_fatal[0]->to_block_id, id("fatal", "0x400##5"));
  EXPECT_TRUE(to_fatal[0]->is_noreturn);
  // Because fatal never returns, its node leads to main's exit rather than to a block after the
  // call.
  EXPECT_TRUE(has_edge(main, id("fatal", "0x400##5"), id("main", "exit_node"), EdgeType::OUTER));

  EXPECT_TRUE(graph_of(graphs, "fatal").is_noreturn);
  const Symbol& abort = graph_of(graphs, "abort");
  EXPECT_TRUE(abort.is_noreturn);
  // A block that jumps to itself keeps that loop edge and also gets an exit edge, so the graph
  // reaches its exit even though the function never returns.
  EXPECT_TRUE(has_edge(abort, id("abort", "0x500"), id("abort", "0x500"), EdgeType::INNER));
  EXPECT_TRUE(has_edge(abort, id("abort", "0x500"), id("abort", "exit_node"), EdgeType::INNER));
  // tail jump: to the call-site node of the other function, then to the exit
  const Symbol& ping = graph_of(graphs, "ping");
  EXPECT_TRUE(has_edge(ping, id("ping", "0x600"), id("pong", "0x700##0"), EdgeType::INNER));
  EXPECT_TRUE(has_edge(ping, id("pong", "0x700##0"), id("ping", "exit_node"), EdgeType::OUTER));
  EXPECT_TRUE(ping.is_noreturn && graph_of(graphs, "pong").is_noreturn);
}

TEST(Graph, SelectionAndWeights) {
  BlockTable t(
      {"s1.name", "r.from_addr", "r.to_addr", "r.asm", "db.block_ids", "r.src_location", "r.cyc_pred", "r.cyc_std"});
  t.add_row({"f", "0x10", "0x14", "bl 0x20\n", "g\t0x20", Cell{}, "12.5", "0.5"});
  t.add_row({"f", "0x14", "0x16", "bx lr\n", Cell{}, Cell{}, Cell{}, "1"});
  t.add_row({"g", "0x20", "0x22", "bx lr\n", Cell{}, Cell{}, "3", "0"});
  // The table has no function x, and that name is simply ignored. g gets no graph because it is
  // not selected, yet the call to it must still resolve to its entry at 0x20.
  auto graphs = parse_blocks_file(t, {"f", "x"}, "cortexm");
  ASSERT_EQ(graphs.size(), 1u);
  const Symbol& f = graphs[0].second;
  auto call = edges_from(f, id("f", "0x10"), EdgeType::INNER);
  ASSERT_EQ(call.size(), 1u);
  EXPECT_EQ(call[0]->weight, 12.5);
  EXPECT_EQ(call[0]->weight_std, 0.5);
  // The cost 12.5 sits on the INNER edge that leaves the block. The OUTER edge weighs nothing, so
  // a path through the call counts it once.
  EXPECT_EQ(edges_from(f, id("g", "0x20##0"), EdgeType::OUTER)[0]->weight, 0.0);
  auto ret = edges_from(f, id("f", "0x14"), EdgeType::INNER);
  EXPECT_TRUE(std::isnan(ret[0]->weight));  // a missing cost stays unknown
  // Text that is not a number is an error, unlike an empty cell. The empty selection makes sure
  // the new row is parsed.
  t.add_row({"h", "0x30", "0x32", "bx lr\n", Cell{}, Cell{}, "many", "0"});
  EXPECT_THROW(parse_blocks_file(t, {}, "cortexm"), TypeError);

  // These rows carry no cost at all, and the weight is then 0 rather than the NaN given for an
  // empty cell.
  auto none = parse_blocks_file(make_table({{"f", "0x10", "0x12", "bx lr\n", ""}}), {}, "cortexm");
  EXPECT_EQ(none[0].second.connections[0].weight, 0.0);
}

TEST(Graph, CommaSeparatedSelectionIsTakenLiterally) {
  // The blank after the comma stays part of the second name, which then matches no function, so
  // only main remains.
  auto graphs = function_blocks_to_cfg(fixture("tricore_blocks.csv"), "main, spin", "tricore");
  ASSERT_EQ(graphs.size(), 1u);
  EXPECT_EQ(graphs[0].first, "\tmain");
}

TEST(Graph, UnknownFallThrough) {
  auto graphs = parse_blocks_file(make_table({
                                      {"f", "0x10", "0x14", "mov r0, r1\n", ""},          // block at +4
                                      {"f", "0x18", "0x1a", "nop \n", ""},                // padding, nothing after
                                      {"g", "0x30", "0x34", "adds r0, #1\n", ""},         // nothing anywhere
                                      {"h", "0x40", "0x44", "adds r0, #1\n", "g\t0x30"},  // recorded successor
                                  }),
                                  {}, "cortexm");
  const Symbol& f = graph_of(graphs, "f");
  // f's first block ends at 0x14, where no block starts. The next block of f, four bytes on at
  // 0x18, is taken instead, and the edge's text gains the [unprocessed] line to mark the guess.
  auto guessed = edges_from(f, id("f", "0x10"), EdgeType::INNER);
  ASSERT_EQ(guessed.size(), 1u);
  EXPECT_EQ(guessed[0]->to_block_id, id("f", "0x18"));
  EXPECT_EQ(guessed[0]->asm_text, "mov r0, r1\n[unprocessed]\n");
  EXPECT_TRUE(edges_from(f, id("f", "0x18"), EdgeType::INNER).empty());

  const Symbol& g = graph_of(graphs, "g");
  // Nothing follows inside g, so the edge goes to a placeholder node that keeps the end address
  // 0x34. The block of h at 0x40 is not picked, as it belongs to another function.
  EXPECT_EQ(edges_from(g, id("g", "0x30"), EdgeType::INNER)[0]->to_block_id,
            "unknown-target/external\tunknown-target/external\t0x34##0");

  // A known successor is never replaced by a guess or the placeholder.
  const Symbol& h = graph_of(graphs, "h");
  auto known = edges_from(h, id("h", "0x40"), EdgeType::INNER);
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0]->to_block_id, id("g", "0x30##0"));
  // A successor in another function is treated like a tail jump even without a branch instruction:
  // a call-site node, then h's exit.
  EXPECT_TRUE(has_edge(h, id("g", "0x30##0"), id("h", "exit_node"), EdgeType::OUTER));
}

TEST(Graph, PltStubNodeIdsIgnoreNameOrderAndSelection) {
  // The caller lists the stub at another address than its entry block.
  const std::vector<Row> rows = {
      {"aaa", "0x10", "0x14", "bl 0x804\n", "zzz@plt\t0x804"},
      {"aaa", "0x14", "0x16", "bx lr\n", ""},
      {"zzz@plt", "0x800", "0x804", "ldr.w ip, [pc, #8]\n", ""},
      {"zzz@plt", "0x804", "0x806", "bx ip\n", ""},
  };
  auto rows2 = rows;
  // Moves the two stub rows to the front and keeps their order, so the callee comes before its
  // caller.
  std::rotate(rows2.begin(), rows2.begin() + 2, rows2.end());
  for (const auto& table_rows : {rows, rows2}) {
    // With only aaa selected, the stub gets no graph, but its entry must still be found.
    for (const std::vector<std::string>& selection : {std::vector<std::string>{}, std::vector<std::string>{"aaa"}}) {
      auto graphs = parse_blocks_file(make_table(table_rows), selection, "cortexm");
      // The row names 0x804, but the node must carry the stub's entry address 0x800 in all four
      // combinations.
      EXPECT_TRUE(has_edge(graph_of(graphs, "aaa"), id("aaa", "0x10"), id("zzz@plt", "0x800##0"), EdgeType::INNER));
    }
  }
}

TEST(Graph, RecursiveCallAndSelfLoop) {
  auto graphs = parse_blocks_file(make_table({
                                      {"f", "0x10", "0x14", "bl 0x10\n", "f\t0x10\nf\t0x14"},
                                      {"f", "0x14", "0x16", "b 0x14\n", "f\t0x14"},
                                  }),
                                  {}, "cortexm");
  // After the recursive call, f could only reach the endless loop at 0x14, so it never returns.
  // The call-site node therefore leads to the exit, although 0x14 is a recorded fall-through.
  const Symbol& f = graphs[0].second;
  EXPECT_TRUE(has_edge(f, id("f", "0x10"), id("f", "0x10##0"), EdgeType::INNER));
  EXPECT_TRUE(has_edge(f, id("f", "0x10##0"), id("f", "exit_node"), EdgeType::OUTER));  // f never returns
  EXPECT_TRUE(has_edge(f, id("f", "0x14"), id("f", "0x14"), EdgeType::INNER));
  EXPECT_TRUE(has_edge(f, id("f", "0x14"), id("f", "exit_node"), EdgeType::INNER));
  EXPECT_TRUE(f.is_noreturn);
}

TEST(Graph, NamesWithSeparatorsKeepTheirEdges) {
  // A successor line names its function with the separators escaped; the graph's keys and
  // block ids carry the same escape, so the function's own edges stay inner edges.
  const std::string name = "odd\tna\nme", esc = "odd\\tna\\nme";
  // The name column holds the raw name with a real tab and newline, while the successor lines hold
  // the escaped form.
  auto graphs = parse_blocks_file(make_table({
                                      {name, "0x10", "0x14", "b 0x18\n", esc + "\t0x18"},
                                      {name, "0x18", "0x1a", "bx lr\n", esc + "\t" + "exit_node"},
                                  }),
                                  {}, "cortexm");
  ASSERT_EQ(graphs.size(), 1u);
  const Symbol& f = graph_of(graphs, esc);
  // If the two forms were not matched, this jump would look like one into another function and end
  // at a call-site node.
  EXPECT_TRUE(has_edge(f, id(esc, "0x10"), id(esc, "0x18"), EdgeType::INNER));
}

TEST(Graph, CoreBlocksFileOfANameWithATab) {
  TempDir dir;
  const std::string blocks = core_blocks(std::string(PELLAM_BUILD_DIR) + "/fixtures/tab_in_name.elf", dir.path, false);
  BlockTable table = read_blocks_csv(blocks);
  ASSERT_EQ(table.rows(), 3u);
  // Reading gives back the real tab in the name column; only the successor lines carry it as a
  // backslash and a t.
  EXPECT_EQ(*table.cell(0, "s1.name"), "odd\tname");
  // Every successor line holds exactly one tab, whatever the name holds.
  EXPECT_EQ(*table.cell(0, "db.block_ids"), "odd\\tname\t0x8004\nodd\\tname\t0x8006");
  auto graphs = parse_blocks_file(table, {}, "cortexm");
  const Symbol& f = graph_of(graphs, "odd\\tname");
  EXPECT_TRUE(has_edge(f, id("odd\\tname", "0x8000"), id("odd\\tname", "0x8006"), EdgeType::INNER));
  EXPECT_TRUE(has_edge(f, id("odd\\tname", "0x8000"), id("odd\\tname", "0x8004"), EdgeType::INNER));
}

TEST(Graph, LonePaddingEntryStillExports) {
  auto graphs = parse_blocks_file(make_table({{"f", "0x10", "0x12", "nop \n", ""}}), {}, "cortexm");
  const Symbol& f = graphs[0].second;
  // With no edge to take a cost from, the export must still work and write the time as NaN.
  EXPECT_TRUE(f.connections.empty());
  EXPECT_NE(f.to_json().find("\"time\": NaN"), std::string::npos);
}

}  // namespace

namespace {

// Runs the body with logging sent to a temporary file and returns what was written. The stream is
// reset afterwards, so calls must not be nested.
std::string captured_log(const std::function<void()>& body) {
  std::FILE* f = std::tmpfile();
  pellam::support::set_log_stream(f);
  body();
  // Flushing has to come before the stream is detached, or buffered lines could miss the file.
  pellam::support::get_logger("brask_service")->flush();
  pellam::support::set_log_stream(nullptr);
  std::rewind(f);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

TEST(Graph, Warnings) {
  std::string log = captured_log([] {
    parse_blocks_file(make_table({{"f", "0x10", "0x12", "nop \n", ""}}), {}, "cortexm");
  });
  EXPECT_NE(log.find("Block \tf\t0x10 links to an unknown target without a branching instruction.\n"
                     "Address: 0x10 -> 0x12.\nFull asm: nop \n."),
            std::string::npos)
      << log;
  // The double blank belongs to the expected text: what the message prints between those blanks is
  // empty here.
  EXPECT_NE(log.find("Function f in  is not linked to exit node."), std::string::npos) << log;

  // A return is linked to the exit node, so the same one-block function must not trigger the
  // warning.
  log = captured_log([] { parse_blocks_file(make_table({{"f", "0x10", "0x12", "bx lr\n", ""}}), {}, "cortexm"); });
  EXPECT_EQ(log.find("not linked"), std::string::npos) << log;
}

}  // namespace
