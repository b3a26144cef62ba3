// The pettrice program: options, checks, exit status and the report file.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <tuple>

#include "pellam/service/vorrel/support/process.h"
#include "test_util.h"

using namespace pettrice_test;
using pellam::support::ProcessOptions;
using pellam::support::run_process;

namespace {

// The module's own tool paths (resolved on first use) name the stand-ins in this test program.
const bool kStandinsInEnvironment = [] {
  // Set in this test process itself, for the tests that call the module directly; child processes
  // get the same three variables from pettrice() below.
  std::string tools = std::string(PELLAM_SOURCE_DIR) + "/tools/";
  ::setenv("CUDA_TOOL_OBJDUMP", (tools + "cuobjdump-standin").c_str(), 1);
  ::setenv("CUDA_TOOL_DISASSM", (tools + "nvdisasm-standin").c_str(), 1);
  ::setenv("CUDA_TOOL_FILT", (tools + "cufilt-standin").c_str(), 1);
  // The value carries no information; IdentifyFatbins asserts it, which ties that test to this
  // initializer.
  return true;
}();

pellam::support::ProcessResult pettrice(std::vector<std::string> args, const std::string& cwd = "") {
  std::string tools = std::string(PELLAM_SOURCE_DIR) + "/tools/";
  args.insert(args.begin(), std::string(PELLAM_BUILD_DIR) + "/bin/pettrice");
  ProcessOptions o;
  o.cwd = cwd;
  o.env = {{"CUDA_TOOL_OBJDUMP", tools + "cuobjdump-standin"},
           {"CUDA_TOOL_DISASSM", tools + "nvdisasm-standin"},
           {"CUDA_TOOL_FILT", tools + "cufilt-standin"}};
  return run_process(args, o);
}

TEST(Program, UsageErrorsExitWithTwo) {
  auto r = pettrice({});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("usage: pettrice"), std::string::npos);
  EXPECT_NE(r.err.find("the following arguments are required: --input, --output, --symmap"), std::string::npos);
  // The required options are all present, so the 2 comes from the log level. A run that got past
  // its options and failed on the input would end with 1.
  EXPECT_EQ(pettrice({"--input", "a", "--output", "b", "--symmap", "c", "-l", "verbose"}).exit_code, 2);
  EXPECT_EQ(pettrice({"--help"}).exit_code, 0);
}

TEST(Program, RelativePathsGiveTheReport) {
  TempDir dir;
  write_file(dir / "host.elf", read_file(fixture("host.elf")));
  write_file(dir / "host.elf.symmap.csv", read_file(fixture("host.elf.symmap.csv")));
  // Neither out nor out/deeper exists yet, so the program has to create both levels.
  auto r = pettrice({"--input", "host.elf", "--output", "out/deeper", "--symmap", "host.elf.symmap.csv", "-l", "debug"},
                    dir.path);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string report = read_file(dir / "out/deeper/host.elf.fatbin.json");
  // rfind with position 0 can match only at the very start, so a result of 0 means the report
  // begins with this text. The relative arguments must appear in it as absolute paths under the
  // working directory.
  EXPECT_EQ(report.rfind("{\n    \"path\": \"" + dir.path +
                             "/host.elf\",\n    \"name\": \"host.elf\",\n"
                             "    \"symmap\": \"" +
                             dir.path + "/host.elf.symmap.csv\",\n",
                         0),
            0u);
  // The closing brace is part of the searched text, so ptxs must be the last key and hold exactly
  // one name.
  EXPECT_NE(report.find("\"ptxs\": [\n        \"kernels.1.sm_80.ptx\"\n    ]\n}"), std::string::npos);
  EXPECT_NE(r.err.find(" | I | main | "), std::string::npos);
  EXPECT_NE(r.err.find("pettrice done in "), std::string::npos);
}

// Each input's own reason, said before any CUDA tool is looked for: an --input that is no ELF
// or is cut short once reported a missing tool, or, with the tools there, ended with 0 and
// "is not a fatbin"; a missing path and a directory were both "invalid input path".
TEST(Program, FailedRunsExitWithOne) {
  TempDir dir;
  write_file(dir / "s.csv", "name,long_name,start_address,size,namespace,container\r\n");
  write_file(dir / "text.elf", "not an ELF");
  // The first 1024 bytes keep the ELF magic, so this file gets past the check that text.elf fails
  // and is refused for its section headers instead.
  write_file(dir / "cut.elf", read_file(fixture("host.elf")).substr(0, 1024));
  ProcessOptions tools;
  // No such tool exists. If the program looked for tools before reading its inputs, the error
  // would name cuobjdump, which the last check in the loop rules out.
  tools.env = {{"CUDA_TOOL_OBJDUMP", dir / "no-cuobjdump"}};
  const std::string host = fixture("host.elf");
  for (const auto& [input, symmap, record] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {dir.path, dir / "s.csv", "[Errno 21] Is a directory: '" + dir.path + "'"},
           {dir / "none.elf", dir / "s.csv", "[Errno 2] No such file or directory: '" + dir / "none.elf" + "'"},
           {dir / "text.elf", dir / "s.csv", dir / "text.elf: not an ELF file"},
           {dir / "cut.elf", dir / "s.csv", dir / "cut.elf: section header table lies outside the file"},
           {host, dir / "none.csv", "[Errno 2] No such file or directory: '" + dir / "none.csv" + "'"}}) {
    std::vector<std::string> argv{
        std::string(PELLAM_BUILD_DIR) + "/bin/pettrice", "--input", input, "--output", dir / "o", "--symmap", symmap};
    auto r = run_process(argv, tools);
    EXPECT_EQ(r.exit_code, 1) << input;
    EXPECT_NE(r.err.find("| E | main | "), std::string::npos) << r.err;
    // The separator before and the newline after make this the whole message, not a part of a
    // longer one.
    EXPECT_NE(r.err.find(" | " + record + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("cuobjdump"), std::string::npos) << r.err;
  }
  // The output path is now a regular file, so it cannot serve as a directory. Input, symmap and
  // tools are all usable here, which leaves the output as the reason for the 1.
  write_file(dir / "file", "");
  auto r = pettrice({"--input", fixture("host.elf"), "--output", dir / "file", "--symmap", dir / "s.csv"});
  EXPECT_EQ(r.exit_code, 1);
}

TEST(Program, MissingToolFailsNamingItsVariable) {
  TempDir dir;
  std::vector<std::string> args{std::string(PELLAM_BUILD_DIR) + "/bin/pettrice",
                                "--input",
                                fixture("host.elf"),
                                "--output",
                                dir / "o",
                                "--symmap",
                                fixture("host.elf.symmap.csv")};
  ProcessOptions o;
  // Input and symmap are good fixtures, so the missing tool is the only thing that can fail this
  // run.
  o.env = {{"CUDA_TOOL_OBJDUMP", dir / "no-cuobjdump"}};
  auto r = run_process(args, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("CUDA tool cuobjdump not found"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("set CUDA_TOOL_OBJDUMP"), std::string::npos);
  EXPECT_FALSE(file_exists(dir / "o/host.elf.fatbin.json"));
}

TEST(Program, NotAFatBinaryWarnsAndWritesNothing) {
  TempDir dir;
  write_file(dir / "s.csv", "name,long_name,start_address,size,namespace,container\r\n");
  std::string plain = std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/aarch64/app.elf";
  auto r = pettrice({"--input", plain, "--output", dir / "o", "--symmap", dir / "s.csv"});
  // An ELF without GPU code is a warning, not a failure: the status stays 0, unlike for a file
  // that is no ELF.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("| W | run_cuda_analyser | "), std::string::npos);
  EXPECT_NE(r.err.find("file " + plain + " is not a fatbin."), std::string::npos);
  // The output directory is made even when no report goes into it.
  EXPECT_TRUE(file_exists(dir / "o"));
  EXPECT_FALSE(file_exists(dir / "o/app.elf.fatbin.json"));
}

TEST(Program, IdentifyFatbins) {
  TempDir dir;
  std::system(("mkdir -p " + dir / "a/b").c_str());
  write_file(dir / "a/b/host.elf", read_file(fixture("host.elf")));
  // A file that is no ELF must be passed over without ending the search; the size check below
  // counts on it.
  write_file(dir / "a/other", "text");
  ASSERT_TRUE(kStandinsInEnvironment);
  auto found = pellam::pettrice::identify_fatbins(dir.path);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].first, dir / "a/b/host.elf");
  // Each hit pairs the path with the shared libraries the file names, and the comparison fixes
  // their order too.
  EXPECT_EQ(found[0].second, (std::vector<std::string>{"libcudart.so.13", "libc.so.6"}));
  EXPECT_TRUE(pellam::pettrice::identify_fatbins(dir / "missing").empty());
}

}  // namespace
