// Damaged symbol and section tables: an error or a warning that names the file and the
// section, never a silent run over nothing.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "common/test_util.h"
#include "pellam/service/vorrel/vorrel/analysis/analyser.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"
#include "pellam/service/vorrel/vorrel/core/logger.h"
#include "pellam/service/vorrel/vorrel/elf/elf_file_info.h"

using namespace pellam::vorrel;

namespace {

// Every message of an error and of the errors that caused it, one per line.
std::string messages(const std::exception& e) {
  std::string out = std::string(e.what()) + "\n";
  if (auto* v = dynamic_cast<const VorrelException*>(&e); v && v->cause()) {
    try {
      std::rethrow_exception(v->cause());
    } catch (const std::exception& inner) {
      out += messages(inner);
    }
  }
  return out;
}

std::string analysis_error(const std::string& path) {
  try {
    ElfAnalyser::Params p;
    p.elf_file_path = path;
    ElfAnalyser::create(p);
  } catch (const std::exception& e) {
    return messages(e);
  }
  return "";
}

}  // namespace

TEST(HostileInput, SymbolTableWithoutItsStringTableIsAnError) {
  struct Case {
    const char* fixture;
    const char* message;
  } cases[] = {
      {"symtab_link_zero.elf", ": symbol table .symtab links to section 0 (), which is not a string table"},
      {"strtab_outside_file.elf", ": string table 2 (.strtab) of symbol table .symtab lies outside the file"},
  };
  for (const auto& c : cases) {
    const std::string path = pellam::test::built_fixture(c.fixture);
    EXPECT_NE(analysis_error(path).find(path + c.message), std::string::npos) << c.fixture << "\n"
                                                                              << analysis_error(path);
  }
}

TEST(HostileInput, FunctionsInAnExecutableSectionWithoutBytesAreReported) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%l %v");
  set_logger(std::make_shared<spdlog::logger>("hostile-test", sink));
  const std::string path = pellam::test::built_fixture("nobits_text.elf");
  auto info = ElfFileInfo::open(path);
  set_logger(nullptr);
  EXPECT_NE(out.str().find("warning " + path +
                           ": executable section 1 (.text) is NOBITS: its 1 function(s) have no code to analyse"),
            std::string::npos)
      << out.str();
  // An object built with one section per function has an empty .text and no warning.
  std::ostringstream quiet;
  auto sink2 = std::make_shared<spdlog::sinks::ostream_sink_mt>(quiet);
  set_logger(std::make_shared<spdlog::logger>("hostile-test", sink2));
  ElfFileInfo::open(std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/cortexm/util.o");
  set_logger(nullptr);
  EXPECT_EQ(quiet.str().find("executable section"), std::string::npos) << quiet.str();
}
