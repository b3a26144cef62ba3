/*
 * These tests check the SHA-256 and MD5 helpers against known digests, and the class that binds
 * functions from a shared library at run time. Hashing in parts must equal hashing the joined text
 * at once. Binding reports trouble through a null slot and a failure text, not by throwing.
 */
#include "pellam/service/vorrel/support/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pellam/service/vorrel/support/late_library.h"

using pellam::support::LateLibrary;
using pellam::support::md5_base64;
using pellam::support::Sha256;
using pellam::support::sha256_hex;

namespace {

// The digests of the standards' own examples, whole and fed in parts.
TEST(Digest, GivesTheStandardsDigests) {
  struct Case {
    // An empty list hashes the empty message, and the empty middle part of "a", "", "bc" must
    // leave the state unchanged.
    std::vector<std::string> parts;
    std::string sha256, md5;
  } cases[] = {
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "1B2M2Y8AsgTpgAmY7PhCfg=="},
      {{"abc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "kAFQmDzST7DWlj99KOF/cg=="},
      {{"a", "", "bc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "kAFQmDzST7DWlj99KOF/cg=="},
      {{"abcdbcdecdefdefgefghfghighijhijkijkljklm", "klmnlmnomnopnopq"},
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       ""},
  };
  for (const auto& c : cases) {
    std::string whole;
    Sha256 h;
    for (const auto& p : c.parts) {
      h.update(p);
      whole += p;
    }
    EXPECT_EQ(h.hex_digest(), c.sha256) << whole;
    EXPECT_EQ(sha256_hex(whole), c.sha256) << whole;
    // An empty md5 field means the row checks SHA-256 only.
    if (!c.md5.empty()) {
      EXPECT_EQ(md5_base64(whole), c.md5) << whole;
    }
  }
}

// A missing library or function is named, once, and leaves the slot empty.
TEST(LateLibrary, NamesWhatIsMissing) {
  int (*puts_fn)(const char*) = nullptr;
  int (*absent_fn)() = nullptr;
  LateLibrary libc("libc.so.6");
  libc.bind(puts_fn, "puts");
  EXPECT_NE(puts_fn, nullptr);
  EXPECT_EQ(libc.failure(), "");
  libc.bind(absent_fn, "pellam_no_such_function");
  libc.bind(absent_fn, "pellam_no_such_function_either");
  EXPECT_EQ(absent_fn, nullptr);
  // The first missing name stays in the message; the second failed bind does not replace it.
  EXPECT_EQ(libc.failure(), "libc.so.6 lacks pellam_no_such_function");

  LateLibrary none("libpellam_no_such_library.so.1");
  none.bind(puts_fn, "puts");
  // The slot still held the address from libc, so a failed bind has to clear it, not just leave it
  // alone.
  EXPECT_EQ(puts_fn, nullptr);
  // Searching backwards from position 0 makes this a prefix test, leaving the loader's own wording
  // after the colon open.
  EXPECT_EQ(none.failure().rfind("cannot load libpellam_no_such_library.so.1: ", 0), 0u) << none.failure();
}

}  // namespace
