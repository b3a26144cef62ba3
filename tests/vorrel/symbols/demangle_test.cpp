/*
 * Checks the helpers that turn mangled linker names into readable ones and cut them down to keys.
 * The string helpers are run over tables of input and expected output, and the in-process
 * demangler is tried on names it must refuse as well as on one it must decode. Two tests pipe
 * whole batches through the real c++filt and pair its output lines with the input names by
 * position, so they need that tool on the search path. The last two cover the shorter spellings of
 * versioned names and the hash-free keys of Rust names.
 */
#include "pellam/service/vorrel/vorrel/symbols/demangle.h"

#include <gtest/gtest.h>

#include "pellam/service/vorrel/vorrel/symbols/symbols.h"

using namespace pellam::vorrel;

// The cut must fall at the parameter list, which is not always the first parenthesis. "(anonymous
// namespace)::foo(int)" keeps its opening group, "foo<(char)1>(int)" keeps the cast inside the
// template argument, and "Foo::operator()(int)" loses just "(int)" because the first pair belongs
// to the operator's name. A trailing "const" goes with the parameters, while a return type in
// front stays.
TEST(Demangle, StripFunctionParams) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"foo(int)", "foo"},
      {"ns::Foo<int>::bar(std::vector<int, std::allocator<int> > const&) const", "ns::Foo<int>::bar"},
      {"operator<<(std::ostream&, int)", "operator<<"},
      {"Foo::operator()(int)", "Foo::operator()"},
      {"Foo::operator()", "Foo::operator()"},
      {"(anonymous namespace)::foo(int)", "(anonymous namespace)::foo"},
      {"(anonymous namespace)::foo", "(anonymous namespace)::foo"},
      {"foo<(char)1>(int)", "foo<(char)1>"},
      {"foo (int)", "foo"},
      {"foo", "foo"},
      {"", ""},
      {"Foo::operator<=>(Foo const&) const", "Foo::operator<=>"},
      {"Foo::operator->() const", "Foo::operator->"},
      {"bool std::operator< <char>(std::string const&, char const*)", "bool std::operator< <char>"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_function_params(in), out) << in;
}

// The keyword has to end the text and stand as a whole word: a space or "::" may come before it,
// but a letter, digit or underscore makes it part of a longer identifier.
TEST(Demangle, OperatorKeyword) {
  for (const char* yes : {"operator", "Foo::operator", "bool operator"}) EXPECT_TRUE(is_operator_keyword(yes)) << yes;
  for (const char* no : {"my_operator", "xoperator", "1operator", "operators", ""})
    EXPECT_FALSE(is_operator_keyword(no)) << no;
}

TEST(Demangle, InProcessOnlyForItaniumNames) {
  // A plain name that happens to be a type code stays a name.
  EXPECT_EQ(demangle_in_process("i").status, DemangleStatus::INVALID_NAME);
  EXPECT_EQ(demangle_in_process("main").status, DemangleStatus::INVALID_NAME);
  // A Rust v0 name starts with "_R", not "_Z", so the in-process demangler refuses it.
  EXPECT_EQ(demangle_in_process("_RNvCs15kwKAN7aLs_7mycrate6helper").status, DemangleStatus::INVALID_NAME);
  // The "_Z" prefix alone is not enough; what follows must parse as well.
  EXPECT_EQ(demangle_in_process("_Zfoo").status, DemangleStatus::INVALID_NAME);
  auto d = demangle_in_process("_ZN8geometry4areaEii");
  ASSERT_EQ(d.status, DemangleStatus::OK);
  EXPECT_EQ(d.text, "geometry::area(int, int)");
}

TEST(Demangle, OutputLines) {
  // Empty text has no lines, while a lone newline is one empty line. A final newline closes the
  // last line and opens no further one.
  EXPECT_EQ(split_output_lines(""), std::vector<std::string>{});
  EXPECT_EQ(split_output_lines("a\n"), std::vector<std::string>{"a"});
  EXPECT_EQ(split_output_lines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(split_output_lines("\n"), std::vector<std::string>{""});
  // Carriage returns and bytes that are not UTF-8 stay inside their line.
  EXPECT_EQ(split_output_lines("a\rb\xff\n"), std::vector<std::string>{"a\rb\xff"});
}

TEST(Demangle, FilterRunsOneBatch) {
  // The empty name and the byte 0xff must each come back on their own line, or later results would
  // be paired with the wrong names. The plain "i" must not be read as the type code for int.
  auto run = run_filter({"c++filt"}, {"_ZN8geometry4areaEii", "", "i", std::string("x\xff", 2)});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(split_output_lines(run->out),
            (std::vector<std::string>{"geometry::area(int, int)", "", "i", std::string("x\xff", 2)}));
  // A program that cannot be found gives an empty result, which callers can tell from a tool that
  // ran and returned a failing exit code.
  EXPECT_FALSE(run_filter({"no-such-demangler-here"}, {"a"}));
}

// The names kept away from c++filt are those it prints unchanged: c++filt itself says so, for
// plain and for parameterless output, and each name it does change is sent.
TEST(Demangle, NamesKeptFromCxxfiltAreThoseItLeaves) {
  const std::vector<std::string> names = {"main",
                                          "f0",
                                          "foo(bar)",
                                          "_start",
                                          "__libc_start_main@GLIBC_2.34",
                                          "$d",
                                          ".L123",
                                          "_D4test3fooFZv",
                                          "ZN3foo3barE",
                                          "a._Z3foov",
                                          "x_Y_z",
                                          "_",
                                          "",
                                          std::string("n\xff", 2),
                                          "_Z3foov",
                                          "x@_Z3foov",
                                          "$_Z3foov",
                                          "._Z3foov",
                                          "__ZN3foo3barE",
                                          "_ZN3foo3barE@@V1",
                                          "_GLOBAL__I_a",
                                          "_GLOBAL__sub_I_main",
                                          "_GLOBAL__D__Z3foov",
                                          "_RNvCs1234_7mycrate3foo",
                                          "foo._Z3barv.cold",
                                          "x:_Z3foov",
                                          "_GLOBAL_OFFSET_TABLE_",
                                          "__GNU_EH_FRAME_HDR",
                                          "_GLOBAL_$I_x",
                                          "_GLOBAL_.D_x",
                                          "x _Z3foov",
                                          "$._Z3foov",
                                          "foo$_Z3barv",
                                          "_GLOBAL__I",
                                          "._GLOBAL__D_x"};
  for (const std::vector<std::string>& options : {std::vector<std::string>{"c++filt"}, {"c++filt", "-p"}}) {
    auto run = run_filter(options, names);
    ASSERT_TRUE(run);
    const std::vector<std::string> lines = split_output_lines(run->out);
    // Lines and names are matched by index below, so a differing count has to stop the test here.
    ASSERT_EQ(lines.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i)
      if (lines[i] != names[i]) {
        // The check runs one way: a name c++filt changes must be reported as changeable, while one
        // it leaves alone may be reported too.
        EXPECT_TRUE(cxxfilt_may_change(names[i])) << names[i] << " -> " << lines[i];
      }
  }
  // These names must be rejected outright; without this loop a predicate that answers true for
  // everything would pass.
  for (const char* plain : {"main", "foo(bar)", "_D4test3fooFZv", "ZN3foo3barE", "", "_", "_GLOBAL_OFFSET_TABLE_",
                            "__GNU_EH_FRAME_HDR", "a._Z3foov", "foo$_Z3barv", "x_Y_z", "_GLOBAL__I"})
    EXPECT_FALSE(cxxfilt_may_change(plain)) << plain;
}

// The full name comes first, followed by what is left after cutting at the last "@", repeated
// until none remains. So "f@@V" gives "f@" and then "f".
TEST(SymbolNames, MatchingNames) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"a@b@c", {"a@b@c", "a@b", "a"}},
      {"f@@V", {"f@@V", "f@", "f"}},
      {"puts@plt", {"puts@plt", "puts"}},
      {"plain", {"plain"}},
      {"x@", {"x@", "x"}},
      {"", {""}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(get_matching_symbol_names(in), out) << in;
}

TEST(RustNames, Disambiguation) {
  const std::string t1 = "_ZN5crate5twice17h0000000000000001E";
  const std::string t2 = "_ZN5crate5twice17h0000000000000002E";
  const std::string one = "_ZN5crate3one17h00000000000000aaE";
  const std::string cgu_a = "alloc.9f3e2a1b-cgu.07_helper";
  const std::string cgu_b = "alloc.1234abcd-cgu.03_helper";
  // Without their hashes t1 and t2 would both become "_ZN5crate5twice", so they keep them and that
  // shared key is reported. The two cgu names also meet, in "alloc_helper", but are shortened
  // regardless and not reported.
  auto [keys, colliding] = disambiguate_rust_names({t1, t2, one, cgu_a, cgu_b, t1});
  EXPECT_EQ(keys.at(t1), t1);
  EXPECT_EQ(keys.at(t2), t2);
  EXPECT_EQ(keys.at(one), "_ZN5crate3one");
  EXPECT_EQ(keys.at(cgu_a), "alloc_helper");
  EXPECT_EQ(keys.at(cgu_b), "alloc_helper");
  EXPECT_EQ(colliding, std::set<std::string>{"_ZN5crate5twice"});

  // The second argument names keys that must keep their hash from the outset. Here nothing
  // collides within the list itself, so the hash stays but no collision is reported.
  auto [keys2, colliding2] = disambiguate_rust_names({one}, {"_ZN5crate3one"});
  EXPECT_EQ(keys2.at(one), one);
  EXPECT_TRUE(colliding2.empty());

  auto [keys3, colliding3] = disambiguate_rust_names({});
  EXPECT_TRUE(keys3.empty());
  EXPECT_TRUE(colliding3.empty());
}
