// The option parser must answer exactly like Python's argparse: the expected outputs in
// argparse_cases.inc come from argparse_cases.py, which builds the same parsers in Python.
// The vorrel program's own parser is checked the same way by the core's tests.
#include "pellam/service/vorrel/support/argparse.h"

#include <gtest/gtest.h>

#include "support/argparse_case.h"

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>

namespace pellam::support {
namespace {

// The levels are upper case and choices are compared with the converted value, so a lower-case
// argument matches only after front's upper_type has run on it.
const std::vector<Value> kLevels{"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};

// Each builder returns a fresh parser and mirrors the one of the same name on the Python side. A
// changed argument, help text or order needs the same change there and a regenerated table.
std::unique_ptr<ArgumentParser> front() {
  // RawText keeps the line breaks and indentation of descriptions and help as written, where the
  // default formatter would refill them. The two-line description here and the two-line help of
  // --log depend on it.
  auto p = std::make_unique<ArgumentParser>("front", "Data Provider\n  two lines kept", "", Formatter::RawText);
  SubParsersOptions so;
  so.title = "subcommands";
  so.dest = "command";
  so.required = true;
  auto& sub = p->add_subparsers(so);
  auto& diff = sub.add_parser("diff", {.help = "diff - find differences between two elfs"});
  diff.add_argument({"elf1"}).help("1st elf to compare");
  diff.add_argument({"elf2"}).help("2nd elf to compare");
  diff.add_argument({"out"}).help("output directory");
  diff.add_argument({"--architecture"}).help("machine architecture");
  diff.add_argument({"--wex"}).action(Action::StoreTrue).help("WEX ELF mode");
  // The alias is a second name for the same subparser, so "sl x.elf" parses like "slice x.elf".
  auto& sl = sub.add_parser("slice", {.help = "slice one elf", .aliases = {"sl"}});
  sl.add_argument({"elf"}).help("elf to slice");
  sl.add_argument({"-j", "--jobs"}).type(int_type()).default_value(4).help("Number of jobs. Default: %(default)s");
  // Without a help text the command is still a valid choice, but argparse gives it no line of its
  // own in the help listing.
  sub.add_parser("quiet");
  p->add_argument({"-p", "--progress"}).action(Action::StoreTrue).help("Show progress");
  p->add_argument({"-l", "--log"})
      .default_value("INFO")
      .type(upper_type())
      .choices(kLevels)
      .help("Logging level\nsecond line");
  return p;
}

// TypedAccessors parses with this parser too, so its argument names and defaults serve both that
// test and the table.
std::unique_ptr<ArgumentParser> misc() {
  auto p = std::make_unique<ArgumentParser>(
      "misc",
      "A parser that exercises most kinds of argument, with a description long enough to be "
      "wrapped over several lines.",
      "Epilog text for %(prog)s.");
  p->add_argument({"src"}).help("source file");
  p->add_argument({"extra"}).nargs('*').help("extra files");
  p->add_argument({"-n", "--count"}).type(int_type()).default_value(3).help("how many (default %(default)s)");
  p->add_argument({"-r", "--ratio"}).type(float_type()).help("a ratio");
  // The choices are integers because the check follows the conversion: "2" becomes 2 and is then
  // looked up.
  p->add_argument({"-m", "--mode"}).type(int_type()).choices({1, 2, 3}).help("mode number");
  // Each occurrence adds one, also within a cluster, so -vv gives 2.
  p->add_argument({"-v", "--verbose"}).action(Action::Count).help("more output");
  p->add_argument({"-I", "--include"}).action(Action::Append).metavar("DIR").help("include directory");
  p->add_argument({"--const"}).action(Action::StoreConst).const_value("yes").dest("konst");
  // The value is true until the option is given, so "thing" reads true when --no-thing is absent.
  p->add_argument({"--no-thing"}).action(Action::StoreFalse).dest("thing");
  p->add_argument({"--pair"}).nargs(2).metavar(std::vector<std::string>{"LO", "HI"}).help("two values");
  // Three outcomes: without the option the value is "D", a bare --maybe gives "C", and --maybe x
  // gives "x".
  p->add_argument({"--maybe"}).nargs('?').const_value("C").default_value("D").help("optional value");
  p->add_argument({"--many"}).nargs('+').help("one or more");
  auto& g = p->add_argument_group("output", "Where results go.");
  g.add_argument({"-o", "--out"}).default_value("out.csv").help("output file");
  auto& m = p->add_mutually_exclusive_group();
  m.add_argument({"--fast"}).action(Action::StoreTrue).help("go fast");
  m.add_argument({"--slow"}).action(Action::StoreTrue).help("go slow");
  p->add_argument({"--a-very-long-option-name-that-pushes-help"})
      .metavar("VALUE")
      .help("help that starts on the next line because the invocation is long");
  return p;
}

// Option names that are prefixes of each other: --foob can only mean --foobar, --fo fits three
// options and is ambiguous, and --foo is an exact match although --foobar starts with it. The
// short options test clusters, where -xyzv sets x and y and gives z the value "v".
std::unique_ptr<ArgumentParser> abbrev() {
  auto p = std::make_unique<ArgumentParser>("abbrev");
  p->add_argument({"--foo"}).action(Action::StoreTrue);
  p->add_argument({"--foobar"}).default_value("x");
  p->add_argument({"--fob"}).type(int_type());
  p->add_argument({"-x"}).action(Action::StoreTrue);
  p->add_argument({"-y"}).action(Action::StoreTrue);
  p->add_argument({"-z"}).default_value("");
  return p;
}

// With abbreviations off, --foob is an unknown option rather than --foobar.
std::unique_ptr<ArgumentParser> noabbrev() {
  ParserOptions o;
  o.allow_abbrev = false;
  auto p = std::make_unique<ArgumentParser>("noabbrev", o);
  p->add_argument({"--foobar"}).default_value("x");
  return p;
}

std::unique_ptr<ArgumentParser> excl() {
  auto p = std::make_unique<ArgumentParser>("excl", "", "", Formatter::ArgumentDefaults);
  // The group is required: one of the two must appear on the command line, and the default of
  // --blue does not satisfy it.
  auto& m = p->add_mutually_exclusive_group(true);
  m.add_argument({"--red"}).action(Action::StoreTrue).help("red");
  m.add_argument({"--blue"}).default_value("b").help("blue");
  p->add_argument({"-k"}).type(int_type()).default_value(7).help("k value");
  // Version acts as soon as it is met and ends the parse, so --version alone works although the
  // group above is required.
  p->add_argument({"--version"}).action(Action::Version).version("%(prog)s 1.2");
  return p;
}

// Positionals share the arguments greedily from the left, while each later one keeps its minimum.
// "x 1 2" gives a=x, b=1, c=[2], whereas "x 1" leaves b at "B" because c needs one value.
std::unique_ptr<ArgumentParser> pos() {
  auto p = std::make_unique<ArgumentParser>("pos");
  p->add_argument({"a"});
  p->add_argument({"b"}).nargs('?').default_value("B");
  p->add_argument({"c"}).nargs('+').type(int_type()).choices({1, 2, 3, 4});
  p->add_argument({"--opt"});
  return p;
}

// The long program name leaves little room for the usage, which makes it wrap, and the hyphenated
// words test line breaks after a hyphen.
std::unique_ptr<ArgumentParser> longprog() {
  auto p = std::make_unique<ArgumentParser>("a-rather-long-program-name-for-usage",
                                            "Uses a well-known-hyphenated-word-that-is-quite-long here.");
  p->add_argument({"--alpha"}).help("first of several options with a well-known-hyphenated-expression");
  p->add_argument({"--beta"}).type(float_type()).default_value(0.5).help("default %(default)s of type %(type)s");
  p->add_argument({"--gamma"}).choices({"x", "y"}).default_value("x").help("pick from %(choices)s");
  // The star takes all but the last positional, which target needs: "a b c" gives inputs [a, b]
  // and target c.
  p->add_argument({"inputs"}).nargs('*').metavar("INPUT");
  p->add_argument({"target"});
  return p;
}

std::unique_ptr<ArgumentParser> nodest() {
  auto p = std::make_unique<ArgumentParser>("nodest");
  auto& sub = p->add_subparsers({.required = true, .help = "what to do"});
  auto& run = sub.add_parser("run", {.help = "run it"});
  run.add_argument({"--fast"}).action(Action::StoreTrue);
  // The subparsers have no dest, so the namespace does not record the chosen command by itself;
  // this default marks that run was chosen.
  run.set_defaults({{"kind", Value("run")}});
  sub.add_parser("stop");
  p->add_argument({"-q"}).action(Action::StoreTrue);
  return p;
}

// Maps a case's parser name to its builder, so each case gets a new parser. A builder missing here
// makes at() throw for the cases that name it.
const std::map<std::string, std::function<std::unique_ptr<ArgumentParser>()>> kParsers{
    {"nodest", nodest}, {"pos", pos},       {"longprog", longprog}, {"front", front},
    {"misc", misc},     {"abbrev", abbrev}, {"noabbrev", noabbrev}, {"excl", excl}};

const std::vector<pellam::test::ArgparseCase> kCases{
#include "argparse_cases.inc"
};

// The parameter is an index into kCases, so test number 12 is kCases[12]. This name hides the
// struct of the same name in pellam::test, which is why that one is written qualified.
class ArgparseCase : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ArgparseCase, MatchesPythonArgparse) {
  const auto& c = kCases[GetParam()];
  // The temporary unique_ptr lives until the end of the full expression, so the parser outlives
  // the call that uses it.
  pellam::test::expect_python_answer(*kParsers.at(c.parser)(), c);
}

// The end of the range is exclusive, and the explicit type lets the literal 0 and size() agree.
INSTANTIATE_TEST_SUITE_P(Table, ArgparseCase, ::testing::Range<std::size_t>(0, kCases.size()));

TEST(Argparse, TypedAccessors) {
  auto p = misc();
  Namespace ns = p->parse_args({"s", "e1", "-n", "9", "-r", "0.5", "-I", "a", "-I", "b", "-vv", "--pair", "1", "2"});
  EXPECT_EQ(ns.get_str("src"), "s");
  EXPECT_EQ(ns.get<std::string>("src"), "s");
  EXPECT_EQ(ns.get_int("count"), 9);
  EXPECT_DOUBLE_EQ(ns.get_float("ratio"), 0.5);
  EXPECT_EQ(ns.get_list("include"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ns.get_list("extra"), (std::vector<std::string>{"e1"}));
  EXPECT_EQ(ns.get_int("verbose"), 2);
  EXPECT_TRUE(ns.get_bool("thing"));
  // An option that was not given is still in the namespace without a value: contains is true, has
  // is false, and a list reads as empty.
  EXPECT_FALSE(ns.has("mode"));
  EXPECT_TRUE(ns.contains("mode"));
  EXPECT_TRUE(ns.get_list("many").empty());
  EXPECT_FALSE(ns.get_optional_bool("konst").has_value());
  // Reading a value as the wrong type and asking for a name that no argument defines are different
  // errors.
  EXPECT_THROW(ns.get_int("src"), std::logic_error);
  EXPECT_THROW(ns.value("nothing"), std::out_of_range);
}

// Unknown options and surplus positionals go to extras in their order, and parsing carries on
// after them: -x is still set.
TEST(Argparse, ParseKnownArgsLeavesUnknownOnes) {
  auto p = abbrev();
  std::vector<std::string> extras;
  Namespace ns = p->parse_known_args({"--foo", "--other", "pos", "-x"}, extras);
  EXPECT_TRUE(ns.get_bool("foo"));
  EXPECT_TRUE(ns.get_bool("x"));
  EXPECT_EQ(extras, (std::vector<std::string>{"--other", "pos"}));
}

TEST(Argparse, LowerCasedChoice) {
  ArgumentParser p("tresk");
  p.add_argument({"-l", "--log"})
      .default_value("warning")
      .type(lower_type())
      .choices({"debug", "info", "warning", "error", "critical"});
  EXPECT_EQ(p.parse_args({"-l", "DeBug"}).get_str("log"), "debug");
  EXPECT_EQ(p.parse_args({}).get_str("log"), "warning");
  try {
    p.parse_args({"--log", "LOUD"});
    FAIL();
  } catch (const ParseExit& e) {
    EXPECT_EQ(e.code, 2);
    // The message shows the converted 'loud', not the typed "LOUD". Only this part is searched
    // for, as the usage comes before it.
    EXPECT_NE(e.err.find("tresk: error: argument -l/--log: invalid choice: 'loud' (choose from 'debug', "
                         "'info', 'warning', 'error', 'critical')\n"),
              std::string::npos);
  }
}

// The clash is found when the argument is declared, before any parsing, even though -b itself is
// new.
TEST(Argparse, DuplicateOptionIsAProgrammingError) {
  ArgumentParser p("dup");
  p.add_argument({"-a"});
  EXPECT_THROW(p.add_argument({"-b", "-a"}), std::invalid_argument);
}

TEST(Argparse, TypeErrorWithOwnMessage) {
  ArgumentParser p("t");
  p.add_argument({"--hex"}).type({"hex", [](const std::string& s) -> Value {
                                    // The text of an ArgumentTypeError appears as it is after the
                                    // argument's name, in place of a generic invalid-value
                                    // message.
                                    if (s.rfind("0x", 0) != 0) throw ArgumentTypeError("not hexadecimal: " + s);
                                    return Value(static_cast<long long>(std::stoll(s, nullptr, 16)));
                                  }});
  EXPECT_EQ(p.parse_args({"--hex", "0x10"}).get_int("hex"), 16);
  try {
    p.parse_args({"--hex", "12"});
    FAIL();
  } catch (const ParseExit& e) {
    EXPECT_EQ(e.err, "usage: t [-h] [--hex HEX]\nt: error: argument --hex: not hexadecimal: 12\n");
  }
}

// The arguments after the program name; an argv without even a name (argc 0, which
// execve allows, with argv[0] null) has none rather than a string built from null.
TEST(Argparse, ArgumentsOfSkipTheProgramName) {
  const char* full[] = {"prog", "-a", "x", nullptr};
  EXPECT_EQ(pellam::support::arguments_of(3, full), (std::vector<std::string>{"-a", "x"}));
  // The count sets the end, not the null pointer: the array holds more, but argc 1 means only the
  // name.
  EXPECT_EQ(pellam::support::arguments_of(1, full), std::vector<std::string>{});
  const char* empty[] = {nullptr};
  EXPECT_EQ(pellam::support::arguments_of(0, empty), std::vector<std::string>{});
}

// Mutually exclusive groups in the usage: brackets around each group that the actions hold
// in one run, a separator between members, and a hidden member taking one separator away.
TEST(Argparse, UsageOfExclusiveGroupsWithHiddenMembers) {
  struct Case {
    std::vector<std::vector<std::string>> groups;  // option names; a trailing "!" hides one
    bool required;
    std::string usage;
  } cases[] = {
      {{{"--a", "--b!", "--c"}}, false, "usage: p [-h] [--a A | --c C]\n"},
      {{{"--a!", "--b", "--c"}}, false, "usage: p [-h] [--b B | --c C]\n"},
      {{{"--a", "--b", "--c!"}}, false, "usage: p [-h] [--a A | --b B]\n"},
      {{{"--a", "--b!", "--c"}}, true, "usage: p [-h] (--a A | --c C)\n"},
      {{{"--a", "--b"}, {"--c", "--d"}}, false, "usage: p [-h] [--a A | --b B] [--c C | --d D]\n"},
      {{{"--a", "--b"}, {"--c", "--d"}}, true, "usage: p [-h] (--a A | --b B) (--c C | --d D)\n"},
  };
  for (const auto& c : cases) {
    ArgumentParser p("p");
    for (const auto& names : c.groups) {
      auto& g = p.add_mutually_exclusive_group(c.required);
      // The name is copied because the "!" marker is cut off before the option is declared.
      for (std::string name : names) {
        const bool hidden = name.back() == '!';
        if (hidden) name.pop_back();
        Argument& a = g.add_argument({name});
        if (hidden) a.help_suppress();
      }
    }
    EXPECT_EQ(p.format_usage(), c.usage) << c.usage;
  }
}

}  // namespace
}  // namespace pellam::support
