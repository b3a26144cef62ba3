#pragma once
// Command-line parser that behaves like Python's argparse (3.11): the same option forms,
// destinations, usage and help layout, error texts and exit codes, so that every program
// of the toolkit reads and answers exactly like its Python original.
//
//   ArgumentParser p("vorrel");
//   p.add_argument({"-e", "--elf"}).required().help("ELF file path");
//   p.add_argument({"-cv", "--compare-verbose"}).action(Action::StoreTrue);
//   p.add_argument({"--use-angr"}).action(Action::BooleanOptional);
//   p.add_argument({"-l", "--log"}).default_value("INFO").type(upper_type())
//       .choices({"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"});
//   try {
//     Namespace ns = p.parse_args(args);          // args without the program name
//     std::string elf = ns.get_str("elf");
//   } catch (const ParseExit& e) {
//     return e.emit();                            // prints help/usage/error, gives 0 or 2
//   }
#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace pellam::support {

// A parsed value: None, a switch, a whole number, a float, a text, or a list (append, nargs).
class Value {
 public:
  using List = std::vector<Value>;
  Value() = default;  // None
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(List l) : v_(std::move(l)) {}

  bool is_none() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
  bool is_float() const { return std::holds_alternative<double>(v_); }
  bool is_str() const { return std::holds_alternative<std::string>(v_); }
  bool is_list() const { return std::holds_alternative<List>(v_); }

  // Accessors throw std::logic_error on a kind mismatch (a programming error).
  bool as_bool() const;
  std::int64_t as_int() const;
  double as_float() const;  // a whole number converts
  const std::string& as_str() const;
  const List& as_list() const;

  // Python's str() and repr() of the value ("None", "True", "3", "'a'", "['a', 'b']").
  std::string str() const;
  std::string repr() const;

  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, List> v_;
};

// The parse result: one value per destination.
class Namespace {
 public:
  // True when the destination is present and not None.
  bool has(const std::string& dest) const;
  // True when the destination is present at all (None included).
  bool contains(const std::string& dest) const;
  // Throws std::out_of_range for an unknown destination.
  const Value& value(const std::string& dest) const;
  void set(const std::string& dest, Value v);

  // Typed reads; get_str of None throws, use has() first or get_str_or.
  std::string get_str(const std::string& dest) const;
  std::string get_str_or(const std::string& dest, const std::string& fallback) const;
  bool get_bool(const std::string& dest) const;  // None reads as false
  std::int64_t get_int(const std::string& dest) const;
  double get_float(const std::string& dest) const;
  std::vector<std::string> get_list(const std::string& dest) const;  // None reads as empty
  std::vector<std::int64_t> get_int_list(const std::string& dest) const;
  std::optional<bool> get_optional_bool(const std::string& dest) const;

  template <class T>
  T get(const std::string& dest) const;

  const std::map<std::string, Value>& values() const { return values_; }

 private:
  std::map<std::string, Value> values_;
};

template <>
inline std::string Namespace::get<std::string>(const std::string& d) const {
  return get_str(d);
}
template <>
inline bool Namespace::get<bool>(const std::string& d) const {
  return get_bool(d);
}
template <>
inline std::int64_t Namespace::get<std::int64_t>(const std::string& d) const {
  return get_int(d);
}
template <>
inline int Namespace::get<int>(const std::string& d) const {
  return static_cast<int>(get_int(d));
}
template <>
inline double Namespace::get<double>(const std::string& d) const {
  return get_float(d);
}
template <>
inline std::vector<std::string> Namespace::get<std::vector<std::string>>(const std::string& d) const {
  return get_list(d);
}

// How parsing ended early: help shown (code 0, text in out) or a usage error (code 2, text in
// err), or an explicit exit(). emit() writes both texts to stdout/stderr and returns the code;
// standard output fails as support/standard_output.h says.
struct ParseExit : std::exception {
  int code = 0;
  std::string out;
  std::string err;
  ParseExit(int c, std::string o, std::string e) : code(c), out(std::move(o)), err(std::move(e)) {}
  const char* what() const noexcept override { return err.empty() ? out.c_str() : err.c_str(); }
  int emit() const;
};

// Thrown by a type converter to reject a value with its own message
// ("argument -x/--xx: " + message); any other exception gives argparse's generic
// "invalid <type name> value: '<text>'".
struct ArgumentTypeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Action {
  Store,
  StoreConst,
  StoreTrue,
  StoreFalse,
  Append,
  AppendConst,
  Count,
  BooleanOptional,  // --x / --no-x
  Help,
  Version,
};

enum class Formatter {
  Default,           // re-wraps description and help texts
  RawDescription,    // keeps the description's and epilog's line breaks
  RawText,           // keeps every text's line breaks
  ArgumentDefaults,  // appends " (default: %(default)s)" to help texts
};

// A value converter with the name argparse shows in "invalid <name> value".
struct TypeSpec {
  std::string name;
  std::function<Value(const std::string&)> convert;
};
TypeSpec str_type();
TypeSpec int_type();    // Python int(): optional sign, digits, underscores between digits, blanks around
TypeSpec float_type();  // Python float(): also "inf", "nan", exponents
TypeSpec upper_type();  // str.upper: accepts any text, upper-cased (name "upper")
TypeSpec lower_type();  // str.lower: accepts any text, lower-cased (name "lower")

// Sentinel for help texts that hide an argument, and for defaults that leave the
// destination out of the namespace.
inline const std::string SUPPRESS = "==SUPPRESS==";

class ArgumentParser;

// One declared argument; setters chain. Built through add_argument only.
class Argument {
 public:
  Argument& action(Action a);
  Argument& nargs(char n);  // '?', '*', '+'
  Argument& nargs(int n);   // exactly n values (a list)
  Argument& const_value(Value v);
  Argument& default_value(Value v);
  Argument& default_suppress();
  Argument& type(TypeSpec t);
  Argument& choices(std::vector<Value> c);
  Argument& required(bool r = true);
  Argument& help(std::string h);
  Argument& help_suppress();
  Argument& metavar(std::string m);
  Argument& metavar(std::vector<std::string> tuple);  // one name per value for nargs N
  Argument& dest(std::string d);
  Argument& version(std::string v);  // text printed by Action::Version

  // Read-only facts for the parser and its formatter.
  struct Data;
  const Data& data() const { return *d_; }
  Data& data() { return *d_; }

  explicit Argument(std::unique_ptr<Data> d);
  ~Argument();
  Argument(const Argument&) = delete;
  Argument& operator=(const Argument&) = delete;

 private:
  std::unique_ptr<Data> d_;
};

// A titled section of the help (add_argument_group).
class ArgumentGroup {
 public:
  Argument& add_argument(std::vector<std::string> names);
  Argument& add_argument(std::initializer_list<std::string> names) {
    return add_argument(std::vector<std::string>(names));
  }
  const std::string& title() const { return title_; }
  const std::string& description() const { return description_; }

 private:
  friend class ArgumentParser;
  ArgumentGroup(ArgumentParser* p, std::string t, std::string d)
      : parser_(p), title_(std::move(t)), description_(std::move(d)) {}
  ArgumentParser* parser_;
  std::string title_;
  std::string description_;
  std::vector<Argument*> actions_;
};

// At most one of its arguments may be given (and one must be, when required).
class MutuallyExclusiveGroup {
 public:
  Argument& add_argument(std::vector<std::string> names);
  Argument& add_argument(std::initializer_list<std::string> names) {
    return add_argument(std::vector<std::string>(names));
  }

 private:
  friend class ArgumentParser;
  MutuallyExclusiveGroup(ArgumentParser* p, ArgumentGroup* container, bool req)
      : parser_(p), container_(container), required_(req) {}
  ArgumentParser* parser_;
  ArgumentGroup* container_;
  bool required_;
  std::vector<Argument*> actions_;
};

struct SubParserOptions {
  std::string help;
  std::string description;
  std::string epilog;
  std::vector<std::string> aliases;
  std::optional<Formatter> formatter;  // default: Formatter::Default, as argparse does
};

// The sub-command positional (add_subparsers).
class SubParsers {
 public:
  ArgumentParser& add_parser(const std::string& name, SubParserOptions opts = {});
  // Command names (aliases included) in the order they were added.
  std::vector<std::string> names() const;
  std::shared_ptr<ArgumentParser> find(const std::string& name) const;

 private:
  friend class ArgumentParser;
  SubParsers() = default;
  ArgumentParser* parent_ = nullptr;
  Argument* action_ = nullptr;
  std::string prog_prefix_;
  std::vector<std::pair<std::string, std::shared_ptr<ArgumentParser>>> parsers_;  // names incl. aliases
};

struct SubParsersOptions {
  std::string title;  // non-empty: own help section with this title
  std::string description;
  std::string dest;  // empty: the command name is not stored
  bool required = false;
  std::string help;
  std::string metavar;
};

struct ParserOptions {
  std::string description;
  std::string epilog;
  Formatter formatter = Formatter::Default;
  bool add_help = true;
  bool allow_abbrev = true;
  std::string usage;  // non-empty: replaces the generated usage text
};

class ArgumentParser {
 public:
  explicit ArgumentParser(std::string prog, ParserOptions opts = {});
  ArgumentParser(std::string prog, std::string description, std::string epilog = "",
                 Formatter formatter = Formatter::Default);
  ~ArgumentParser();
  ArgumentParser(const ArgumentParser&) = delete;
  ArgumentParser& operator=(const ArgumentParser&) = delete;

  // Names: "-x", "--long", "-multi" for options, one plain name for a positional.
  Argument& add_argument(std::vector<std::string> names);
  Argument& add_argument(std::initializer_list<std::string> names) {
    return add_argument(std::vector<std::string>(names));
  }
  ArgumentGroup& add_argument_group(const std::string& title, const std::string& description = "");
  MutuallyExclusiveGroup& add_mutually_exclusive_group(bool required = false);
  SubParsers& add_subparsers(SubParsersOptions opts = {});
  void set_defaults(const std::map<std::string, Value>& defaults);

  // args: the arguments after the program name. Throws ParseExit for help and usage errors.
  Namespace parse_args(const std::vector<std::string>& args) const;
  Namespace parse_args(int argc, const char* const* argv) const;  // skips argv[0]
  // Leaves unknown arguments in `extras` instead of failing on them.
  Namespace parse_known_args(const std::vector<std::string>& args, std::vector<std::string>& extras) const;

  std::string format_usage() const;  // "usage: ...\n"
  std::string format_help() const;

  // Usage error: throws ParseExit{2, "", usage + "PROG: error: MSG\n"}.
  [[noreturn]] void error(const std::string& message) const;
  // Throws ParseExit{status, "", message}.
  [[noreturn]] void exit(int status = 0, const std::string& message = "") const;

  const std::string& prog() const { return prog_; }

  struct Impl;

 private:
  friend class ArgumentGroup;
  friend class MutuallyExclusiveGroup;
  friend class SubParsers;
  Argument& add_to(ArgumentGroup* group, std::vector<std::string> names);
  class Parse;  // one run of parse_known_args

  std::string prog_;
  ParserOptions opts_;
  std::unique_ptr<Impl> impl_;
};

// Width used for help wrapping: $COLUMNS (else 80) minus 2, as argparse does.
int help_width();

// The programs' "-l"/"--log" option with help "Logging level": one of Python logging's five
// level names, spelt in the case of `default_level` ("INFO" or "warning"), whatever case is
// given. The option is returned for another help text.
Argument& add_log_level_argument(ArgumentParser& parser, const std::string& default_level);

// A program's arguments without its name (argv[0]), as run(argv) entries take them.
// An empty argv (argc 0, which execve allows) has no name and no arguments.
inline std::vector<std::string> arguments_of(int argc, const char* const* argv) {
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace pellam::support
