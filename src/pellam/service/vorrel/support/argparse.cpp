/*
 * Parses command-line arguments into a Namespace of typed values and lays out usage and help text,
 * following Python's argparse. An ArgumentParser owns the Argument records; chained setters adjust
 * them after they are added, while groups and the help layout hold pointers to them. Each parse
 * runs in a fresh Parse object: defaults first, then sorting into options and values, then handing
 * them out by regular expression, then the checks on what is required. Help, version and user
 * errors leave as a thrown ParseExit, whereas a bad declaration, such as a duplicate option,
 * throws std::invalid_argument.
 */
#include "pellam/service/vorrel/support/argparse.h"

#include "pellam/service/vorrel/support/numbers.h"
#include "pellam/service/vorrel/support/regex.h"
#include "pellam/service/vorrel/support/standard_output.h"
#include "pellam/service/vorrel/support/text.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>

#include <fmt/format.h>

namespace pellam::support {

// ---------------------------------------------------------------------------------------------
// Small text helpers

namespace {

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so the two bytes of "é"
// count as 1. The help layout measures columns with this and not with size(), which would misplace
// the padding after non-ASCII text.
std::size_t cp_len(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Decodes leniently: a byte that starts no known sequence becomes a code point of the same value,
// and bad input does not throw. text_wrap needs this form so that cutting a long word falls
// between characters and not inside one.
std::u32string to_u32(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    char32_t cp;
    int len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c >> 5) == 6) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c >> 4) == 14) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c >> 3) == 30) {
      cp = c & 0x07;
      len = 4;
    } else {
      cp = c;
      len = 1;
    }
    // Each continuation byte adds six bits: 0xC3 0xA9 starts as 3 and becomes (3 << 6) | 0x29 =
    // 0xE9. The test on i + k keeps a sequence cut off at the end of the text from reading past
    // it.
    for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// The inverse of to_u32 for well-formed text. It picks the shortest form by value: one byte below
// 0x80, two below 0x800, three below 0x10000, four above that.
std::string to_u8(const std::u32string& s) {
  std::string out;
  for (char32_t cp : s) {
    if (cp < 0x80)
      out.push_back(static_cast<char>(cp));
    else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Python's re.sub(r'\s+', ' ', text) (ASCII whitespace).
std::string collapse_ws(const std::string& s) {
  std::string out;
  // Remembers that the current run already gave its blank, so "a \n b" becomes "a b". A leading or
  // trailing run shrinks to one blank and is not removed, which is why the callers strip the
  // result.
  bool in_ws = false;
  for (char c : s) {
    if (is_ascii_space(c)) {
      if (!in_ws) out.push_back(' ');
      in_ws = true;
    } else {
      out.push_back(c);
      in_ws = false;
    }
  }
  return out;
}

// The parser matches its argument patterns with regular expressions, exactly as argparse
// does, so that greedy allocation of values to arguments is the same.
Regex utf_regex(const std::string& pattern) { return Regex(pattern, Regex::Options{.utf = true}); }

// Python textwrap.wrap with its default options (break on hyphens, break long words).
std::vector<std::string> text_wrap(const std::string& text, int width, const std::string& initial_indent = "",
                                   const std::string& subsequent_indent = "") {
  // Splits into words, whitespace runs and the parts of hyphenated words. The loop below relies on
  // split_keep returning the separators as chunks too, since lines are rebuilt by plain
  // concatenation. It is static so that the pattern is compiled once.
  static const Regex wordsep =
      utf_regex(R"(([\t\n\x0b\x0c\r ]+|(?<=[\w!"'&.,?])-{2,}(?=\w)|[^\t\n\x0b\x0c\r ]+?)"
                R"((?:-(?:(?<=[^\d\W]{2}-)|(?<=[^\d\W]-[^\d\W]-))(?=[^\d\W]-?[^\d\W])|(?=[\t\n\x0b\x0c\r ]|\z)|)"
                R"((?<=[\w!"'&.,?])(?=-{2,}\w))))");
  std::string munged;
  for (char c : text) {
    if (c == '\t') {
      // Pads to the next multiple of eight: after "ab" a tab adds 8 - 2 = 6 blanks, and at column
      // 8 it adds a full 8.
      munged += std::string(8 - (cp_len(munged) % 8), ' ');  // expandtabs, single line
    } else if (is_ascii_space(c)) {
      munged += ' ';
    } else {
      munged += c;
    }
  }
  std::vector<std::string> chunks = wordsep.split_keep(munged);
  // Reversed so that the next chunk is at the back, where it can be popped cheaply and where the
  // remainder of a cut word can be put back in place.
  std::reverse(chunks.begin(), chunks.end());
  std::vector<std::string> lines;
  auto blank = [](const std::string& s) { return strip(s).empty(); };
  while (!chunks.empty()) {
    std::vector<std::string> cur;
    std::size_t cur_len = 0;
    const std::string& indent = lines.empty() ? initial_indent : subsequent_indent;
    // Signed on purpose: an indent wider than the line gives a negative w, which the tests below
    // handle, where unsigned arithmetic would wrap to a huge width.
    long w = static_cast<long>(width) - static_cast<long>(cp_len(indent));
    // A continuation line does not begin with the blank that separated it from the line before;
    // the first line keeps its leading blank. If that blank was the last chunk, nothing follows
    // and no line is added.
    if (blank(chunks.back()) && !lines.empty()) chunks.pop_back();
    while (!chunks.empty()) {
      std::size_t l = cp_len(chunks.back());
      if (static_cast<long>(cur_len + l) <= w) {
        cur.push_back(chunks.back());
        chunks.pop_back();
        cur_len += l;
      } else {
        break;
      }
    }
    // A chunk wider than a whole line would fit nowhere and the outer loop would not end, so it is
    // cut. With w = 10 and 4 columns used, 6 characters go on this line and the rest goes back on
    // the stack. When w is below 1, one character per line still makes progress.
    if (!chunks.empty() && static_cast<long>(cp_len(chunks.back())) > w) {
      long space_left = w < 1 ? 1 : w - static_cast<long>(cur_len);
      std::u32string chunk = to_u32(chunks.back());
      long end = space_left;
      if (static_cast<long>(chunk.size()) > space_left) {
        // Prefers to cut just after the last hyphen that fits, if something other than a hyphen
        // stands before it. For "ab-12345" with 5 columns left, the hyphen is at 2, so end = 3 and
        // "ab-" stays on this line.
        auto hyphen = chunk.substr(0, space_left).rfind(U'-');
        if (hyphen != std::u32string::npos && hyphen > 0) {
          bool any = false;
          for (std::size_t k = 0; k < hyphen; ++k) any |= chunk[k] != U'-';
          if (any) end = static_cast<long>(hyphen) + 1;
        }
      }
      cur.push_back(to_u8(chunk.substr(0, end)));
      chunks.back() = to_u8(chunk.substr(std::min<std::size_t>(end, chunk.size())));
      cur_len = 0;
      for (auto& c : cur) cur_len += cp_len(c);
    }
    // Drops the blank chunk that ended the line, so that it leaves no trailing space.
    if (!cur.empty() && blank(cur.back())) {
      cur_len -= cp_len(cur.back());
      cur.pop_back();
    }
    if (!cur.empty()) {
      std::string line = indent;
      for (auto& c : cur) line += c;
      lines.push_back(line);
    }
  }
  return lines;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Value and Namespace

bool Value::as_bool() const {
  // Strict: a whole number is refused here, and Namespace::get_bool deals with that case itself. A
  // mismatch is a std::logic_error because it means the program asked with the wrong accessor, not
  // that the user typed something wrong.
  if (auto p = std::get_if<bool>(&v_)) return *p;
  throw std::logic_error("value is not a switch: " + repr());
}
std::int64_t Value::as_int() const {
  if (auto p = std::get_if<std::int64_t>(&v_)) return *p;
  // A switch reads as 0 or 1, as bool does in Python. as_float makes no such allowance and throws
  // for a switch.
  if (auto p = std::get_if<bool>(&v_)) return *p ? 1 : 0;
  throw std::logic_error("value is not a whole number: " + repr());
}
double Value::as_float() const {
  if (auto p = std::get_if<double>(&v_)) return *p;
  if (auto p = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*p);
  throw std::logic_error("value is not a number: " + repr());
}
const std::string& Value::as_str() const {
  if (auto p = std::get_if<std::string>(&v_)) return *p;
  throw std::logic_error("value is not a text: " + repr());
}
const Value::List& Value::as_list() const {
  if (auto p = std::get_if<List>(&v_)) return *p;
  throw std::logic_error("value is not a list: " + repr());
}

// Text comes out bare here but quoted from repr(). The elements of a list go through repr(), so a
// list default shown by "%(default)s" has its texts in quotes.
std::string Value::str() const {
  if (is_str()) return as_str();
  return repr();
}

std::string Value::repr() const {
  if (is_none()) return "None";
  if (auto p = std::get_if<bool>(&v_)) return *p ? "True" : "False";
  if (auto p = std::get_if<std::int64_t>(&v_)) return std::to_string(*p);
  if (auto p = std::get_if<double>(&v_)) return python_float_repr(*p);
  if (auto p = std::get_if<std::string>(&v_)) return python_str_repr(*p);
  std::string out = "[";
  const auto& l = std::get<List>(v_);
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (i) out += ", ";
    out += l[i].repr();
  }
  return out + "]";
}

// False both for an unknown destination and for one that holds None, whereas contains() is true
// for a stored None. The defaults step uses contains(), so that a None default still counts as
// set.
bool Namespace::has(const std::string& dest) const {
  auto it = values_.find(dest);
  return it != values_.end() && !it->second.is_none();
}
bool Namespace::contains(const std::string& dest) const { return values_.count(dest) != 0; }
const Value& Namespace::value(const std::string& dest) const {
  auto it = values_.find(dest);
  if (it == values_.end()) throw std::out_of_range("no parsed argument named " + dest);
  return it->second;
}
void Namespace::set(const std::string& dest, Value v) { values_[dest] = std::move(v); }
std::string Namespace::get_str(const std::string& dest) const { return value(dest).as_str(); }
// Falls back when the destination is unknown or holds None, two cases in which get_str throws. It
// uses str(), so a number comes back as its text and does not throw.
std::string Namespace::get_str_or(const std::string& dest, const std::string& fallback) const {
  return has(dest) ? value(dest).str() : fallback;
}
bool Namespace::get_bool(const std::string& dest) const {
  // An unknown destination throws, None reads as false, and a whole number, such as the result of
  // Action::Count, is true when it is not zero.
  const Value& v = value(dest);
  if (v.is_none()) return false;
  if (v.is_int()) return v.as_int() != 0;
  return v.as_bool();
}
std::int64_t Namespace::get_int(const std::string& dest) const { return value(dest).as_int(); }
double Namespace::get_float(const std::string& dest) const { return value(dest).as_float(); }
// None gives an empty list, so a list option that was not used looks the same as one holding no
// values. Each element goes through str(), so numbers are turned into text.
std::vector<std::string> Namespace::get_list(const std::string& dest) const {
  std::vector<std::string> out;
  const Value& v = value(dest);
  if (v.is_none()) return out;
  for (const auto& item : v.as_list()) out.push_back(item.str());
  return out;
}
std::vector<std::int64_t> Namespace::get_int_list(const std::string& dest) const {
  std::vector<std::int64_t> out;
  const Value& v = value(dest);
  if (v.is_none()) return out;
  for (const auto& item : v.as_list()) out.push_back(item.as_int());
  return out;
}
// Keeps None apart from false. A BooleanOptional argument without a default gives nullopt when
// neither "--x" nor "--no-x" was on the command line.
std::optional<bool> Namespace::get_optional_bool(const std::string& dest) const {
  const Value& v = value(dest);
  if (v.is_none()) return std::nullopt;
  return v.as_bool();
}

// Writes the two texts to their streams and hands back the status. It does not end the process, so
// the caller has to return or exit with that status.
int ParseExit::emit() const {
  if (!out.empty()) write_stdout(out);
  if (!err.empty()) {
    std::fputs(err.c_str(), stderr);
    std::fflush(stderr);
  }
  return code;
}

// ---------------------------------------------------------------------------------------------
// Types

TypeSpec str_type() {
  return {"str", [](const std::string& s) { return Value(s); }};
}

Argument& add_log_level_argument(ArgumentParser& parser, const std::string& default_level) {
  // The case of the default picks the case of the whole argument: "info" gives lower-case levels,
  // "INFO" upper-case ones. The type converts the text before the choices are compared, so "-l
  // Debug" is accepted either way.
  const bool lower_case = default_level == lower(default_level);
  std::vector<Value> levels;
  for (const char* level : {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"})
    levels.emplace_back(lower_case ? lower(level) : std::string(level));
  return parser.add_argument({"-l", "--log"})
      .default_value(default_level)
      .type(lower_case ? lower_type() : upper_type())
      .choices(std::move(levels))
      .help("Logging level");
}

TypeSpec upper_type() {
  return {"upper", [](const std::string& s) { return Value(upper(s)); }};
}

TypeSpec lower_type() {
  return {"lower", [](const std::string& s) { return Value(lower(s)); }};
}

namespace {
// Digits with single underscores between them, as Python's numeric literals allow.
bool strip_underscores(const std::string& s, std::string& out) {
  // Requires a digit on both sides of an underscore: "1_000" gives "1000", while "_1", "1_",
  // "1__0" and "1_.5" return false. On false, `out` holds a partial text and must not be used.
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (i == 0 || i + 1 >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i - 1])) ||
          !std::isdigit(static_cast<unsigned char>(s[i + 1])))
        return false;
      continue;
    }
    out += s[i];
  }
  return true;
}
}  // namespace

TypeSpec int_type() {
  // The text of the exception does not reach the user: get_value catches it and writes "invalid
  // int value: ..." from the type's name and the argument.
  return {"int", [](const std::string& raw) -> Value {
            const auto v = python_int_i64(raw, 10);
            if (!v) throw std::invalid_argument("int");
            return Value(static_cast<long long>(*v));
          }};
}

TypeSpec float_type() {
  // The text is checked against Python's grammar before strtod sees it, because strtod also takes
  // hexadecimal such as "0x10" and stops quietly at trailing characters, which would turn "1.5abc"
  // into 1.5.
  return {"float", [](const std::string& raw) -> Value {
            std::string s(strip(raw));
            std::string t;
            if (s.empty() || !strip_underscores(s, t)) throw std::invalid_argument("float");
            std::string body = t;
            bool neg = false;
            // The sign is cut from `body`, which is what gets checked, while `t` keeps it for
            // strtod at the end. Infinity is built here, so it needs `neg`.
            if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
              neg = body[0] == '-';
              body = body.substr(1);
            }
            std::string low;
            for (char c : body) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (low == "inf" || low == "infinity")
              return Value(neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
            if (low == "nan") return Value(std::numeric_limits<double>::quiet_NaN());
            // digits [. digits] [e [sign] digits], at least one digit in the mantissa
            std::size_t i = 0, mant = 0;
            while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++mant;
            if (i < body.size() && body[i] == '.') {
              ++i;
              while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++mant;
            }
            // `mant` counts digits on both sides of the point, so "5." and ".5" pass while "." and
            // an empty body fail.
            if (mant == 0) throw std::invalid_argument("float");
            if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
              ++i;
              if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
              std::size_t ed = 0;
              while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++ed;
              // An exponent needs a digit of its own: "1e-3" passes, "1e" and "1e+" do not.
              if (ed == 0) throw std::invalid_argument("float");
            }
            if (i != body.size()) throw std::invalid_argument("float");
            return Value(std::strtod(t.c_str(), nullptr));
          }};
}

int help_width() {
  int columns = 0;
  // COLUMNS wins over the terminal, but only as a whole number from 1 to 99999: "80x" leaves `end`
  // short of the terminator and is ignored. Next comes the terminal width, which is absent when
  // output goes to a pipe, and then 80.
  if (const char* c = std::getenv("COLUMNS")) {
    char* end = nullptr;
    long v = std::strtol(c, &end, 10);
    if (end != c && *end == '\0' && v > 0 && v < 100000) columns = static_cast<int>(v);
  }
  if (columns <= 0) {
    struct winsize ws {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) columns = ws.ws_col;
  }
  if (columns <= 0) columns = 80;
  // Leaves a margin of two columns, so the fallback of 80 gives lines of at most 78.
  return columns - 2;
}

// ---------------------------------------------------------------------------------------------
// Argument

enum class NargsKind { Single, Optional, ZeroOrMore, OneOrMore, Exactly, Parser };

// All that was declared about one argument. The setters change it after the argument has joined
// its parser, and groups, closures and parse state refer to it by address, so it must not move;
// this is why it lives behind a unique_ptr.
struct Argument::Data {
  std::vector<std::string> names;           // as declared
  std::vector<std::string> option_strings;  // resolved (BooleanOptional adds --no-x)
  std::optional<std::string> dest;
  Action action = Action::Store;
  NargsKind nargs = NargsKind::Single;
  int nargs_n = 0;
  bool nargs_given = false;
  Value const_v;
  Value default_v;
  // Tells an explicit default of None from no default at all. For StoreTrue the first gives None
  // and the second gives false.
  bool default_given = false;
  bool default_suppress = false;
  std::optional<TypeSpec> type;
  std::optional<std::vector<Value>> choices;
  bool required = false;
  bool required_given = false;
  std::optional<std::string> help;
  bool help_suppress = false;
  std::vector<std::string> metavar;  // empty: none
  // When true, `metavar` has one name per value and is used as it stands; when false, its single
  // name is repeated for as many values as are shown.
  bool metavar_tuple = false;
  std::string version;
  // sub-command action
  SubParsers* subparsers = nullptr;
  bool dest_suppress = false;
  // pseudo-action of a sub-command in the help listing
  bool pseudo = false;
  // Help rows of the sub-commands. They are not among the parser's own actions, so parsing does
  // not see them.
  std::vector<std::unique_ptr<Argument>> subactions;

  // Judged by the absence of option strings, so a sub-command action, which has no names at all,
  // counts as a positional too.
  bool positional() const { return option_strings.empty(); }

  // These actions take nothing from the command line. kind() and count() ask here first, so an
  // nargs set on one of them has no effect on matching.
  bool flag() const {
    switch (action) {
      case Action::StoreConst:
      case Action::StoreTrue:
      case Action::StoreFalse:
      case Action::AppendConst:
      case Action::Count:
      case Action::BooleanOptional:
      case Action::Help:
      case Action::Version:
        return true;
      default:
        return false;
    }
  }
  // nargs as argparse sees it: flags take 0 values.
  NargsKind kind() const { return flag() ? NargsKind::Exactly : nargs; }
  int count() const { return flag() ? 0 : nargs_n; }
  bool nargs_zero() const { return kind() == NargsKind::Exactly && count() == 0; }

  // Without a declared default a switch starts at the opposite of the value it stores. The other
  // actions start at None, including StoreConst, Append and Count.
  Value default_value() const {
    if (default_given) return default_v;
    switch (action) {
      case Action::StoreTrue:
        return Value(false);
      case Action::StoreFalse:
        return Value(true);
      default:
        return Value();
    }
  }
  // Help and Version act at once and hold no value, so they get no entry in the namespace and no
  // "(default: ...)" in the help.
  bool default_is_suppress() const { return default_suppress || action == Action::Help || action == Action::Version; }
  Value const_value() const {
    switch (action) {
      case Action::StoreTrue:
        return Value(true);
      case Action::StoreFalse:
        return Value(false);
      default:
        return const_v;
    }
  }
  bool is_dest_suppressed() const { return dest_suppress || action == Action::Help || action == Action::Version; }
};

Argument::Argument(std::unique_ptr<Data> d) : d_(std::move(d)) {}
Argument::~Argument() = default;

Argument& Argument::action(Action a) {
  d_->action = a;
  if (a == Action::Version && !d_->help) d_->help = "show program's version number and exit";
  // Rebuilds the option strings from the declared names: {"-c", "--color"} becomes "-c",
  // "--color", "--no-color". A short name gets no negative form, and call_action later tells the
  // two apart by the "--no-" prefix.
  if (a == Action::BooleanOptional) {
    d_->option_strings.clear();
    for (const auto& s : d_->names) {
      d_->option_strings.push_back(s);
      if (s.rfind("--", 0) == 0) d_->option_strings.push_back("--no-" + s.substr(2));
    }
  }
  return *this;
}
Argument& Argument::nargs(char n) {
  d_->nargs_given = true;
  if (n == '?')
    d_->nargs = NargsKind::Optional;
  else if (n == '*')
    d_->nargs = NargsKind::ZeroOrMore;
  else if (n == '+')
    d_->nargs = NargsKind::OneOrMore;
  else
    throw std::invalid_argument(std::string("invalid nargs value: ") + n);
  // A positional is required unless it is "?", or "*" with a default. An option is left alone,
  // because its need is set by required() and not by its nargs.
  if (d_->positional() && !d_->required_given)
    d_->required = !(d_->nargs == NargsKind::Optional || (d_->nargs == NargsKind::ZeroOrMore && d_->default_given));
  return *this;
}
Argument& Argument::nargs(int n) {
  if (n < 0) throw std::invalid_argument("nargs must be at least 0");
  // The test reads the action set so far, so for a switch action() has to be called before
  // nargs(0).
  if (n == 0 && !d_->flag()) throw std::invalid_argument("nargs for store actions must be != 0");
  d_->nargs_given = true;
  d_->nargs = NargsKind::Exactly;
  d_->nargs_n = n;
  return *this;
}
Argument& Argument::const_value(Value v) {
  d_->const_v = std::move(v);
  return *this;
}
Argument& Argument::default_value(Value v) {
  d_->default_v = std::move(v);
  d_->default_given = true;
  d_->default_suppress = false;
  // Repeats the rule from nargs(char), so that nargs('*') and default_value() give the same result
  // in either order.
  if (d_->positional() && d_->nargs == NargsKind::ZeroOrMore && !d_->required_given) d_->required = false;
  return *this;
}
// Leaves the destination out of the namespace when the argument is not used, unless set_defaults
// names it. contains() is then false and value() throws, so callers have to test first.
Argument& Argument::default_suppress() {
  d_->default_suppress = true;
  d_->default_given = true;
  return *this;
}
Argument& Argument::type(TypeSpec t) {
  d_->type = std::move(t);
  return *this;
}
Argument& Argument::choices(std::vector<Value> c) {
  d_->choices = std::move(c);
  return *this;
}
Argument& Argument::required(bool r) {
  // Whether a positional is needed follows from its nargs, so setting it by hand is refused.
  if (d_->positional()) throw std::invalid_argument("'required' is an invalid argument for positionals");
  d_->required = r;
  d_->required_given = true;
  return *this;
}
Argument& Argument::help(std::string h) {
  d_->help = std::move(h);
  d_->help_suppress = false;
  return *this;
}
Argument& Argument::help_suppress() {
  d_->help_suppress = true;
  return *this;
}
Argument& Argument::metavar(std::string m) {
  d_->metavar = {std::move(m)};
  d_->metavar_tuple = false;
  return *this;
}
Argument& Argument::metavar(std::vector<std::string> tuple) {
  d_->metavar = std::move(tuple);
  d_->metavar_tuple = true;
  return *this;
}
Argument& Argument::dest(std::string d) {
  // The marker is also stored as the destination, so code that reads or writes values has to test
  // is_dest_suppressed() before it trusts dest_of().
  if (d == SUPPRESS) d_->dest_suppress = true;
  d_->dest = std::move(d);
  return *this;
}
Argument& Argument::version(std::string v) {
  d_->version = std::move(v);
  return *this;
}

// ---------------------------------------------------------------------------------------------
// Parser internals

namespace {

using Data = Argument::Data;

// Finds the key a value is stored under. An explicit dest wins, then a positional's own name, then
// the first name with two hyphens, then the first name: {"-n", "--dry-run"} gives "dry_run" and
// {"-n"} gives "n". A name made of hyphens alone throws, since nothing would be left.
std::string dest_of(const Data& d) {
  if (d.dest) return *d.dest;
  if (d.positional()) return d.names.empty() ? std::string() : d.names[0];
  std::string chosen;
  for (const auto& s : d.names)
    if (s.size() > 1 && s[1] == '-') {
      chosen = s;
      break;
    }
  if (chosen.empty()) chosen = d.names[0];
  std::size_t b = chosen.find_first_not_of('-');
  std::string dest = b == std::string::npos ? "" : chosen.substr(b);
  if (dest.empty()) throw std::invalid_argument("dest= is required for options like " + chosen);
  std::replace(dest.begin(), dest.end(), '-', '_');
  return dest;
}

// argparse's _get_action_name; empty when it has none.
std::string action_name(const Data& d) {
  // Takes the first name available: option strings ("-l/--log"), metavar, destination, then the
  // choices in braces. A sub-command action without a destination therefore shows in error
  // messages as "{add,list}".
  if (!d.option_strings.empty()) return join(d.option_strings, "/");
  if (!d.metavar.empty() && d.metavar[0] != SUPPRESS) {
    if (d.metavar_tuple) {
      // Written as Python prints a tuple: ('X', 'Y'), with a comma after a lone element, ('X',).
      std::vector<std::string> q;
      for (auto& m : d.metavar) q.push_back(python_str_repr(m));
      return "(" + join(q, ", ") + (q.size() == 1 ? ",)" : ")");
    }
    return d.metavar[0];
  }
  if (!d.is_dest_suppressed()) {
    std::string dest = dest_of(d);
    if (!dest.empty()) return dest;
  }
  if (d.subparsers) return "{" + join(d.subparsers->names(), ",") + "}";
  if (d.choices) {
    std::vector<std::string> c;
    for (auto& v : *d.choices) c.push_back(v.str());
    return "{" + join(c, ",") + "}";
  }
  return "";
}

// An error the user caused, tied to an action. It stays inside the parse: Parse::run catches it
// and passes text() to ArgumentParser::error, which adds the usage. A null action, or one without
// a name, gives the bare message.
struct ArgError {
  const Data* action;
  std::string message;
  std::string text() const {
    std::string name = action ? action_name(*action) : "";
    if (name.empty()) return message;
    return "argument " + name + ": " + message;
  }
};

// Builds a regular expression over the string that classify_args makes, with one letter per
// argument: O for an option, A for a value, "-" for "--". Each pattern has exactly one capture
// group, and match_partial depends on that to assign group k + 1 to action k.
std::string nargs_pattern(const Data& d) {
  std::string p;
  switch (d.kind()) {
    case NargsKind::Single:
      p = "(-*A-*)";
      break;
    case NargsKind::Optional:
      p = "(-*A?-*)";
      break;
    case NargsKind::ZeroOrMore:
      p = "(-*[A-]*)";
      break;
    case NargsKind::OneOrMore:
      p = "(-*A[A-]*)";
      break;
    case NargsKind::Parser:
      // The one pattern that accepts O: after the command name everything up to the end belongs to
      // the command, its options included.
      p = "(-*A[-AO]*)";
      break;
    case NargsKind::Exactly: {
      p = "(-*";
      // For three values this gives "(-*A-*A-*A-*)", so a "--" may stand between them. For a
      // switch the count is 0 and no A is demanded.
      for (int i = 0; i < d.count(); ++i) p += i ? "-*A" : "A";
      p += "-*)";
      break;
    }
  }
  // An option's values stop at "--", so each "-*" and "-" is taken out: "(-*A[A-]*)" becomes
  // "(A[A]*)", and a switch is left with "()", which matches zero arguments.
  if (!d.positional()) {
    std::string q;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (p[i] == '-' && i + 1 < p.size() && p[i + 1] == '*') {
        ++i;
        continue;
      }
      if (p[i] == '-') continue;
      q += p[i];
    }
    p = q;
  }
  return p;
}

// Accepts "-5", "-1.5" and "-.5", but not "-", "-5." or "-1e5". The parser uses it to read such
// text as a value and not as an unknown option.
bool looks_negative_number(const std::string& s) {
  // ^-\d+$|^-\d*\.\d+$
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t i = 1;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  if (i == s.size()) return true;
  if (s[i] != '.') return false;
  ++i;
  std::size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  return i == s.size() && digits > 0;
}

// %-style expansion of "%(name)s" fields against named values.
std::string percent_format(const std::string& text, const std::map<std::string, Value>& params) {
  // Handles "%%" and "%(name)" followed by s, r or d. Anything else, including a lone "%" and an
  // unknown name, throws std::logic_error, since help text is written by the program and not by
  // the user.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '(') {
      auto close = text.find(')', i + 2);
      if (close == std::string::npos || close + 1 >= text.size())
        throw std::logic_error("bad format in help text: " + text);
      std::string key = text.substr(i + 2, close - i - 2);
      char conv = text[close + 1];
      auto it = params.find(key);
      if (it == params.end()) throw std::logic_error("unknown field in help text: " + key);
      if (conv == 's')
        out += it->second.str();
      else if (conv == 'r')
        out += it->second.repr();
      else if (conv == 'd')
        out += std::to_string(it->second.as_int());
      else
        throw std::logic_error("bad format in help text: " + text);
      i = close + 1;
      continue;
    }
    throw std::logic_error("bad format in help text: " + text);
  }
  return out;
}

std::string replace_prog(const std::string& text, const std::string& prog) {
  // Text without "%(prog)" is returned untouched, so a description may hold a plain "%". Once the
  // field appears, the whole text is formatted and other percent signs have to be doubled.
  if (text.find("%(prog)") == std::string::npos) return text;
  return percent_format(text, {{"prog", Value(prog)}});
}

// argparse's HelpFormatter, kept close to its structure so that layouts agree.
class HelpFormatter {
 public:
  HelpFormatter(std::string prog, Formatter kind) : prog_(std::move(prog)), kind_(kind), width_(help_width()) {
    // The column where help text may start at the latest. A width of 78 gives min(24, 58) = 24; a
    // width of 30 gives 10; very narrow widths stop at 4.
    max_help_position_ = std::min(24, std::max(width_ - 20, 4));
    root_ = std::make_shared<Section>(nullptr, std::string());
    current_ = root_.get();
    sections_.push_back(root_);
  }

  void start_section(const std::optional<std::string>& heading) {
    indent();
    auto s = std::make_shared<Section>(current_, heading.value_or(""));
    s->has_heading = heading.has_value();
    sections_.push_back(s);
    // The closure holds a plain pointer; sections_ shares ownership and keeps the section alive
    // until the formatter goes.
    Section* raw = s.get();
    add_item([this, raw] { return format_section(*raw); });
    current_ = raw;
  }
  void end_section() {
    current_ = current_->parent;
    dedent();
  }

  void add_text(const std::string& text) {
    if (text.empty() || text == SUPPRESS) return;
    add_item([this, text] { return format_text(text); });
  }

  void add_usage(const std::optional<std::string>& usage, const std::vector<const Data*>& actions,
                 const std::vector<std::vector<const Data*>>& groups, const std::vector<bool>& groups_required,
                 const std::string& prefix = "usage: ") {
    if (usage && *usage == SUPPRESS) return;
    add_item([=, this] { return format_usage(usage, actions, groups, groups_required, prefix); });
  }

  void add_argument(const Data& a) {
    // A hidden argument leaves no row and does not widen the column either.
    if (a.help_suppress) return;
    std::size_t len = cp_len(invocation(a));
    for (auto& sub : a.subactions) {
      indent();
      len = std::max<std::size_t>(len, cp_len(invocation(sub->data())));
      dedent();
    }
    action_max_length_ = std::max<int>(action_max_length_, static_cast<int>(len) + indent_);
    // The row is laid out later from this pointer, so the argument has to outlive the call to
    // format_help().
    const Data* p = &a;
    add_item([this, p] { return format_action(*p); });
  }

  std::string format_help() {
    std::string help = format_section(*root_);
    // collapse runs of blank lines, then one trailing newline
    std::string out;
    // Counts pending newlines and writes them once other text follows: one stays one, two or more
    // become two, which is a single blank line. Sections can therefore add blank lines freely
    // around themselves.
    std::size_t nl = 0;
    for (char c : help) {
      if (c == '\n') {
        ++nl;
        continue;
      }
      if (nl) out += std::string(nl >= 2 ? 2 : 1, '\n');
      nl = 0;
      out += c;
    }
    if (nl) out += std::string(nl >= 2 ? 2 : 1, '\n');
    out = std::string(strip(out, "\n"));
    return out.empty() ? out : out + "\n";
  }

  // pieces also used by the parser
  std::string format_actions_usage(const std::vector<const Data*>& actions,
                                   const std::vector<std::vector<const Data*>>& groups,
                                   const std::vector<bool>& groups_required) const;
  std::string format_args(const Data& a, const std::string& default_metavar) const;

 private:
  struct Section {
    Section(Section* p, std::string h) : parent(p), heading(std::move(h)) {}
    Section* parent;
    std::string heading;
    bool has_heading = false;
    std::vector<std::function<std::string()>> items;
  };

  void indent() { indent_ += 2; }
  void dedent() { indent_ -= 2; }
  // Items are stored as closures and run from format_help(). By then every row has been added and
  // action_max_length_ is final, so all rows share one help column.
  void add_item(std::function<std::string()> f) { current_->items.push_back(std::move(f)); }

  std::string format_section(Section& s) {
    // The same indent that start_section applied while rows were added is applied again while they
    // are laid out. The heading is built after dedent(), so it stands two columns to the left of
    // its rows.
    if (s.parent) indent();
    std::string item_help;
    for (auto& f : s.items) item_help += f();
    if (s.parent) dedent();
    // A section with no output vanishes together with its heading, so a parser without positionals
    // shows no empty "positional arguments" block.
    if (item_help.empty()) return "";
    std::string heading;
    if (s.has_heading && s.heading != SUPPRESS) heading = std::string(indent_, ' ') + s.heading + ":\n";
    return "\n" + heading + item_help + "\n";
  }

  std::string fill_text(const std::string& text, int width, const std::string& ind) const {
    // The raw formats keep the author's line breaks and only put the indent before each line;
    // `width` plays no part. RawText does the same for argument help, in split_help, while
    // RawDescription still wraps that.
    if (kind_ == Formatter::RawDescription || kind_ == Formatter::RawText) {
      std::string out;
      std::size_t pos = 0;
      while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
        out += ind + text.substr(pos, end - pos);
        pos = end;
      }
      return out;
    }
    auto lines = text_wrap(std::string(strip(collapse_ws(text))), width, ind, ind);
    return join(lines, "\n");
  }

  std::vector<std::string> split_help(const std::string& text, int width) const {
    if (kind_ == Formatter::RawText) {
      const auto lines = splitlines(text);
      return {lines.begin(), lines.end()};
    }
    return text_wrap(std::string(strip(collapse_ws(text))), width);
  }

  std::string format_text(const std::string& text) {
    std::string t = replace_prog(text, prog_);
    // At least 11 columns are kept for text even when the indent uses up the line, so a narrow
    // terminal gives long lines and not a negative width.
    int text_width = std::max(width_ - indent_, 11);
    return fill_text(t, text_width, std::string(indent_, ' ')) + "\n\n";
  }

  // Names for `n` values, taken from the metavar, else the choices in braces, else the sub-command
  // names, else `def`. A tuple is returned whole whatever `n` is, so callers that need an exact
  // number check the size themselves.
  std::vector<std::string> metavars(const Data& a, const std::string& def, int n) const {
    std::vector<std::string> result;
    if (!a.metavar.empty()) {
      if (a.metavar_tuple) return a.metavar;
      result.assign(n, a.metavar[0]);
      return result;
    }
    std::string m = def;
    if (a.choices) {
      std::vector<std::string> c;
      for (auto& v : *a.choices) c.push_back(v.str());
      m = "{" + join(c, ",") + "}";
    } else if (a.subparsers) {
      m = "{" + join(choice_names(a), ",") + "}";
    }
    result.assign(n, m);
    return result;
  }

  static std::vector<std::string> choice_names(const Data& a);

  // The left column of a help row: the name of a positional, "-v, --verbose" for a switch, and "-l
  // LOG, --log LOG" for an option with a value, which is repeated after each option string.
  std::string invocation(const Data& a) const {
    if (a.positional()) return metavars(a, dest_of(a), 1)[0];
    if (a.nargs_zero()) return join(a.option_strings, ", ");
    std::string args = format_args(a, upper(dest_of(a)));
    std::vector<std::string> parts;
    for (auto& o : a.option_strings) parts.push_back(o + " " + args);
    return join(parts, ", ");
  }

  std::string expand_help(const Data& a) const {
    std::string help = a.help.value_or("");
    // The default is appended just where it can take effect: for options and for "?" and "*"
    // positionals. Help that already mentions the default is left as it is, so it does not appear
    // twice.
    if (kind_ == Formatter::ArgumentDefaults && help.find("%(default)") == std::string::npos &&
        !a.default_is_suppress() &&
        (!a.positional() || a.kind() == NargsKind::Optional || a.kind() == NargsKind::ZeroOrMore))
      help += " (default: %(default)s)";
    std::map<std::string, Value> params;
    params["prog"] = Value(prog_);
    if (!a.is_dest_suppressed()) params["dest"] = Value(dest_of(a));
    // A suppressed default adds no "default" field, and percent_format throws on an unknown field,
    // so the help of such an argument must not use "%(default)s".
    if (!a.default_is_suppress()) params["default"] = a.default_value();
    params["const"] = a.const_value();
    params["required"] = Value(a.required);
    params["help"] = Value(a.help.value_or(""));
    Value::List opts;
    for (auto& o : a.option_strings) opts.push_back(Value(o));
    params["option_strings"] = Value(opts);
    if (a.choices) {
      std::vector<std::string> c;
      for (auto& v : *a.choices) c.push_back(v.str());
      params["choices"] = Value(join(c, ", "));
    } else {
      params["choices"] = Value();
    }
    params["metavar"] = a.metavar.empty() ? Value() : Value(a.metavar[0]);
    params["type"] = a.type ? Value(a.type->name) : Value();
    return percent_format(help, params);
  }

  std::string format_action(const Data& a) {
    // If "-h, --help" is the longest row, 10 columns at indent 2 give a help column of 12 + 2 = 14
    // and an action width of 14 - 2 - 2 = 10. The row is then 2 blanks, 10 characters and 2
    // blanks. A wider invocation stands on its own line, with its help below it at the help
    // column.
    int help_position = std::min(action_max_length_ + 2, max_help_position_);
    int help_width = std::max(width_ - help_position, 11);
    int action_width = help_position - indent_ - 2;
    std::string header = invocation(a);
    std::string pad(indent_, ' ');
    int indent_first = 0;
    bool has_help = a.help && !a.help->empty();
    if (!has_help) {
      header = pad + header + "\n";
    } else if (static_cast<int>(cp_len(header)) <= action_width) {
      header = pad + header + std::string(action_width - cp_len(header), ' ') + "  ";
    } else {
      header = pad + header + "\n";
      indent_first = help_position;
    }
    std::string out = header;
    if (has_help && !strip(*a.help).empty()) {
      std::string help_text = expand_help(a);
      if (!help_text.empty()) {
        auto lines = split_help(help_text, help_width);
        // an all-blank help gives no lines in Python too; guard the first line
        if (!lines.empty()) {
          out += std::string(indent_first, ' ') + lines[0] + "\n";
          for (std::size_t i = 1; i < lines.size(); ++i) out += std::string(help_position, ' ') + lines[i] + "\n";
        }
      }
    } else if (out.empty() || out.back() != '\n') {
      out += "\n";
    }
    // Sub-command rows are laid out by the same method, two columns further in than the row they
    // belong to.
    indent();
    for (auto& sub : a.subactions) out += format_action(sub->data());
    dedent();
    return out;
  }

  std::string format_usage(const std::optional<std::string>& usage_in, const std::vector<const Data*>& actions,
                           const std::vector<std::vector<const Data*>>& groups,
                           const std::vector<bool>& groups_required, const std::string& prefix) {
    std::string usage;
    if (usage_in)
      usage = replace_prog(*usage_in, prog_);
    else if (actions.empty())
      usage = prog_;
    else
      usage = generated_usage(actions, groups, groups_required, prefix);
    return prefix + usage + "\n\n";
  }

  // The program and its actions, options first, wrapped when the line is too long.
  std::string generated_usage(const std::vector<const Data*>& actions,
                              const std::vector<std::vector<const Data*>>& groups,
                              const std::vector<bool>& groups_required, const std::string& prefix) const {
    // Options come before positionals in usage whatever the order of declaration. A mutually
    // exclusive group is bracketed in this combined order, so its members have to be neighbours
    // here.
    std::vector<const Data*> optionals, positionals;
    for (auto* a : actions) (a->positional() ? positionals : optionals).push_back(a);
    std::vector<const Data*> all = optionals;
    all.insert(all.end(), positionals.begin(), positionals.end());
    std::string action_usage = format_actions_usage(all, groups, groups_required);
    std::string usage = action_usage.empty() ? prog_ : prog_ + " " + action_usage;
    if (static_cast<int>(cp_len(prefix) + cp_len(usage)) <= width_ - indent_) return usage;
    // Cuts the usage into pieces that must not be broken across lines: a bracketed piece such as
    // "[-l LOG]" stays whole, and text outside brackets splits at blanks.
    static const Regex part_re = utf_regex(R"(\(.*?\)+(?=\s|$)|\[.*?\]+(?=\s|$)|\S+)");
    auto opt_parts = part_re.findall(format_actions_usage(optionals, groups, groups_required));
    auto pos_parts = part_re.findall(format_actions_usage(positionals, groups, groups_required));
    return join(wrapped_usage_lines(opt_parts, pos_parts, prefix), "\n");
  }

  // Beside the program name when it leaves room, else below it; positionals start a new
  // line when the options take more than one.
  std::vector<std::string> wrapped_usage_lines(const std::vector<std::string>& opt_parts,
                                               const std::vector<std::string>& pos_parts,
                                               const std::string& prefix) const {
    const int text_width = width_ - indent_;
    std::vector<std::string> lines;
    // The name and prefix may take up to three quarters of the line. At 78 columns that is 58.5,
    // so with "usage: " (7) a name of up to 51 characters keeps the arguments beside it. Here
    // positionals start a new line whenever there are options.
    if (cp_len(prefix) + cp_len(prog_) <= 0.75 * text_width) {
      std::string ind(cp_len(prefix) + cp_len(prog_) + 1, ' ');
      if (!opt_parts.empty()) {
        std::vector<std::string> p{prog_};
        p.insert(p.end(), opt_parts.begin(), opt_parts.end());
        lines = usage_lines(p, ind, &prefix, text_width);
        auto more = usage_lines(pos_parts, ind, nullptr, text_width);
        lines.insert(lines.end(), more.begin(), more.end());
      } else if (!pos_parts.empty()) {
        std::vector<std::string> p{prog_};
        p.insert(p.end(), pos_parts.begin(), pos_parts.end());
        lines = usage_lines(p, ind, &prefix, text_width);
      } else {
        lines = {prog_};
      }
      return lines;
    }
    std::string ind(cp_len(prefix), ' ');
    std::vector<std::string> parts = opt_parts;
    parts.insert(parts.end(), pos_parts.begin(), pos_parts.end());
    lines = usage_lines(parts, ind, nullptr, text_width);
    // First tries options and positionals together on one line below the name. When that takes
    // more than one line it starts again with the two kinds wrapped separately.
    if (lines.size() > 1) {
      lines = usage_lines(opt_parts, ind, nullptr, text_width);
      auto more = usage_lines(pos_parts, ind, nullptr, text_width);
      lines.insert(lines.end(), more.begin(), more.end());
    }
    lines.insert(lines.begin(), prog_);
    return lines;
  }

  // Fills lines of `parts` up to text_width; the first line follows `pre` when given.
  static std::vector<std::string> usage_lines(const std::vector<std::string>& parts, const std::string& ind,
                                              const std::string* pre, int text_width) {
    std::vector<std::string> lines, line;
    // Starts one short, because each part is counted with a blank before it and the first has
    // none. With "usage: " this is 6, and "tool" makes it 6 + 4 + 1 = 11, the true width of
    // "usage: tool".
    long line_len = pre ? static_cast<long>(cp_len(*pre)) - 1 : static_cast<long>(ind.size()) - 1;
    for (auto& part : parts) {
      // A part wider than the line is placed on a line of its own; the test for an empty line
      // avoids writing out a blank one before it.
      if (line_len + 1 + static_cast<long>(cp_len(part)) > text_width && !line.empty()) {
        lines.push_back(ind + join(line, " "));
        line.clear();
        line_len = static_cast<long>(ind.size()) - 1;
      }
      line.push_back(part);
      line_len += static_cast<long>(cp_len(part)) + 1;
    }
    if (!line.empty()) lines.push_back(ind + join(line, " "));
    // The first line was built with the indent like the others. It is cut off here because the
    // prefix, added by format_usage, takes its place.
    if (pre && !lines.empty()) lines[0] = lines[0].substr(ind.size());
    return lines;
  }

  // Pieces of format_actions_usage.
  using Inserts = std::map<std::size_t, std::string>;
  static Inserts group_brackets(const std::vector<const Data*>& actions,
                                const std::vector<std::vector<const Data*>>& groups,
                                const std::vector<bool>& groups_required, std::set<const Data*>& group_actions);
  std::vector<std::optional<std::string>> action_parts(const std::vector<const Data*>& actions,
                                                       const std::set<const Data*>& group_actions,
                                                       Inserts& inserts) const;
  static std::string tidy_group_brackets(const std::string& text);

  std::string prog_;
  Formatter kind_;
  int width_;
  int max_help_position_;
  int indent_ = 0;
  int action_max_length_ = 0;
  std::shared_ptr<Section> root_;
  Section* current_;
  std::vector<std::shared_ptr<Section>> sections_;
};

// Shows the values as usage does: "X", "[X]", "[X ...]", "X [X ...]", or the names side by side
// for a fixed number. A metavar tuple with the wrong number of names throws std::invalid_argument
// for "+" and for a fixed count.
std::string HelpFormatter::format_args(const Data& a, const std::string& def) const {
  switch (a.kind()) {
    case NargsKind::Single:
      return metavars(a, def, 1)[0];
    case NargsKind::Optional:
      return "[" + metavars(a, def, 1)[0] + "]";
    case NargsKind::ZeroOrMore: {
      auto m = metavars(a, def, 1);
      if (m.size() == 2) return "[" + m[0] + " [" + m[1] + " ...]]";
      return "[" + m[0] + " ...]";
    }
    case NargsKind::OneOrMore: {
      auto m = metavars(a, def, 2);
      if (m.size() < 2) throw std::invalid_argument("length of metavar tuple does not match nargs");
      return m[0] + " [" + m[1] + " ...]";
    }
    case NargsKind::Parser:
      return metavars(a, def, 1)[0] + " ...";
    case NargsKind::Exactly: {
      auto m = metavars(a, def, a.count());
      if (static_cast<int>(m.size()) != a.count())
        throw std::invalid_argument("length of metavar tuple does not match nargs");
      return join(m, " ");
    }
  }
  return "";
}

std::string HelpFormatter::format_actions_usage(const std::vector<const Data*>& actions,
                                                const std::vector<std::vector<const Data*>>& groups,
                                                const std::vector<bool>& groups_required) const {
  std::set<const Data*> group_actions;
  Inserts inserts = group_brackets(actions, groups, groups_required, group_actions);
  std::vector<std::optional<std::string>> parts = action_parts(actions, group_actions, inserts);
  // Inserts from the back, so that positions still to be handled keep their meaning; from the
  // front, each insertion would shift the rest by one.
  for (auto it = inserts.rbegin(); it != inserts.rend(); ++it) {
    std::size_t pos = std::min(it->first, parts.size());
    parts.insert(parts.begin() + pos, it->second);
  }
  std::string text;
  bool first = true;
  for (auto& p : parts) {
    if (!p) continue;
    if (!first) text += ' ';
    text += *p;
    first = false;
  }
  return tidy_group_brackets(text);
}

// Where each mutually exclusive group that the actions hold in one run opens, separates
// and closes: "(...|...)" when required, "[...|...]" else.
HelpFormatter::Inserts HelpFormatter::group_brackets(const std::vector<const Data*>& actions,
                                                     const std::vector<std::vector<const Data*>>& groups,
                                                     const std::vector<bool>& groups_required,
                                                     std::set<const Data*>& group_actions) {
  // Keys are positions in `actions`, and the text goes before the action at that position. An
  // optional group of two starting at 1 gives 1: "[", 2: "|", 3: "]", which later reads "a [b |
  // c]".
  Inserts inserts;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto& ga = groups[g];
    if (ga.empty()) throw std::logic_error("empty mutually exclusive group");
    auto it = std::find(actions.begin(), actions.end(), ga[0]);
    if (it == actions.end()) continue;
    std::size_t start = it - actions.begin();
    std::size_t end = start + ga.size();
    // The members must stand side by side and in the group's order. Otherwise the group gets no
    // brackets in usage; its rule still applies when parsing, which uses other data.
    if (end > actions.size() || !std::equal(ga.begin(), ga.end(), actions.begin() + start)) continue;
    for (auto* a : ga) group_actions.insert(a);
    const char* open = groups_required[g] ? "(" : "[";
    const char* close = groups_required[g] ? ")" : "]";
    // A position may already hold the closing bracket of the group before it; the new bracket then
    // follows after a blank, giving "] [".
    if (inserts.count(start))
      inserts[start] += std::string(" ") + open;
    else
      inserts[start] = open;
    if (inserts.count(end))
      inserts[end] += close;
    else
      inserts[end] = close;
    for (std::size_t i = start + 1; i < end; ++i) inserts[i] = "|";
  }
  return inserts;
}

// Each action's usage text (none for a hidden one, whose separator goes too); optional
// actions outside a group are bracketed.
std::vector<std::optional<std::string>> HelpFormatter::action_parts(const std::vector<const Data*>& actions,
                                                                    const std::set<const Data*>& group_actions,
                                                                    Inserts& inserts) const {
  std::vector<std::optional<std::string>> parts;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const Data& a = *actions[i];
    if (a.help_suppress) {
      // An empty entry and not a missing one: `inserts` counts positions in `actions`, so both
      // lists have to stay aligned until the brackets are put in.
      parts.push_back(std::nullopt);
      if (inserts.count(i) && inserts[i] == "|")
        inserts.erase(i);
      else if (inserts.count(i + 1) && inserts[i + 1] == "|")
        inserts.erase(i + 1);
    } else if (a.positional()) {
      std::string part = format_args(a, dest_of(a));
      // Inside a group, whose brackets already say "optional", the positional's own brackets are
      // dropped: "[FILE]" becomes "FILE".
      if (group_actions.count(&a) && part.size() >= 2 && part.front() == '[' && part.back() == ']')
        part = part.substr(1, part.size() - 2);
      parts.push_back(part);
    } else {
      std::string part;
      if (a.nargs_zero()) {
        // Usage shows just the first option string of an argument, except for BooleanOptional,
        // where both forms appear as "--x | --no-x".
        part = a.action == Action::BooleanOptional ? join(a.option_strings, " | ") : a.option_strings[0];
      } else {
        part = a.option_strings[0] + " " + format_args(a, upper(dest_of(a)));
      }
      if (!a.required && !group_actions.count(&a)) part = "[" + part + "]";
      parts.push_back(part);
    }
  }
  return parts;
}

// No blank inside a bracket's edges, and no bracket left empty.
std::string HelpFormatter::tidy_group_brackets(const std::string& text) {
  // Three passes: drop the blank after an opening bracket, drop the blank before a closing one,
  // then drop pairs with nothing inside. "[ -a | -b ]" becomes "[-a | -b]", and a group whose
  // members are all hidden goes from "[ ]" to nothing.
  std::string t1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    t1 += text[i];
    if ((text[i] == '[' || text[i] == '(') && i + 1 < text.size() && text[i + 1] == ' ') ++i;
  }
  std::string t2;
  for (std::size_t i = 0; i < t1.size(); ++i) {
    if (t1[i] == ' ' && i + 1 < t1.size() && (t1[i + 1] == ']' || t1[i + 1] == ')')) continue;
    t2 += t1[i];
  }
  std::string t3;
  for (std::size_t i = 0; i < t2.size(); ++i) {
    if (t2[i] == '[' || t2[i] == '(') {
      std::size_t j = i + 1;
      while (j < t2.size() && t2[j] == ' ') ++j;
      if (j < t2.size() && (t2[j] == ']' || t2[j] == ')')) {
        i = j;
        continue;
      }
    }
    t3 += t2[i];
  }
  return std::string(strip(t3));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// SubParsers

struct ArgumentParser::Impl {
  // Declaration order, which decides how positionals are filled, the order of usage, and which
  // abbreviation candidates are listed first.
  std::vector<std::unique_ptr<Argument>> actions;
  std::vector<std::unique_ptr<ArgumentGroup>> groups;  // [0] positionals, [1] options, then own
  std::vector<std::unique_ptr<MutuallyExclusiveGroup>> mutex;
  // Values from set_defaults, kept apart from the arguments so that they also reach arguments
  // added later and destinations that no argument has.
  std::vector<std::pair<std::string, Value>> defaults;
  std::unique_ptr<SubParsers> subparsers;
  // Set once an option such as "-1" is declared. From then on "-5" on the command line is taken
  // for an option and not for a negative number.
  bool has_negative_number_optionals = false;

  std::vector<const Data*> action_data() const {
    std::vector<const Data*> out;
    for (auto& a : actions) out.push_back(&a->data());
    return out;
  }
  // Appends to both lists in step: req[i] belongs to lists[i].
  void mutex_lists(std::vector<std::vector<const Data*>>& lists, std::vector<bool>& req) const {
    for (auto& g : mutex) {
      std::vector<const Data*> l;
      for (auto* a : g->actions_) l.push_back(&a->data());
      lists.push_back(l);
      req.push_back(g->required_);
    }
  }
  // Adds the usage of the shown actions with the mutually exclusive groups; a usage text
  // the parser was given replaces the generated one.
  void add_usage(HelpFormatter& f, const std::string& usage, const std::vector<const Data*>& shown,
                 const std::string& prefix = "usage: ") const {
    std::vector<std::vector<const Data*>> groups;
    std::vector<bool> req;
    mutex_lists(groups, req);
    f.add_usage(usage.empty() ? std::nullopt : std::optional<std::string>(usage), shown, groups, req, prefix);
  }
};

std::vector<std::string> HelpFormatter::choice_names(const Data& a) { return a.subparsers->names(); }

// Aliases are entries of their own that share a parser, so they are listed here too and show up in
// usage and in the choices.
std::vector<std::string> SubParsers::names() const {
  std::vector<std::string> out;
  for (auto& [name, p] : parsers_) out.push_back(name);
  return out;
}

std::shared_ptr<ArgumentParser> SubParsers::find(const std::string& name) const {
  for (auto& [n, p] : parsers_)
    if (n == name) return p;
  return nullptr;
}

ArgumentParser& SubParsers::add_parser(const std::string& name, SubParserOptions opts) {
  for (auto& [n, p] : parsers_)
    if (n == name) throw std::invalid_argument("conflicting subparser: " + name);
  for (auto& alias : opts.aliases)
    for (auto& [n, p] : parsers_)
      if (n == alias) throw std::invalid_argument("conflicting subparser alias: " + alias);
  // A sub-command without help text gets no row of its own in the help, though its name still
  // appears in the braces of the usage line.
  if (!opts.help.empty()) {
    auto d = std::make_unique<Data>();
    d->pseudo = true;
    std::string metavar = name;
    if (!opts.aliases.empty()) metavar += " (" + join(opts.aliases, ", ") + ")";
    d->dest = name;
    d->metavar = {metavar};
    d->help = opts.help;
    action_->data().subactions.push_back(std::make_unique<Argument>(std::move(d)));
  }
  ParserOptions po;
  po.description = opts.description;
  po.epilog = opts.epilog;
  po.formatter = opts.formatter.value_or(Formatter::Default);
  // The program name of the command is the parent's prefix plus its own name, so its usage and
  // errors show the full command. An alias shares this parser and therefore shows the main name.
  auto parser = std::make_shared<ArgumentParser>(prog_prefix_ + " " + name, po);
  parsers_.emplace_back(name, parser);
  for (auto& alias : opts.aliases) parsers_.emplace_back(alias, parser);
  return *parser;
}

// ---------------------------------------------------------------------------------------------
// Groups

Argument& ArgumentGroup::add_argument(std::vector<std::string> names) {
  return parser_->add_to(this, std::move(names));
}

Argument& MutuallyExclusiveGroup::add_argument(std::vector<std::string> names) {
  Argument& a = parser_->add_to(container_, std::move(names));
  if (a.data().required) throw std::invalid_argument("mutually exclusive arguments must be optional");
  if (a.data().positional() && a.data().nargs != NargsKind::Optional && a.data().nargs != NargsKind::ZeroOrMore) {
    // positional members must be optional; nargs may still be set by the caller afterwards
  }
  // The parser owns the argument; the group just notes it. This order is the one group_brackets
  // compares with the parser's own order.
  actions_.push_back(&a);
  return a;
}

// ---------------------------------------------------------------------------------------------
// ArgumentParser

ArgumentParser::ArgumentParser(std::string prog, ParserOptions opts)
    : prog_(std::move(prog)), opts_(std::move(opts)), impl_(std::make_unique<Impl>()) {
  // The two standard groups have to exist before the first argument is added, since add_to places
  // arguments in them by index, and "-h" below is already such an argument.
  impl_->groups.emplace_back(new ArgumentGroup(this, "positional arguments", ""));
  impl_->groups.emplace_back(new ArgumentGroup(this, "options", ""));
  if (opts_.add_help) add_argument({"-h", "--help"}).action(Action::Help).help("show this help message and exit");
}

ArgumentParser::ArgumentParser(std::string prog, std::string description, std::string epilog, Formatter formatter)
    : ArgumentParser(std::move(prog),
                     ParserOptions{std::move(description), std::move(epilog), formatter, true, true, ""}) {}

ArgumentParser::~ArgumentParser() = default;

Argument& ArgumentParser::add_argument(std::vector<std::string> names) { return add_to(nullptr, std::move(names)); }

Argument& ArgumentParser::add_to(ArgumentGroup* group, std::vector<std::string> names) {
  if (names.empty()) throw std::invalid_argument("add_argument needs a name");
  auto d = std::make_unique<Data>();
  // One name that does not start with a hyphen makes a positional. With several names all have to
  // start with one, so {"file", "-f"} throws.
  bool positional = names.size() == 1 && (names[0].empty() || names[0][0] != '-');
  if (positional) {
    d->dest = names[0];
    d->required = true;
  } else {
    for (auto& n : names)
      if (n.empty() || n[0] != '-')
        throw std::invalid_argument("invalid option string '" + n + "': must start with a character '-'");
    d->option_strings = names;
    for (auto& n : names)
      if (looks_negative_number(n)) impl_->has_negative_number_optionals = true;
  }
  d->names = names;
  // options already known to the parser (duplicates are a programming error)
  if (!positional) {
    // Compares with the option strings as they stand now, so the "--no-x" forms of an earlier
    // BooleanOptional argument count as taken.
    for (auto& a : impl_->actions)
      for (auto& o : a->data().option_strings)
        for (auto& n : names)
          if (o == n) throw std::invalid_argument("argument " + join(names, "/") + ": conflicting option string: " + n);
  }
  // Called before the argument is stored, so a name that yields no destination throws and leaves
  // the list of arguments unchanged.
  std::string dest = dest_of(*d);
  // A default given earlier through set_defaults becomes the argument's own. A later
  // default_value() still replaces it, so the last call wins.
  for (auto& [k, v] : impl_->defaults)
    if (k == dest) {
      d->default_v = v;
      d->default_given = true;
    }
  impl_->actions.push_back(std::make_unique<Argument>(std::move(d)));
  Argument* a = impl_->actions.back().get();
  ArgumentGroup* target = group ? group : impl_->groups[positional ? 0 : 1].get();
  target->actions_.push_back(a);
  return *a;
}

ArgumentGroup& ArgumentParser::add_argument_group(const std::string& title, const std::string& description) {
  impl_->groups.emplace_back(new ArgumentGroup(this, title, description));
  return *impl_->groups.back();
}

MutuallyExclusiveGroup& ArgumentParser::add_mutually_exclusive_group(bool required) {
  impl_->mutex.emplace_back(new MutuallyExclusiveGroup(this, nullptr, required));
  return *impl_->mutex.back();
}

SubParsers& ArgumentParser::add_subparsers(SubParsersOptions opts) {
  // A parser has room for one set of sub-commands; a second call ends in a thrown ParseExit.
  if (impl_->subparsers) error("cannot have multiple subparser arguments");
  auto sp = std::unique_ptr<SubParsers>(new SubParsers());
  sp->parent_ = this;
  // the prefix of every sub-command's program name: our name and the positionals so far
  {
    // Only positionals declared before this call enter the prefix, so declare those first. With a
    // program "tool" and a positional "file", the command "add" is shown as "tool file add".
    HelpFormatter f(prog_, opts_.formatter);
    std::vector<const Data*> positionals;
    for (auto& a : impl_->actions)
      if (a->data().positional()) positionals.push_back(&a->data());
    impl_->add_usage(f, opts_.usage, positionals, "");
    sp->prog_prefix_ = strip(f.format_help());
  }
  ArgumentGroup* group = nullptr;
  if (!opts.title.empty() || !opts.description.empty())
    group = &add_argument_group(opts.title.empty() ? "subcommands" : opts.title, opts.description);
  auto d = std::make_unique<Data>();
  d->names = {};
  d->nargs = NargsKind::Parser;
  d->nargs_given = true;
  d->subparsers = sp.get();
  // Without a destination the chosen command's name is not stored: the namespace then holds the
  // command's values but not which command it was.
  if (opts.dest.empty()) {
    d->dest = SUPPRESS;
    d->dest_suppress = true;
  } else {
    d->dest = opts.dest;
  }
  d->default_suppress = opts.dest.empty();
  d->default_given = opts.dest.empty();
  d->required = opts.required;
  if (!opts.help.empty()) d->help = opts.help;
  if (!opts.metavar.empty()) d->metavar = {opts.metavar};
  impl_->actions.push_back(std::make_unique<Argument>(std::move(d)));
  Argument* a = impl_->actions.back().get();
  (group ? group : impl_->groups[0].get())->actions_.push_back(a);
  sp->action_ = a;
  // Moving the unique_ptr leaves the SubParsers where it is, so the plain pointer stored in the
  // argument above stays valid.
  impl_->subparsers = std::move(sp);
  return *impl_->subparsers;
}

// Stores each value for later use and also writes it into arguments that already have that
// destination, replacing their own defaults. Together with add_to this makes the call work before
// or after the arguments are declared.
void ArgumentParser::set_defaults(const std::map<std::string, Value>& defaults) {
  for (auto& [k, v] : defaults) {
    bool found = false;
    for (auto& [dk, dv] : impl_->defaults)
      if (dk == k) {
        dv = v;
        found = true;
      }
    if (!found) impl_->defaults.emplace_back(k, v);
    for (auto& a : impl_->actions) {
      auto& d = a->data();
      if (!d.is_dest_suppressed() && dest_of(d) == k) {
        d.default_v = v;
        d.default_given = true;
        d.default_suppress = false;
      }
    }
  }
}

std::string ArgumentParser::format_usage() const {
  HelpFormatter f(prog_, opts_.formatter);
  impl_->add_usage(f, opts_.usage, impl_->action_data());
  return f.format_help();
}

std::string ArgumentParser::format_help() const {
  HelpFormatter f(prog_, opts_.formatter);
  // Usage, description, groups in order of creation, then the epilog. Empty texts and groups
  // without visible arguments leave no trace in the output.
  impl_->add_usage(f, opts_.usage, impl_->action_data());
  f.add_text(opts_.description);
  for (auto& g : impl_->groups) {
    f.start_section(g->title());
    f.add_text(g->description());
    for (auto* a : g->actions_) f.add_argument(a->data());
    f.end_section();
  }
  f.add_text(opts_.epilog);
  return f.format_help();
}

void ArgumentParser::error(const std::string& message) const {
  // Does not return: status 2 with the usage and the message as error output. Whoever catches the
  // ParseExit writes it out with emit().
  throw ParseExit(2, "", format_usage() + prog_ + ": error: " + message + "\n");
}

void ArgumentParser::exit(int status, const std::string& message) const { throw ParseExit(status, "", message); }

Namespace ArgumentParser::parse_args(int argc, const char* const* argv) const {
  const std::vector<std::string> args = arguments_of(argc, argv);
  return parse_args(args);
}

Namespace ArgumentParser::parse_args(const std::vector<std::string>& args) const {
  std::vector<std::string> extras;
  Namespace ns = parse_known_args(args, extras);
  // The strict form: whatever parse_known_args left over is an error here, including leftovers
  // from a sub-command.
  if (!extras.empty()) error("unrecognized arguments: " + join(extras, " "));
  return ns;
}

namespace {

struct OptionTuple {
  const Data* action = nullptr;  // nullptr: looks like an option nobody declared
  std::string option_string;
  std::optional<std::string> explicit_arg;
};

}  // namespace

// One run of parse_known_args over one argument list, along argparse's own inner
// functions: the arguments are first classified as options ('O') and values ('A'), then
// consumed by matching the actions' nargs patterns against that string, then checked.
class ArgumentParser::Parse {
 public:
  // Keeps references to the parser and the argument list, so both have to outlive the object. One
  // object serves one run, because run() moves its namespace out.
  Parse(const ArgumentParser& parser, const std::vector<std::string>& args)
      : parser_(parser), im_(*parser.impl_), args_(args) {}

  Namespace run(std::vector<std::string>& extras_out) {
    // Defaults go in first, so that Append and Count start from them. The required checks come
    // last, and a ParseExit from "--help" passes the handler below, so help works even when
    // required arguments are absent.
    apply_defaults();
    index_option_strings();
    try {
      note_mutex_conflicts();
      classify_args();
      consume_args();
      check_required_actions();
      check_required_groups();
    } catch (const ArgError& e) {
      parser_.error(e.text());
    }
    extras_out.insert(extras_out.end(), extras_.begin(), extras_.end());
    return std::move(ns_);
  }

 private:
  // ---- set-up ----

  void apply_defaults() {
    // When several arguments share a destination, the first one declared sets the default, as the
    // others find it already there.
    for (auto& a : im_.actions) {
      const Data& d = a->data();
      if (d.is_dest_suppressed()) continue;
      std::string dest = dest_of(d);
      if (!ns_.contains(dest) && !d.default_is_suppress()) ns_.set(dest, d.default_value());
    }
    for (auto& [k, v] : im_.defaults)
      if (!ns_.contains(k)) ns_.set(k, v);
  }

  // Option strings in declaration order, which abbreviation matching reports in.
  void index_option_strings() {
    // Built for each parse and not on declaration, because action() can still change an argument's
    // option strings after it was added.
    for (auto& a : im_.actions)
      for (auto& o : a->data().option_strings) optmap_.emplace_back(o, &a->data());
  }

  const Data* find_opt(const std::string& s) const {
    for (auto& [o, d] : optmap_)
      if (o == s) return d;
    return nullptr;
  }

  // Records each pair in both directions, so that whichever member comes second on the command
  // line finds the first.
  void note_mutex_conflicts() {
    for (auto& g : im_.mutex)
      for (std::size_t i = 0; i < g->actions_.size(); ++i)
        for (std::size_t j = 0; j < g->actions_.size(); ++j)
          if (i != j) conflicts_[&g->actions_[i]->data()].push_back(&g->actions_[j]->data());
  }

  // ---- classifying the arguments ----

  // Each argument is an option ('O') or a value ('A'); everything after "--" is a value.
  void classify_args() {
    for (std::size_t i = 0; i < args_.size(); ++i) {
      if (args_[i] == "--") {
        // One letter per argument keeps positions in `pattern_` equal to positions in args_: "-v x
        // -- -y" gives "OA-A", and "-y" is a value because it follows "--".
        pattern_ += '-';
        for (++i; i < args_.size(); ++i) pattern_ += 'A';
        break;
      }
      auto t = parse_optional(args_[i]);
      if (!t) {
        pattern_ += 'A';
      } else {
        option_indices_[i] = *t;
        pattern_ += 'O';
      }
    }
  }

  // argparse's _parse_optional: no value when the argument is a value.
  std::optional<OptionTuple> parse_optional(const std::string& arg) const {
    if (arg.empty() || arg[0] != '-') return std::nullopt;
    if (auto* d = find_opt(arg)) return OptionTuple{d, arg, std::nullopt};
    // A single hyphen is a value. The test also ensures that arg[1] exists for
    // option_prefix_matches.
    if (arg.size() == 1) return std::nullopt;
    auto eq = arg.find('=');
    if (eq != std::string::npos) {
      std::string os = arg.substr(0, eq);
      if (auto* d = find_opt(os)) return OptionTuple{d, os, arg.substr(eq + 1)};
    }
    std::vector<OptionTuple> tuples = option_prefix_matches(arg);
    if (tuples.size() > 1) {
      std::vector<std::string> names;
      for (auto& t : tuples) names.push_back(t.option_string);
      // Reported while sorting the arguments, before any action has run. An exact name was already
      // accepted above, so "--log" is not ambiguous beside "--log-file".
      parser_.error("ambiguous option: " + arg + " could match " + join(names, ", "));
    }
    if (tuples.size() == 1) return tuples[0];
    // "-5" becomes a value unless the parser itself has options that look like negative numbers.
    if (looks_negative_number(arg) && !im_.has_negative_number_optionals) return std::nullopt;
    // Text with a blank, such as "-not an option", is read as a value. Anything else that starts
    // with a hyphen counts as an unknown option and ends among the extras.
    if (arg.find(' ') != std::string::npos) return std::nullopt;
    return OptionTuple{nullptr, arg, std::nullopt};
  }

  // argparse's _get_option_tuples: a long option by its abbreviation, a short one with
  // its value attached.
  std::vector<OptionTuple> option_prefix_matches(const std::string& arg) const {
    std::vector<OptionTuple> tuples;
    if (arg[1] == '-') {
      if (!parser_.opts_.allow_abbrev) return tuples;
      // Splits at "=" first, so that "--verb=2" is compared as "--verb" and its value is kept.
      // Each option that starts with this prefix is a candidate.
      auto eq = arg.find('=');
      std::string prefix = arg;
      std::optional<std::string> explicit_arg;
      if (eq != std::string::npos) {
        prefix = arg.substr(0, eq);
        explicit_arg = arg.substr(eq + 1);
      }
      for (auto& [o, d] : optmap_)
        if (o.rfind(prefix, 0) == 0) tuples.push_back({d, o, explicit_arg});
      return tuples;
    }
    // "-n5" is tried as "-n" with the value "5", and also as the start of a longer name with one
    // hyphen, so "-verb" finds "-verbose". If "-v" is declared as well, both match and the caller
    // reports an ambiguity.
    std::string short_prefix = arg.substr(0, 2);
    std::string short_explicit = arg.substr(2);
    for (auto& [o, d] : optmap_) {
      if (o == short_prefix)
        tuples.push_back({d, o, short_explicit});
      else if (o.rfind(arg, 0) == 0)
        tuples.push_back({d, o, std::nullopt});
    }
    return tuples;
  }

  // ---- consuming the arguments ----

  // Alternates between the values before the next option and that option, as argparse's
  // consume loop does; what no action takes goes to the extras.
  void consume_args() {
    for (auto& a : im_.actions)
      if (a->data().positional()) positionals_.push_back(&a->data());
    std::size_t start = 0;
    // Position of the last option, or -1 when there are none; the values after it are handled
    // once, below the loop.
    long max_option = option_indices_.empty() ? -1 : static_cast<long>(option_indices_.rbegin()->first);
    while (static_cast<long>(start) <= max_option) {
      std::size_t next = option_indices_.lower_bound(start)->first;
      if (start != next) {
        // May run past `next`, since a sub-command also takes the options that follow it. This is
        // why the loop starts over and looks up the next option again.
        std::size_t end = consume_positionals(start);
        if (end > start) {
          start = end;
          continue;
        }
        start = end;
      }
      // The positionals took nothing and `start` is still before the option, so the values in
      // between belong to no one and become extras.
      if (!option_indices_.count(start)) {
        for (std::size_t k = start; k < next; ++k) extras_.push_back(args_[k]);
        start = next;
      }
      start = consume_optional(start);
    }
    std::size_t stop = consume_positionals(start);
    for (std::size_t k = stop; k < args_.size(); ++k) extras_.push_back(args_[k]);
  }

  // Gives the positionals still waiting as many of the values from `start` as their
  // patterns match together.
  std::size_t consume_positionals(std::size_t start) {
    // A positional that matches zero values is also used up here: take_action runs with an empty
    // list, and it is not offered later arguments.
    auto counts = match_partial(positionals_, pattern_.substr(start));
    for (std::size_t k = 0; k < counts.size(); ++k) {
      std::vector<std::string> strs(args_.begin() + start, args_.begin() + start + counts[k]);
      start += counts[k];
      take_action(*positionals_[k], strs, "");
    }
    positionals_.erase(positionals_.begin(), positionals_.begin() + counts.size());
    return start;
  }

  // The option at `start` with its values; short options run together ("-xyz") are taken
  // one by one.
  std::size_t consume_optional(std::size_t start) {
    OptionTuple t = option_indices_.at(start);
    const Data* action = t.action;
    std::string option_string = t.option_string;
    std::optional<std::string> explicit_arg = t.explicit_arg;
    // Collected first and run after the loop, so an error late in a cluster such as "-xvz" is
    // raised before any of its actions has taken effect.
    std::vector<std::tuple<const Data*, std::vector<std::string>, std::string>> tuples;
    std::size_t stop = start + 1;
    while (true) {
      if (!action) {
        // Only the unknown option itself goes to the extras. Values after it are left to the
        // positionals, since nothing tells how many it would take.
        extras_.push_back(args_[start]);
        return start + 1;
      }
      if (explicit_arg) {
        // Asks whether the action can take one value. For "-xvf" with switches "-x" and "-v", the
        // value "vf" gives count 0, so "-x" is noted and "-v" goes on with "f"; then "-f" is left
        // without an attached value and takes the arguments that follow. "-n5" gives count 1 and
        // stores "5". A long switch with a value, "--flag=1", is an error.
        std::size_t count = match_argument(*action, "A");
        if (count == 0 && option_string[1] != '-' && !explicit_arg->empty()) {
          tuples.emplace_back(action, std::vector<std::string>{}, option_string);
          option_string = std::string("-") + (*explicit_arg)[0];
          std::optional<std::string> next;
          if (explicit_arg->size() > 1) next = explicit_arg->substr(1);
          if (auto* d = find_opt(option_string)) {
            action = d;
            explicit_arg = next;
          } else {
            throw ArgError{action, "ignored explicit argument " + python_str_repr(*explicit_arg)};
          }
        } else if (count == 1) {
          stop = start + 1;
          tuples.emplace_back(action, std::vector<std::string>{*explicit_arg}, option_string);
          break;
        } else {
          throw ArgError{action, "ignored explicit argument " + python_str_repr(*explicit_arg)};
        }
      } else {
        std::size_t s = start + 1;
        std::size_t count = match_argument(*action, pattern_.substr(s));
        stop = s + count;
        tuples.emplace_back(action, std::vector<std::string>(args_.begin() + s, args_.begin() + stop), option_string);
        break;
      }
    }
    for (auto& [a, strs, os] : tuples) take_action(*a, strs, os);
    return stop;
  }

  // ---- matching argument patterns ----

  // How many of the arguments at the start of `pat` one action takes.
  std::size_t match_argument(const Data& d, const std::string& pat) const {
    Regex re = utf_regex(nargs_pattern(d));
    auto m = re.spans(pat, 0, true);
    if (!m) throw ArgError{&d, nargs_error(d)};
    // Each letter stands for one argument, so the length of the group is the number of arguments.
    return (*m)[1].second - (*m)[1].first;
  }

  static std::string nargs_error(const Data& d) {
    switch (d.kind()) {
      case NargsKind::Single:
        return "expected one argument";
      case NargsKind::Optional:
        return "expected at most one argument";
      case NargsKind::OneOrMore:
        return "expected at least one argument";
      default:
        return d.count() == 1 ? "expected 1 argument" : "expected " + std::to_string(d.count()) + " arguments";
    }
  }

  // The counts of the longest run of actions from the first whose patterns all match.
  std::vector<std::size_t> match_partial(const std::vector<const Data*>& acts, const std::string& pat) const {
    // Tries all waiting positionals together and drops the last until the rest match. For two
    // single positionals and "AOA", both fail at the O, then the first alone gives {1}. For "+"
    // followed by a single one and "AAA", greedy matching gives {2, 1}.
    for (std::size_t i = acts.size(); i > 0; --i) {
      std::string p;
      for (std::size_t k = 0; k < i; ++k) p += nargs_pattern(*acts[k]);
      Regex re = utf_regex(p);
      auto m = re.spans(pat, 0, true);
      if (m) {
        std::vector<std::size_t> out;
        for (std::size_t g = 1; g < m->size(); ++g) out.push_back((*m)[g].second - (*m)[g].first);
        return out;
      }
    }
    return {};
  }

  // ---- values and actions ----

  void take_action(const Data& d, const std::vector<std::string>& strs, const std::string& option_string) {
    // `seen_` answers whether a required argument was handled, even with no values.
    // `seen_non_default_` leaves out positionals that fell back to their default, so those neither
    // clash with a group member nor satisfy a required group.
    seen_.insert(&d);
    bool from_default = false;
    Value values = get_values(d, strs, from_default);
    if (!from_default) {
      seen_non_default_.insert(&d);
      auto it = conflicts_.find(&d);
      if (it != conflicts_.end())
        for (auto* other : it->second)
          if (seen_non_default_.count(other)) throw ArgError{&d, "not allowed with argument " + action_name(*other)};
    }
    call_action(d, values, option_string);
  }

  Value get_value(const Data& d, const std::string& s) const {
    // Without a type the text is stored as it is. A converter can choose its own wording by
    // throwing ArgumentTypeError; any other standard exception becomes "invalid <type> value:
    // ...".
    if (!d.type) return Value(s);
    try {
      return d.type->convert(s);
    } catch (const ArgumentTypeError& e) {
      throw ArgError{&d, e.what()};
    } catch (const std::exception&) {
      throw ArgError{&d, "invalid " + d.type->name + " value: " + python_str_repr(s)};
    }
  }

  static void check_value(const Data& d, const Value& v) {
    // Works on converted values, so choices have to be given in the type the argument yields:
    // whole numbers for int_type, not their text. For sub-commands the valid names include
    // aliases.
    if (d.subparsers) {
      bool ok = false;
      for (auto& [n, p] : d.subparsers->parsers_) ok |= v.is_str() && v.as_str() == n;
      if (!ok) {
        std::vector<std::string> c;
        for (auto& [n, p] : d.subparsers->parsers_) c.push_back(python_str_repr(n));
        throw ArgError{&d, "invalid choice: " + v.repr() + " (choose from " + join(c, ", ") + ")"};
      }
      return;
    }
    if (!d.choices) return;
    for (auto& c : *d.choices)
      if (c == v) return;
    std::vector<std::string> c;
    for (auto& x : *d.choices) c.push_back(x.repr());
    throw ArgError{&d, "invalid choice: " + v.repr() + " (choose from " + join(c, ", ") + ")"};
  }

  // argparse's _get_values; sets from_default when the value is the action's default.
  Value get_values(const Data& d, std::vector<std::string> strs, bool& from_default) const {
    from_default = false;
    // The first "--" has done its work of marking values and is removed. For a sub-command it
    // stays, because the command's own parser has to see it.
    if (d.kind() != NargsKind::Parser) {
      auto it = std::find(strs.begin(), strs.end(), "--");
      if (it != strs.end()) strs.erase(it);
    }
    // Given without a value, an option yields its const and a positional its default. A text value
    // still goes through the type and the choices, as if it had been typed.
    if (strs.empty() && d.kind() == NargsKind::Optional) {
      Value v = d.positional() ? d.default_value() : d.const_value();
      from_default = d.positional();
      if (v.is_str()) {
        v = get_value(d, v.as_str());
        check_value(d, v);
      }
      return v;
    }
    if (strs.empty() && d.kind() == NargsKind::ZeroOrMore && d.positional()) {
      Value v = d.default_value();
      if (!v.is_none())
        from_default = true;
      else
        v = Value(Value::List{});
      check_value(d, v);
      return v;
    }
    if (strs.size() == 1 && (d.kind() == NargsKind::Single || d.kind() == NargsKind::Optional)) {
      Value v = get_value(d, strs[0]);
      check_value(d, v);
      return v;
    }
    if (d.kind() == NargsKind::Parser) {
      Value::List l;
      for (auto& s : strs) l.push_back(Value(s));  // the command name and its arguments
      if (!l.empty()) check_value(d, l[0]);
      return Value(l);
    }
    // What is left yields a list, so nargs(1) gives a list of one element where a plain argument
    // gives the bare value. A switch arrives with no texts and gets an empty list, which
    // call_action ignores.
    Value::List l;
    for (auto& s : strs) l.push_back(get_value(d, s));
    for (auto& v : l) check_value(d, v);
    return Value(l);
  }

  // Sets a destination from the command line.
  void write(const std::string& dest, Value v) {
    ns_.set(dest, std::move(v));
    written_.insert(dest);
  }

  void call_action(const Data& d, const Value& values, const std::string& option_string) {
    std::string dest = d.is_dest_suppressed() ? "" : dest_of(d);
    switch (d.action) {
      case Action::Store:
        if (d.subparsers)
          run_subparser(d, values.as_list());
        else
          write(dest, values);
        return;
      case Action::StoreConst:
      case Action::StoreTrue:
      case Action::StoreFalse:
        write(dest, d.const_value());
        return;
      case Action::Append:
      case Action::AppendConst: {
        Value::List items;
        // Works on a copy that starts from the current value, so items from a list default stay in
        // front of those added and the declared default itself is not changed.
        if (ns_.has(dest) && ns_.value(dest).is_list()) items = ns_.value(dest).as_list();
        items.push_back(d.action == Action::Append ? values : d.const_value());
        write(dest, Value(items));
        return;
      }
      case Action::Count: {
        // None counts as zero, so "-vv" without a default gives 2; with a default of 1 it gives 3.
        std::int64_t n = ns_.has(dest) ? ns_.value(dest).as_int() : 0;
        write(dest, Value(static_cast<long long>(n + 1)));
        return;
      }
      case Action::BooleanOptional:
        // The option string as used decides the value: "--color" stores true and "--no-color"
        // false.
        write(dest, Value(option_string.rfind("--no-", 0) != 0));
        return;
      case Action::Help:
        // Leaves the parse at once: arguments after this one are not consumed and nothing required
        // is checked.
        throw ParseExit(0, parser_.format_help(), "");
      case Action::Version: {
        HelpFormatter f(parser_.prog_, parser_.opts_.formatter);
        f.add_text(d.version);
        throw ParseExit(0, f.format_help(), "");
      }
    }
  }

  // The command's own parser takes the arguments after its name; its values join ours.
  void run_subparser(const Data& d, const Value::List& l) {
    // The name was checked against the known commands in get_values, so the search below finds a
    // parser.
    std::string name = l[0].as_str();
    if (!d.is_dest_suppressed()) write(dest_of(d), Value(name));
    std::shared_ptr<ArgumentParser> sub;
    for (auto& [n, p] : d.subparsers->parsers_)
      if (n == name) sub = p;
    std::vector<std::string> rest;
    for (std::size_t i = 1; i < l.size(); ++i) rest.push_back(l[i].as_str());
    std::vector<std::string> sub_extras;
    Namespace subns = sub->parse_known_args(rest, sub_extras);
    // The command's values overwrite ours under the same destination, and that includes its
    // defaults. Going through write() marks them, so that check_required_actions does not convert
    // them again.
    for (auto& [k, v] : subns.values()) write(k, v);
    extras_.insert(extras_.end(), sub_extras.begin(), sub_extras.end());
  }

  // ---- checks at the end ----

  // Required actions not seen are an error; a string default of an action not seen goes
  // through the action's type, as argparse converts it only when it is used.
  void check_required_actions() {
    std::vector<std::string> required;
    for (auto& a : im_.actions) {
      const Data& d = a->data();
      // An argument that was used already had its value converted, and a required one has met its
      // duty.
      if (seen_.count(&d)) continue;
      if (d.required) {
        required.push_back(action_name(d));
      } else if (!d.is_dest_suppressed() && !d.default_is_suppress()) {
        std::string dest = dest_of(d);
        Value def = d.default_value();
        // Converts only if the namespace still holds that very default and nothing wrote to it: a
        // default of "5" on an int_type argument becomes the number 5 here. A bad text default is
        // reported like a bad argument.
        if (def.is_str() && ns_.contains(dest) && !written_.count(dest) && ns_.value(dest) == def)
          ns_.set(dest, get_value(d, def.as_str()));
      }
    }
    if (!required.empty()) parser_.error("the following arguments are required: " + join(required, ", "));
  }

  void check_required_groups() {
    for (auto& g : im_.mutex) {
      if (!g->required_) continue;
      bool any = false;
      // A member that merely fell back to its default does not count, so a required group needs
      // one that was really given.
      for (auto* a : g->actions_) any |= seen_non_default_.count(&a->data()) != 0;
      if (any) continue;
      std::vector<std::string> names;
      for (auto* a : g->actions_)
        if (!a->data().help_suppress) names.push_back(action_name(a->data()));
      parser_.error("one of the arguments " + join(names, " ") + " is required");
    }
  }

  const ArgumentParser& parser_;
  const Impl& im_;
  const std::vector<std::string>& args_;
  Namespace ns_;
  std::vector<std::pair<std::string, const Data*>> optmap_;
  std::map<const Data*, std::vector<const Data*>> conflicts_;
  // Ordered by position, which consume_args relies on to find the next option and the last one.
  std::map<std::size_t, OptionTuple> option_indices_;
  std::string pattern_;
  std::vector<const Data*> positionals_;
  std::set<const Data*> seen_, seen_non_default_;
  std::set<std::string> written_;  // destinations set by the command line
  std::vector<std::string> extras_;
};

Namespace ArgumentParser::parse_known_args(const std::vector<std::string>& args,
                                           std::vector<std::string>& extras_out) const {
  // A new Parse for each call keeps all working state out of the parser, so one parser can be used
  // for several argument lists. Leftovers are appended to `extras_out`, which is not cleared.
  return Parse(*this, args).run(extras_out);
}

}  // namespace pellam::support
