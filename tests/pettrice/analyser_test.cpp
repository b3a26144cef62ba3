// Detection, discovery and symbol extraction, with the stand-ins of tools/ and small fakes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/process.h"
#include "test_util.h"

using namespace pellam::pettrice;
using namespace pettrice_test;

namespace {

// Ends with CRLF because Fakes appends its rows straight after it. The fixture test also expects
// each per-cubin symbol map to begin with these exact bytes.
const std::string kSymmapHeader = "name,long_name,start_address,size,namespace,container\r\n";

// The steps share the process environment, so their order matters: each call sees what the last
// setenv or unsetenv left. The closing unsetenv keeps the variable from reaching other tests in
// the same process.
TEST(ToolPaths, EnvironmentThenSearchPathThenBareName) {
  ::unsetenv("PETTRICE_TEST_TOOL");
  EXPECT_EQ(resolve_tool_path("PETTRICE_TEST_TOOL", "no-such-tool-xyz"), "no-such-tool-xyz");
  // With the variable unset, the search path decides, so this line needs a machine whose PATH
  // finds sh in /usr/bin first.
  EXPECT_EQ(resolve_tool_path("PETTRICE_TEST_TOOL", "sh"), "/usr/bin/sh");
  ::setenv("PETTRICE_TEST_TOOL", "", 1);
  // A variable that is set but empty still wins over the search path. The empty result is later
  // treated as a missing tool, as MissingToolIsAClearError shows.
  EXPECT_EQ(resolve_tool_path("PETTRICE_TEST_TOOL", "sh"), "");
  ::setenv("PETTRICE_TEST_TOOL", "/nowhere/nvdisasm", 1);
  // The file need not exist: a value from the environment is returned as it stands, and its
  // absence only matters once the tool is needed.
  EXPECT_EQ(resolve_tool_path("PETTRICE_TEST_TOOL", "sh"), "/nowhere/nvdisasm");
  ::unsetenv("PETTRICE_TEST_TOOL");
}

TEST(CubinNames, OnlyPlainFileNames) {
  for (std::string ok : {"kernels.1.sm_80.cubin", "a", ".hidden", "a-b"}) EXPECT_TRUE(is_safe_cubin_name(ok)) << ok;
  // Cubin names come from the dumper's listing and serve both as tool arguments and as parts of
  // output file names. A leading dash would read as an option, while a separator or a dot name
  // would lead out of the working directory.
  for (std::string bad : {"", ".", "..", "../x.cubin", "/etc/passwd", "a/b", "-xelf", "a\\b", "a\nb"})
    EXPECT_FALSE(is_safe_cubin_name(bad)) << bad;
}

TEST(Analyser, ConstructionReadsTheSymbolMap) {
  TempDir dir;
  write_file(dir / "only_header.csv", kSymmapHeader);
  // The test never creates this ELF: construction reads the symbol map but needs only the path of
  // the binary, whose last component becomes elf_file_name.
  CudaAnalyser a("/data/app/host.elf", dir / "only_header.csv", standin_tools());
  EXPECT_EQ(a.elf_file_name, "host.elf");
  EXPECT_TRUE(a.df_symmap->rows.empty());
  write_file(dir / "empty.csv", "");
  // A file with only the header is a valid map without rows, but a file of zero bytes has no
  // header and fails, just like a missing one.
  EXPECT_ANY_THROW(CudaAnalyser("/x", dir / "empty.csv", standin_tools()));
  EXPECT_ANY_THROW(CudaAnalyser("/x", dir / "missing.csv", standin_tools()));
}

TEST(Detection, FixtureIsAFatBinaryWithItsNeededLibraries) {
  // The second half of the pair lists the needed libraries in a fixed order, so the comparison is
  // on the whole vector and not on membership.
  auto [flag, needed] = CudaAnalyser::is_cuda_fatbin(fixture("host.elf"), standin_tools());
  EXPECT_TRUE(flag);
  EXPECT_EQ(needed, (std::vector<std::string>{"libcudart.so.13", "libc.so.6"}));
  std::string plain = std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/aarch64/app.elf";
  EXPECT_FALSE(CudaAnalyser::is_cuda_fatbin(plain, standin_tools()).first);
}

TEST(Detection, ToolFailureOrAbsenceAnswersNo) {
  TempDir dir;
  ToolPaths missing = standin_tools();
  // Detection swallows the missing tool and also leaves the library list empty, although this ELF
  // has needed libraries. analyse() behaves differently and throws ToolNotFound, so the two must
  // not be merged into one check.
  missing.objdump = dir / "no-such-cuobjdump";
  EXPECT_EQ(CudaAnalyser::is_cuda_fatbin(fixture("host.elf"), missing),
            (std::pair<bool, std::vector<std::string>>{false, {}}));
  ToolPaths failing = standin_tools();
  failing.objdump = write_script(dir / "fail", "sys.exit(1)\n");
  EXPECT_FALSE(CudaAnalyser::is_cuda_fatbin(fixture("host.elf"), failing).first);
  // The test accepts anything, but the file has no .nv_fatbin section.
  ToolPaths lenient = standin_tools();
  lenient.objdump = write_script(dir / "ok", "sys.exit(0)\n");
  EXPECT_FALSE(
      CudaAnalyser::is_cuda_fatbin(std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/aarch64/app.elf", lenient).first);
  // The lenient dumper would accept this path too, so the answer must come from failing to read
  // the ELF, and without an exception.
  EXPECT_FALSE(CudaAnalyser::is_cuda_fatbin(dir / "not-there.elf", lenient).first);
}

TEST(Analyse, MissingToolIsAClearError) {
  TempDir dir;
  ToolPaths tools = standin_tools();
  tools.objdump = dir / "cuobjdump";
  CudaAnalyser a(fixture("host.elf"), fixture("host.elf.symmap.csv"), tools);
  try {
    a.analyse();
    FAIL() << "no error";
  } catch (const ToolNotFound& e) {
    // The message has to give both the tool and the environment variable that sets its path, so
    // that a user can act on it.
    EXPECT_NE(std::string(e.what()).find("cuobjdump"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("CUDA_TOOL_OBJDUMP"), std::string::npos);
  }
  tools = standin_tools();
  // An empty path counts as missing. The demangler plays no part in detection, yet analyse() still
  // throws for it instead of returning a result without names.
  tools.filt = "";
  CudaAnalyser b(fixture("host.elf"), fixture("host.elf.symmap.csv"), tools);
  EXPECT_THROW(b.analyse(), ToolNotFound);
}

TEST(Analyse, FixtureWithRelativeElfPath) {
  // The report must repeat the relative paths as the caller gave them, even though the dumper is
  // handed an absolute ELF path for extraction; the fake dumper further down refuses any other.
  Chdir here(fixture(""));
  CudaAnalyser a("host.elf", "host.elf.symmap.csv", standin_tools());
  CudaFatbinAnalyses r = a.analyse();
  ASSERT_TRUE(r.is_fatbin);
  EXPECT_EQ(r.fatbin.path, "host.elf");
  EXPECT_EQ(r.fatbin.name, "host.elf");
  EXPECT_EQ(r.fatbin.symmap, "host.elf.symmap.csv");
  EXPECT_EQ(r.fatbin.dependencies, (std::vector<std::string>{"libcudart.so.13", "libc.so.6"}));
  ASSERT_EQ(r.fatbin.cubins.size(), 1u);
  const CudaCubin& c = r.fatbin.cubins[0];
  EXPECT_EQ(c.name, "kernels.1.sm_80.cubin");
  EXPECT_NE(c.bbcfg.find("subgraph \"cluster__Z5scalePffi\""), std::string::npos);
  // Symbols of other types may stand in the same list, so functions are filtered out first. The
  // indices below therefore count functions only, in the order of the symbol table.
  std::vector<CudaCubinSymbol> functions;
  for (const auto& s : c.symbols)
    if (s.type == "STT_FUNC") functions.push_back(s);
  ASSERT_EQ(functions.size(), 4u);
  // The clones of the device function carry '$' in their names and link to no host symbol.
  EXPECT_EQ(functions[0].mangled_name, "$_Z3addPKfS0_Pfi$_Z6squaref");
  EXPECT_EQ(functions[0].host_symbol, "");
  // Field order is short name, mangled name, demangled name, host symbol, type. For a kernel the
  // host symbol equals the mangled name here, because the host side has a function of the same
  // name.
  EXPECT_EQ(functions[2], (CudaCubinSymbol{"add", "_Z3addPKfS0_Pfi", "add", "_Z3addPKfS0_Pfi", "STT_FUNC"}));
  EXPECT_EQ(functions[3], (CudaCubinSymbol{"scale", "_Z5scalePffi", "scale", "_Z5scalePffi", "STT_FUNC"}));
  EXPECT_EQ(r.fatbin.ptxs, (std::vector<CudaPtx>{{"kernels.1.sm_80.ptx"}}));
}

TEST(Analyse, NotAFatBinaryRunsOnlyTheTest) {
  // The symbol map belongs to a different ELF, which does no harm: the constructor reads it, but a
  // negative detection returns the default-constructed result before any lookup.
  CudaAnalyser a(std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/aarch64/app.elf", fixture("host.elf.symmap.csv"),
                 standin_tools());
  EXPECT_EQ(a.analyse(), CudaFatbinAnalyses{});
}

// A dumper whose listings and symbol table are given; extraction fails for names in FAIL.
std::string fake_objdump(const std::string& path, const std::string& lelf, const std::string& symbols,
                         const std::string& fail = "") {
  // The last three arguments are pasted in as Python source, so callers pass quoted literals, and
  // a double backslash before n in C++ becomes Python's newline escape. The script picks its
  // answer by the first argument. -xelf writes the cubin into the current directory and -symbols
  // fails unless that file exists, so extraction must come first and both must run in the same
  // directory. An unexpected option ends with status 3.
  return write_script(
      path,
      "a = sys.argv[1:]\n"
      "LELF = " +
          lelf + "\nSYMS = " + symbols + "\nFAIL = " + (fail.empty() ? "[]" : fail) +
          "\n"
          "if a[0] == '-all': sys.exit(0)\n"
          "if a[0] == '-lelf': sys.stdout.write(LELF); sys.exit(0)\n"
          "if a[0] == '-lptx': sys.stdout.write('PTX file 1: p.ptx\\n\\nPTX file 2: q.ptx\\n'); sys.exit(0)\n"
          "if a[0] == '-xelf':\n"
          "    if a[1] in FAIL or not a[2].startswith('/'): sys.exit(1)\n"
          "    open(a[1], 'w').write('x'); sys.exit(0)\n"
          "if a[0] == '-symbols':\n"
          "    if not os.path.exists(a[1]): sys.exit(1)\n"
          "    sys.stdout.write(SYMS); sys.exit(0)\n"
          "sys.exit(3)\n");
}

// A complete set of tools and a symbol map in one temporary directory. The ELF itself is never
// written, as the fake dumper does not open it; only the name host.elf counts, because symbol rows
// are matched by their container column. The demangler compares all of its input with its table,
// so a name sent with a trailing newline would fail.
struct Fakes {
  TempDir dir;
  ToolPaths tools;
  std::string symmap;
  Fakes(const std::string& lelf, const std::string& symbols, const std::string& symmap_rows,
        const std::string& fail = "") {
    tools.objdump = fake_objdump(dir / "objdump", lelf, symbols, fail);
    // The graph repeats the third argument, which lets a test see which cubin the disassembler was
    // given.
    tools.disassm = write_script(
        dir / "disasm", "sys.stdout.write('digraph f { subgraph \"c\" { \"' + sys.argv[3] + '\" [label=x]; } }')\n");
    // Demangles "_Z1fv"-style names to their short form; anything else fails.
    tools.filt = write_script(dir / "filt",
                              "n = sys.stdin.read()\n"
                              "d = {'_Z5scale.ffi': 'scale', '_Z1gv': 'g', '$_Z1hv$x': 'h'}\n"
                              "sys.exit(1) if n not in d else print(d[n])\n");
    symmap = dir / "host.elf.symmap.csv";
    write_file(symmap, kSymmapHeader + symmap_rows);
  }
};

TEST(FindCubins, BlankAndUnsafeListingLinesSkipOnlyThemselves) {
  // The listing holds two good names around a blank line, a path that climbs out and a name that
  // looks like an option. b.cubin comes last to show that the loop goes on after a rejected line.
  Fakes f("'ELF file 1: a.cubin\\n\\nELF file 2: ../up.cubin\\nELF file 3: -rf\\nELF file 4: b.cubin\\n'",
          "'symbols:\\n'", "");
  LogCapture log;
  CudaAnalyser a(f.dir / "host.elf", f.symmap, f.tools);
  auto cubins = a.find_cubins();
  ASSERT_EQ(cubins.size(), 2u);
  EXPECT_EQ(cubins[0].name, "a.cubin");
  EXPECT_EQ(cubins[1].name, "b.cubin");
  EXPECT_NE(log.text().find("'../up.cubin' is not a plain file name"), std::string::npos);
  // The PTX listing of the fake also has a blank line between its two entries, which must not
  // become an entry of its own.
  EXPECT_EQ(a.find_ptxs(), (std::vector<CudaPtx>{{"p.ptx"}, {"q.ptx"}}));
}

TEST(FindCubins, OneFailingCubinIsListedEmpty) {
  // Extraction of bad.cubin ends with status 1, while a.cubin runs through all steps with the same
  // symbol table.
  Fakes f("'ELF file 1: a.cubin\\nELF file 2: bad.cubin\\n'", "'symbols:\\nSTT_FUNC STB_GLOBAL _Z1gv\\n'",
          "g,_Z1gv,1,1,,host.elf\r\n", "['bad.cubin']");
  LogCapture log;
  CudaAnalyser a(f.dir / "host.elf", f.symmap, f.tools);
  auto cubins = a.find_cubins();
  ASSERT_EQ(cubins.size(), 2u);
  EXPECT_EQ(cubins[0].symbols, (std::vector<CudaCubinSymbol>{{"g", "_Z1gv", "g", "_Z1gv", "STT_FUNC"}}));
  EXPECT_NE(cubins[0].bbcfg.find("\"a.cubin\""), std::string::npos);
  // The failed cubin keeps its place with a name and nothing else, so the report still shows that
  // it exists. The error is logged and not passed to the caller.
  EXPECT_EQ(cubins[1], (CudaCubin{"bad.cubin", {}, ""}));
  EXPECT_NE(log.text().find("error in find_symbols_inside_cubin "), std::string::npos);
}

TEST(FindCubinSymbols, MangledNamesMatchLiterally) {
  // The indented line does not open the table; only the one at the start of a line does. Rows have
  // three or four fields, so the type is the first field and the name the last. The blank line
  // between rows is skipped, which leaves four symbols.
  Fakes f("''",
          "'header\\n  symbols:\\nsymbols:\\nSTT_FUNC STB_GLOBAL STO_ENTRY _Z5scale.ffi\\n\\n"
          "STT_FUNC STB_LOCAL $_Z1hv$x\\nSTT_OBJECT STB_LOCAL _Z1gv\\nSTT_FUNC STB_GLOBAL _Z1gv\\n'",
          // '.' in the device name must not match 'X'; '$' must match itself.
          "scale,_Z5scaleXffi,1,1,,host.elf\r\n"
          "h,pre$_Z1hv$x,1,1,,host.elf\r\n"
          "g,_Z1gv,1,1,,other.so\r\n"
          "g,first_Z1gv,1,1,,host.elf\r\n"
          "g,second_Z1gv,1,1,,host.elf\r\n");
  CudaAnalyser a(f.dir / "host.elf", f.symmap, f.tools);
  auto [graph, symbols] = a.find_cubin_symbols("k.cubin");
  ASSERT_EQ(symbols.size(), 4u);
  EXPECT_EQ(symbols[0], (CudaCubinSymbol{"scale", "_Z5scale.ffi", "scale", "", "STT_FUNC"}));
  // The device name need not begin the host name: $_Z1hv$x is found behind the prefix "pre".
  EXPECT_EQ(symbols[1].host_symbol, "pre$_Z1hv$x");
  // The row whose long name equals _Z1gv is passed over because its container is other.so and not
  // host.elf. Of the two rows left, the first in file order wins, giving first_Z1gv.
  EXPECT_EQ(symbols[2], (CudaCubinSymbol{"g", "_Z1gv", "g", "first_Z1gv", "STT_OBJECT"}));
  EXPECT_EQ(symbols[3].type, "STT_FUNC");
}

TEST(FindCubinSymbols, NoSymbolsLineAndUnsafeName) {
  // The only heading is indented, so the table never starts and its row is not read. The graph
  // comes from the disassembler and does not depend on the symbols.
  Fakes f("''", "'  symbols:\\nSTT_FUNC STB_GLOBAL _Z1gv\\n'", "");
  CudaAnalyser a(f.dir / "host.elf", f.symmap, f.tools);
  auto [graph, symbols] = a.find_cubin_symbols("k.cubin");
  EXPECT_FALSE(graph.empty());
  EXPECT_TRUE(symbols.empty());
  // As an argument this name would be taken for an option of the dumper. It gives an empty pair,
  // without the graph that the fake disassembler prints for an accepted name.
  auto unsafe = a.find_cubin_symbols("-symbols");
  EXPECT_EQ(unsafe.first, "");
  EXPECT_TRUE(unsafe.second.empty());
}

TEST(FatbinFile, FixtureGivesReportAndPerCubinFiles) {
  TempDir dir;
  write_file(dir / "host.elf.symmap.csv", read_file(fixture("host.elf.symmap.csv")));
  write_file(dir / "host.elf.callgraph.dot", "digraph {\n}");
  LogCapture log;
  // The callback returns the runtime library and its launch entry. They reappear as the last row
  // of the per-cubin symbol map, with the entry as name and the library as container.
  generate_fatbin_file(
      fixture("host.elf"), dir / "host.elf.fatbin.json", dir / "host.elf.symmap.csv", dir / "host.elf.callgraph.dot",
      [] {
        return std::pair<std::string, std::string>{"libcudart.so.13", "__cudaLaunchKernel"};
      },
      pellam::pettrice::logger(), standin_tools());
  EXPECT_NE(read_file(dir / "host.elf.fatbin.json").find("\"host_symbol\": \"_Z5scalePffi\""), std::string::npos);
  // The per-cubin files of the fixture, as committed under expected/.
  for (std::string suffix : {".symmap.csv", ".callgraph.dot", ".blocks.csv"}) {
    std::string name = "kernels.1.sm_80.cubin" + suffix;
    EXPECT_EQ(read_file(dir / name), read_file(fixture("expected/" + name))) << name;
  }
  // The cubin has four functions but only two kernel rows: the clones have no host symbol and are
  // left out. Long names carry the cubin name and a colon as prefix.
  EXPECT_EQ(read_file(fixture("expected/kernels.1.sm_80.cubin.symmap.csv")),
            kSymmapHeader +
                "add,kernels.1.sm_80.cubin:_Z3addPKfS0_Pfi,0,0,,kernels.1.sm_80.cubin\r\n"
                "scale,kernels.1.sm_80.cubin:_Z5scalePffi,0,0,,kernels.1.sm_80.cubin\r\n"
                "__cudaLaunchKernel,__cudaLaunchKernel,0,0,,libcudart.so.13\r\n");
  std::string blocks = read_file(dir / "kernels.1.sm_80.cubin.blocks.csv");
  // Searching with the preceding CRLF makes sure that the kernel starts a row and is not just
  // mentioned in the successor column of another.
  EXPECT_NE(blocks.find("\r\nkernels.1.sm_80.cubin:_Z5scalePffi,"), std::string::npos);
  EXPECT_EQ(blocks.find("squaref"), std::string::npos);
  std::string text = log.text();
  EXPECT_NE(text.find("gpu_runtime_lib: libcudart.so.13"), std::string::npos);
}

TEST(FatbinFile, MissingInputsAndAFailingCubin) {
  TempDir dir;
  LogCapture log;
  // A missing symbol map is logged and ends the call without an exception or a report. The null
  // callback is allowed and means that no runtime library is known.
  generate_fatbin_file(fixture("host.elf"), dir / "r.json", dir / "none.csv", dir / "cg.dot", nullptr,
                       pellam::pettrice::logger(), standin_tools());
  EXPECT_NE(log.text().find("failed to generate fatbin file because of missing symmap file"), std::string::npos);
  EXPECT_FALSE(file_exists(dir / "r.json"));

  // Cubin bad.cubin gets a graph without label, so its blocks fail; a.cubin is complete.
  Fakes f("'ELF file 1: a.cubin\\nELF file 2: bad.cubin\\n'", "'symbols:\\nSTT_FUNC STB_GLOBAL _Z1gv\\n'",
          "g,_Z1gv,1,1,,host.elf\r\n");
  // The backslashes pass through two languages: four in C++ become two in the Python source and
  // one in the output, so the label reads \l as DOT expects. For a.cubin that gives one block with
  // the single instruction X.
  f.tools.disassm =
      write_script(f.dir / "disasm2",
                   "l = '' if sys.argv[3] == 'bad.cubin' else ' [label=\"{_Z1gv:\\\\l0000:  X ;\\\\l}\"]'\n"
                   "sys.stdout.write('digraph { subgraph s { _Z1gv' + l + '; } }')\n");
  write_file(f.dir / "cg.dot", "digraph {\n}");
  // The ELF is the fixture, but its file name is host.elf as well, so the row for _Z1gv still
  // matches and g counts as a kernel.
  generate_fatbin_file(fixture("host.elf"), f.dir / "r.json", f.symmap, f.dir / "cg.dot", nullptr,
                       pellam::pettrice::logger(), f.tools);
  EXPECT_TRUE(file_exists(f.dir / "r.json"));
  EXPECT_EQ(read_file(f.dir / "a.cubin.blocks.csv"),
            "s1.name,s1.long_name,r.from_addr,r.to_addr,r.asm,db.block_ids,r.src_location\r\n"
            "a.cubin:_Z1gv,a.cubin:_Z1gv,0x00000000,0x00000000,X,,a.cubin\r\n");
  // The symbol map of bad.cubin stays although its blocks fail: one failing output removes neither
  // the others nor the report.
  EXPECT_TRUE(file_exists(f.dir / "bad.cubin.symmap.csv"));
  EXPECT_FALSE(file_exists(f.dir / "bad.cubin.blocks.csv"));
  EXPECT_NE(log.text().find("has no label"), std::string::npos);
}

}  // namespace

namespace {

// The dumper stand-in reads the fat-binary container defensively: a damaged one is a clean
// failure (status 1 and a message), never a crash, and the ELF is then no fat binary.
struct Damage {
  // Only printed when a check fails, to tell the cases apart.
  const char* what;
  size_t offset;  // inside the .nv_fatbin section
  // Written over the same number of bytes, so the file keeps its length and no other offset moves.
  std::string bytes;
};

class DamagedFatbin : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedFatbin, StandinFailsCleanly) {
  TempDir dir;
  std::string elf = read_file(fixture("host.elf"));
  auto reader = pellam::support::ElfReader::from_memory(elf, "host.elf");
  const auto* section = reader->section(".nv_fatbin");
  ASSERT_NE(section, nullptr);
  // The section offset counts from the start of the file, so the sum is an index into the whole
  // ELF text. The assertion above must stop the test first, as a null section would be
  // dereferenced here.
  elf.replace(section->offset + GetParam().offset, GetParam().bytes.size(), GetParam().bytes);
  write_file(dir / "damaged.elf", elf);
  ToolPaths tools = standin_tools();
  for (const char* option : {"-all", "-lelf", "-lptx"}) {
    auto r = pellam::support::run_process({tools.objdump, option, dir / "damaged.elf"});
    EXPECT_EQ(r.exit_code, 1) << GetParam().what << " " << option;
    // rfind limited to position 0 is a prefix test: the result is 0 only if the message starts
    // with this text.
    EXPECT_EQ(r.err.rfind("cuobjdump fatal", 0), 0u) << r.err;
  }
  // The section itself is still there, so the negative answer comes from the dumper's exit status
  // and not from the section lookup.
  EXPECT_FALSE(CudaAnalyser::is_cuda_fatbin(dir / "damaged.elf", tools).first);
}

// The explicit lengths matter: built from the literal alone, a string would end at its first zero
// byte and overwrite fewer bytes than intended.
INSTANTIATE_TEST_SUITE_P(
    Container, DamagedFatbin,
    ::testing::Values(Damage{"magic", 0, std::string("\x01\x02\x03\x04", 4)},
                      Damage{"container size", 8, std::string("\xff\xff\xff\x7f\x00\x00\x00\x00", 8)},
                      Damage{"entry header size", 16 + 4, std::string("\x08\x00\x00\x00", 4)},
                      Damage{"entry payload size", 16 + 8, std::string("\x00\x00\x00\x10\x00\x00\x00\x00", 8)}));

TEST(Tools, RelativeToolPathsWorkFromTheTemporaryDirectory) {
  Chdir here(std::string(PELLAM_SOURCE_DIR));
  // The braces fill the members in declaration order: demangler, dumper, disassembler. Swapping
  // two would still compile. The paths are relative to the source directory, so they must be
  // resolved before a tool is run from another directory.
  ToolPaths tools{"tools/cufilt-standin", "tools/cuobjdump-standin", "tools/nvdisasm-standin"};
  CudaAnalyser a("tests/fixtures/cuda/host.elf", "tests/fixtures/cuda/host.elf.symmap.csv", tools);
  auto cubins = a.find_cubins();
  ASSERT_EQ(cubins.size(), 1u);
  // find_cubins lists a failed cubin with empty fields instead of throwing, so the count alone
  // would not show that the tools ran.
  EXPECT_FALSE(cubins[0].bbcfg.empty());
  EXPECT_FALSE(cubins[0].symbols.empty());
}

}  // namespace
