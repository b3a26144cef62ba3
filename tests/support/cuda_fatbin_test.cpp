// The shared fat-binary test and DOT name escaper.
#include "pellam/service/vorrel/support/cuda_fatbin.h"

#include <gtest/gtest.h>

#include "pellam/service/vorrel/support/dot.h"

using namespace pellam::support;

namespace {
std::string fixture(const std::string& rel) { return std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/" + rel; }
}  // namespace

TEST(CudaFatbin, SectionFirstThenTheToolDecides) {
  auto host = ElfReader::open(fixture("cuda/host.elf"));
  auto plain = ElfReader::open(fixture("cortexm/app.elf"));
  EXPECT_TRUE(has_cuda_fatbin_section(*host));
  EXPECT_FALSE(has_cuda_fatbin_section(*plain));

  struct Case {
    // Borrowed from the readers opened above, which outlive the table.
    const ElfReader* elf;
    std::string tool;
    bool is_fatbin;
    bool has_reason;
  };
  // With the section present, a tool that exits 0 means a fat binary. One that fails, cannot be
  // started or has no path means no, together with a reason. Without the section the answer is no
  // and the reason stays empty.
  const std::vector<Case> cases = {
      {plain.get(), "/bin/false", false, false},  // no section: the tool is never started
      {host.get(), "/bin/true", true, false},          {host.get(), "/bin/false", false, true},
      {host.get(), "/no/such/cuobjdump", false, true}, {host.get(), "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    CudaFatbinTest t = cuda_fatbin_test(*c.elf, "host.elf", c.tool);
    EXPECT_EQ(t.is_fatbin, c.is_fatbin);
    EXPECT_EQ(!t.reason.empty(), c.has_reason) << t.reason;
  }
}

// A quote or backslash gains a backslash, and a line break becomes the two characters \n, so a
// name stays inside one quoted DOT identifier.
TEST(DotQuote, NamesNeverEndTheIdentifier) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"main", "\"main\""}, {"a\"b", "\"a\\\"b\""}, {"a\\b", "\"a\\\\b\""}, {"line\nbreak\r", "\"line\\nbreak\\r\""},
      {"", "\"\""},
  };
  for (const auto& [name, quoted] : cases) EXPECT_EQ(dot_quote(name), quoted);
}
