/*
 * Checks slice_to_callgraph, which reads a slice CSV, fills empty dst cells from the branch
 * targets in the asm text, and writes an ".updated" copy and a ".dot" graph beside the input.
 * Symbols come from a file passed in or, when none is passed, from a map written out of the
 * context's own model. The tests compare both outputs with golden files or literal text, and check
 * the errors for unusable input.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "pellam/service/vorrel/vorrel/core/errors.h"
#include "pellam/service/vorrel/vorrel/output/writers.h"
#include "writer_model.h"

using namespace pellam::vorrel;
using namespace writer_model;
namespace fs = std::filesystem;

namespace {

const std::string GOLDEN = std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/golden/";

// Targets are resolved by the name and offset in angle brackets. <foo+0x10> is 4096 + 16 = 4112,
// where bar starts, so dst becomes bar. <dup+4> is 8196, where both x1 and x2 start, so dst stays
// empty, as it does for the unknown <nowhere>.
const char* SLICE =
    "c0,c1,c2,c3,asm,src,dst\r\n"
    "0,0,0,0,\"mov r0, r1\nbl 8000 <init>\",main,\r\n"
    "0,0,0,0,b.w 8010 <foo+0x10>,main,\r\n"
    "0,0,0,0,b 8020 <foo+0x20>,foo,\r\n"
    "0,0,0,0,b 8021 <foo+21>,main,\r\n"
    "0,0,0,0,bl 9000 <dup+4>,main,\r\n"
    "0,0,0,0,\"ldr r0, #0x8004\",main,keep\r\n"
    "0,0,0,0,nop,,orphan\r\n"
    "0,0,0,0,b <loop>,init,\r\n"
    "0,0,0,0,b <nowhere>,init,\r\n"
    "0,0,0,0,bl <main>,\"q\"\"x\",\r\n"
    "0,0,0,0,\"bl <init>\n\",main,\r\n";

// The addr column is decimal, while the offsets in the slice may be hexadecimal.
const char* SYMBOLS =
    "name,unused,demangled,addr,size\r\n"
    "init,,init,4000,8\r\n"
    "foo,,foo(int),4096,32\r\n"
    "bar,,bar,4112,4\r\n"
    "dup,,dup,8192,8\r\n"
    "x1,,x1,8196,2\r\n"
    "x2,,x2,8196,2\r\n"
    "loop,,loop,5000,4\r\n"
    "main,,main,6000,10\r\n"
    ",,ignored,1,1\r\n";

// Hands the exception back so that a test can check both its code and its message. Exceptions of
// other types pass through.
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

// With PELLAM_UPDATE_GOLDEN set, to whatever value, the golden file is overwritten and nothing is
// compared.
void expect_golden(const std::string& produced_path, const std::string& golden_name) {
  std::string produced = read_file(produced_path);
  if (std::getenv("PELLAM_UPDATE_GOLDEN")) {
    std::ofstream(GOLDEN + golden_name, std::ios::binary) << produced;
    return;
  }
  EXPECT_EQ(produced, read_file(GOLDEN + golden_name)) << golden_name;
}

}  // namespace

TEST(SliceToCallgraph, FillsTargetsAndWritesTheGraph) {
  std::string dir = temp_dir("slice");
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // read. Binary mode keeps the \r\n line ends as written.
  std::ofstream(dir + "/slice.csv", std::ios::binary) << SLICE;
  std::ofstream(dir + "/symbols.csv", std::ios::binary) << SYMBOLS;
  WriterContext ctx;
  slice_to_callgraph(ctx, dir + "/slice.csv", dir + "/symbols.csv");
  expect_golden(dir + "/slice.csv.updated", "slice.csv.updated");
  expect_golden(dir + "/slice.dot", "slice.dot");
  EXPECT_FALSE(fs::exists(dir + "/slice.sym"));  // a given symbol file is only read
  // These checks read the output directly, so they still apply while the golden files are being
  // rewritten.
  std::string updated = read_file(dir + "/slice.csv.updated");
  EXPECT_NE(updated.find("bl 8000 <init>\",main,init\r\n"), std::string::npos);
  EXPECT_NE(updated.find("<foo+0x10>,main,bar\r\n"), std::string::npos);
  EXPECT_NE(updated.find("<dup+4>,main,\r\n"), std::string::npos);
  EXPECT_NE(updated.find("<nowhere>,init,\r\n"), std::string::npos);
  // Needs the Graphviz dot program on the path; exit status 0 means that it could parse the graph.
  EXPECT_EQ(std::system(("dot -Tcanon " + dir + "/slice.dot >/dev/null 2>&1").c_str()), 0);
  fs::remove_all(dir);
}

TEST(SliceToCallgraph, HeaderOnlyAndBadInput) {
  std::string dir = temp_dir("slice-bad");
  WriterContext ctx;
  std::ofstream(dir + "/h.csv", std::ios::binary) << "a,b,c,d,e,f,g\r\n";
  std::ofstream(dir + "/symbols.csv", std::ios::binary) << SYMBOLS;
  slice_to_callgraph(ctx, dir + "/h.csv", dir + "/symbols.csv");
  EXPECT_EQ(read_file(dir + "/h.csv.updated"), "a,b,c,d,e,f,g\r\n");
  EXPECT_EQ(read_file(dir + "/h.dot"), "digraph {\n}");

  // A directory, a missing file and an empty path must all give the same error.
  for (const std::string& path : {dir, dir + "/missing.csv", std::string()}) {
    auto e = catch_vorrel([&] { slice_to_callgraph(ctx, path, dir + "/symbols.csv"); });
    EXPECT_EQ(e.error_code(), VorrelError::BAD_INPUT_ERROR);
    EXPECT_EQ(e.message(), "invalid slice data filepath");
  }
  std::ofstream(dir + "/short.csv", std::ios::binary) << "a,b,c,d,e,f,g\r\n1,2,3\r\n";
  auto e = catch_vorrel([&] { slice_to_callgraph(ctx, dir + "/short.csv", dir + "/symbols.csv"); });
  EXPECT_EQ(e.error_code(), VorrelError::BAD_INPUT_ERROR);
  EXPECT_EQ(e.message(), "invalid slice data in " + dir + "/short.csv line 2: expected at least 7 cells, found 3");
  fs::remove_all(dir);
}

TEST(SliceToCallgraph, OwnSymbolMapIsReadByColumnNames) {
  std::string dir = temp_dir("slice-own");
  WriterContext ctx;
  ctx.elf_base_name = "app.elf";
  ctx.compress_out_csv = true;  // the conversion's own map stays readable
  // target covers 0x1000 to 0x1007 and next starts inside it at 0x1004. <target+4> is 0x1004, and
  // the symbol that starts exactly there wins over the one that contains it.
  auto f = function(symbol("target", 0x1000, 8));
  auto g = function(symbol("next", 0x1004, 4));
  ctx.elf_data = std::make_shared<CustomElfData>();
  ctx.elf_data->functions = {f, g};
  std::ofstream(dir + "/s.csv", std::ios::binary) << "a,b,c,d,e,f,g\r\n0,0,0,0,b <target+4>,caller,\r\n";
  // Without a symbol file argument the map is built from ctx.elf_data and left on disk as s.sym,
  // unlike in the first test, where no such file may appear.
  slice_to_callgraph(ctx, dir + "/s.csv");
  EXPECT_TRUE(fs::exists(dir + "/s.sym"));
  EXPECT_EQ(read_file(dir + "/s.csv.updated"), "a,b,c,d,e,f,g\r\n0,0,0,0,b <target+4>,caller,next\r\n");
  EXPECT_EQ(read_file(dir + "/s.dot"), "digraph {\n\"caller\";\n\"next\";\n\"caller\" -> \"next\";\n}");
  fs::remove_all(dir);
}
