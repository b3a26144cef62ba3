// The report and the per-cubin files.
#include <gtest/gtest.h>

#include "test_util.h"

using namespace pellam::pettrice;
using namespace pettrice_test;

namespace {

// The short name stays empty on purpose of the callers: the files tested here take their names
// from the demangled name.
CudaCubinSymbol sym(std::string mangled, std::string demangled, std::string host, std::string type = "STT_FUNC") {
  return CudaCubinSymbol{"", std::move(mangled), std::move(demangled), std::move(host), std::move(type)};
}

TEST(CubinSymmapCallgraph, OneDeviceFunctionWithLaunchEntry) {
  TempDir dir;
  // Only f qualifies: o has a host symbol but is an object, and n is a function without a host
  // symbol.
  CudaCubin cubin{"k.cubin", {sym("f", "g", "host_f"), sym("o", "o", "host_o", "STT_OBJECT"), sym("n", "n", "")}, ""};
  CudaAnalyser::generate_cubin_symmap(cubin, dir.path, "L", "E");
  CudaAnalyser::generate_cubin_callgraph(cubin, dir.path, "L", "E");
  EXPECT_EQ(read_file(dir / "k.cubin.symmap.csv"),
            "name,long_name,start_address,size,namespace,container\r\n"
            "g,k.cubin:f,0,0,,k.cubin\r\n"
            "E,E,0,0,,L\r\n");
  // The launch entry gets an edge to each listed function, which joins the device functions to the
  // host's call graph.
  EXPECT_EQ(read_file(dir / "k.cubin.callgraph.dot"), "digraph {\n\"k.cubin:f\";\n\"E\";\n\"E\" -> \"k.cubin:f\";\n}");
}

TEST(CubinSymmapCallgraph, NoEntryWithoutRuntimeLibraryAndQuotedNames) {
  TempDir dir;
  // The demangled name loses its namespace and parameter list, so "ns::a,b(int)" becomes "a,b",
  // quoted in the CSV because of its comma. Both symbols share the mangled name f, and both are
  // written: duplicates are not merged.
  CudaCubin cubin{"k.cubin", {sym("f", "ns::a,b(int)", "h"), sym("f", "x", "h")}, ""};
  // The empty library name alone suppresses the row and the node, even though an entry name is
  // given.
  CudaAnalyser::generate_cubin_symmap(cubin, dir.path, "", "E");
  CudaAnalyser::generate_cubin_callgraph(cubin, dir.path, "", "E");
  EXPECT_EQ(read_file(dir / "k.cubin.symmap.csv"),
            "name,long_name,start_address,size,namespace,container\r\n"
            "\"a,b\",k.cubin:f,0,0,,k.cubin\r\nx,k.cubin:f,0,0,,k.cubin\r\n");
  EXPECT_EQ(read_file(dir / "k.cubin.callgraph.dot"), "digraph {\n\"k.cubin:f\";\n\"k.cubin:f\";\n}");
}

TEST(CubinSymmapCallgraph, QuotesInNamesStayInsideTheirDotIds) {
  TempDir dir;
  CudaCubin cubin{"k.cubin", {sym("a\"b", "x", "h")}, ""};
  // The entry name ends in a backslash. Left as it is, it would escape the closing quote of its
  // DOT id and swallow the text behind it, so it is doubled.
  CudaAnalyser::generate_cubin_callgraph(cubin, dir.path, "L", "E\\");
  EXPECT_EQ(read_file(dir / "k.cubin.callgraph.dot"),
            "digraph {\n\"k.cubin:a\\\"b\";\n\"E\\\\\";\n\"E\\\\\" -> \"k.cubin:a\\\"b\";\n}");
}

TEST(CubinFiles, UnsafeCubinNameWritesNothing) {
  TempDir dir;
  for (std::string name : {"../escape.cubin", "-rf.cubin", "", ".."}) {
    CudaCubin cubin{name, {sym("f", "g", "h")}, "digraph {}"};
    // The output directory is a subdirectory here, so "../escape.cubin" would land in dir itself,
    // where the check after the loop looks for it.
    EXPECT_THROW(CudaAnalyser::generate_cubin_symmap(cubin, dir / "sub", "", ""), std::invalid_argument) << name;
    EXPECT_THROW(CudaAnalyser::generate_cubin_data(cubin, dir.path, dir.path, dir / "b.csv", "", ""),
                 std::invalid_argument);
  }
  EXPECT_FALSE(file_exists(dir / "escape.cubin.symmap.csv"));
  // The path of the blocks file is given separately and harmless in itself, but the bad cubin name
  // must stop that output as well.
  EXPECT_FALSE(file_exists(dir / "b.csv"));
}

// Two kernels; k1's blocks hold 3, 0 and 2 instructions; k1's last block jumps into k2.
const char* kTwoKernels = R"(digraph f {
  subgraph "cluster_k1" {
    "k1" [label="{k1:\l0000:  A ;\l0010:  B ;\l0020:  C ;\l}"];
    "k1.L_1" [label="{.L_1:\l}"];
    "k1.L_2" [label="{.L_2:\l0000:  D ;\l0010:  E ;\l}"];
    "k1" -> "k1.L_1";
    "k1" -> "k1.L_2";
    "k1.L_2" -> "k2";
    "k1.L_9" -> "k1";
  }
  subgraph "cluster_k2" {
    "k2" [label="{k2:\l0000:  EXIT ;\l}"];
    subgraph inner { "k2.L_5" [label="{0000:  NOP ;\l}"]; }
  }
  subgraph "cluster_skip" { "other" [label="{0000:  NOP ;\l}"]; }
})";

TEST(CubinBlocks, PseudoAddressesRowsAndSuccessors) {
  TempDir dir;
  LogCapture log;
  // other has a block but no host symbol, so its subgraph gives no rows.
  CudaCubin cubin{"c.cubin", {sym("k1", "k1", "h1"), sym("k2", "k2", "h2"), sym("other", "o", "")}, kTwoKernels};
  CudaAnalyser::generate_cubin_blocks(cubin, dir / "c.blocks.csv");
  // Addresses are made up from block sizes at 32 per instruction, and an empty block counts as
  // one. For k1 the blocks start at 0, then 3 * 32 = 0x60, then 0x60 + 32 = 0x80; k2 starts again
  // at 0. Successors are written as name, tab, address and newline. The block in the nested
  // subgraph of k2 gets no row.
  EXPECT_EQ(read_file(dir / "c.blocks.csv"),
            "s1.name,s1.long_name,r.from_addr,r.to_addr,r.asm,db.block_ids,r.src_location\r\n"
            "c.cubin:k1,c.cubin:k1,0x00000000,0x00000000,\"A\nB\nC\",\"c.cubin:k1\t0x00000060\nc.cubin:"
            "k1\t0x00000080\n\",c.cubin\r\n"
            "c.cubin:k1,c.cubin:k1,0x00000060,0x00000060,,,c.cubin\r\n"
            // The successor k2 belongs to kernel k2 and is named by it.
            "c.cubin:k1,c.cubin:k1,0x00000080,0x00000080,\"D\nE\",\"c.cubin:k2\t0x00000000\n\",c.cubin\r\n"
            "c.cubin:k2,c.cubin:k2,0x00000000,0x00000000,EXIT,,c.cubin\r\n");
  // An edge whose source is unknown is logged and dropped, and the file is still written. An
  // unknown target is an error, as the next test shows.
  EXPECT_NE(log.text().find("found edge on non existing node L_9"), std::string::npos);
}

TEST(CubinBlocks, UnknownSuccessorLeavesNoFile) {
  TempDir dir;
  CudaCubin cubin{"c.cubin",
                  {sym("k1", "k1", "h")},
                  R"(digraph { subgraph s { "k1" [label="{0000:  A ;\l}"]; "k1" -> "nowhere"; } })"};
  // The successor's address cannot be looked up, so the call throws. No partial file may remain,
  // since a reader could take it for a complete one.
  EXPECT_THROW(CudaAnalyser::generate_cubin_blocks(cubin, dir / "c.blocks.csv"), std::out_of_range);
  EXPECT_FALSE(file_exists(dir / "c.blocks.csv"));
}

TEST(CubinBlocks, FailuresBeforeAnyRowLeaveNoFile) {
  TempDir dir;
  CudaCubin empty{"c.cubin", {sym("k1", "k1", "h")}, ""};
  EXPECT_THROW(CudaAnalyser::generate_cubin_blocks(empty, dir / "a.csv"), NoGraphsFound);
  // The node is found but has no label to take instructions from; the graph itself parses without
  // error.
  CudaCubin no_label{"c.cubin", {sym("k1", "k1", "h")}, R"(digraph { subgraph s { k1; } })"};
  EXPECT_THROW(CudaAnalyser::generate_cubin_blocks(no_label, dir / "b.csv"), std::exception);
  EXPECT_FALSE(file_exists(dir / "a.csv"));
  EXPECT_FALSE(file_exists(dir / "b.csv"));
}

TEST(CubinBlocks, HashAddress) {
  // These are the first eight hex digits of the SHA-256 digest of the text, so the result is the
  // same on every run and platform.
  EXPECT_EQ(CudaAnalyser::generate_32bit_hex_address("abc"), "ba7816bf");
  EXPECT_EQ(CudaAnalyser::generate_32bit_hex_address(""), "e3b0c442");
}

TEST(FatbinReport, LayoutAndEscapes) {
  CudaFatbin fb;
  fb.path = "/d/host.elf";
  fb.name = "host.elf";
  fb.symmap = "/d/host.elf.symmap.csv";
  fb.dependencies = {"libcudart.so.13", "libcudart.so.13"};
  fb.cubins = {CudaCubin{"a.cubin", {CudaCubinSymbol{"f\xc3\xa9", "m", "d", "", "STT_FUNC"}}, "ignored"},
               CudaCubin{"a.cubin", {}, ""}};
  // The text is compared byte for byte: key order, four-space indent, empty lists as [] on one
  // line and no newline at the end. Repeated dependencies and cubins of the same name are all
  // kept.
  EXPECT_EQ(fatbin_report_text(fb),
            "{\n"
            "    \"path\": \"/d/host.elf\",\n"
            "    \"name\": \"host.elf\",\n"
            "    \"symmap\": \"/d/host.elf.symmap.csv\",\n"
            "    \"dependencies\": [\n"
            "        \"libcudart.so.13\",\n"
            "        \"libcudart.so.13\"\n"
            "    ],\n"
            "    \"cubins\": [\n"
            "        {\n"
            "            \"name\": \"a.cubin\",\n"
            "            \"symbols\": [\n"
            "                {\n"
            "                    \"short_name\": \"f\\u00e9\",\n"
            "                    \"mangled_name\": \"m\",\n"
            "                    \"demangled_name\": \"d\",\n"
            "                    \"host_symbol\": \"\",\n"
            "                    \"type\": \"STT_FUNC\"\n"
            "                }\n"
            "            ]\n"
            "        },\n"
            "        {\n"
            "            \"name\": \"a.cubin\",\n"
            "            \"symbols\": []\n"
            "        }\n"
            "    ],\n"
            "    \"ptxs\": []\n"
            "}");
}

}  // namespace
