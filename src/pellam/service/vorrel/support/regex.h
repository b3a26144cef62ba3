#pragma once
// The one PCRE2 wrapper: a compiled pattern in Python `re` syntax. Immutable after
// construction and safe to share between threads: each thread matches with its own match data.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellam::support {

class Regex;

// One successful match with its groups; views into the subject, which must outlive it.
class RegexMatch {
 public:
  // The group's text, or nullopt when it did not take part or does not exist (m.group(n)).
  std::optional<std::string_view> group(int n) const;
  std::optional<std::string_view> group(const char* name) const;
  std::optional<std::string_view> operator[](int n) const { return group(n); }
  // The group's text, or "" when it did not take part.
  std::string_view str(int n) const { return group(n).value_or(std::string_view()); }
  std::string_view str(const char* name) const { return group(name).value_or(std::string_view()); }
  std::size_t start() const { return ov_[0]; }
  std::size_t end() const { return ov_[1]; }
  // Groups of the pattern, the whole match included.
  std::size_t size() const { return ov_.size() / 2; }

 private:
  friend class Regex;
  std::string_view subject_;
  std::vector<std::size_t> ov_;  // start, end per group; an unset group holds npos
  const Regex* regex_ = nullptr;
};

class Regex {
 public:
  struct Options {
    bool verbose = false;  // ignore white space and "#" comments in the pattern
    bool ignore_case = false;
    bool utf = false;          // UTF-8 subject with Unicode classes (\w, \d); bytes otherwise
    bool invalid_utf = false;  // with utf: invalid UTF-8 in a subject matches nothing rather than failing the match
    bool multiline = false;    // "^" and "$" also at line feeds inside the subject
    bool jit = false;          // compile to machine code: for patterns run over every line of big inputs
  };
  using Match = RegexMatch;
  // Start and end of each group of a match, group 0 first; an unset group is (0, 0).
  using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
  // Throws std::invalid_argument on a pattern that does not compile.
  explicit Regex(std::string_view pattern, Options options);
  explicit Regex(std::string_view pattern) : Regex(pattern, Options{}) {}
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  const std::string& pattern() const { return pattern_; }
  // A match anywhere in text (Python re.search).
  bool search(std::string_view text) const;
  // A match at the start of text (Python re.match).
  bool match(std::string_view text) const;
  // Whether the whole text matches (Python re.fullmatch).
  bool full_match(std::string_view text) const;

  // The same three with the match and its groups; find() starts at `from` (no match past the end). A matching error
  // other than "no match" (such as the match limit) throws std::runtime_error rather than passing for no match.
  std::optional<Match> find(std::string_view text, std::size_t from = 0) const;
  std::optional<Match> find_at_start(std::string_view text) const;
  std::optional<Match> find_whole(std::string_view text) const;
  // Every non-overlapping match, left to right (Python re.finditer).
  void for_each(std::string_view text, const std::function<void(const Match&)>& f) const;
  // Every match replaced by what f gives for it (Python re.sub with a function).
  std::string sub(std::string_view text, const std::function<std::string(const Match&)>& f) const;
  // Number of the named group, or a negative number when the pattern has none of that name.
  int group_number(const char* name) const;

  // Every non-overlapping match replaced by the literal replacement (Python re.sub with a plain text).
  std::string replace_all(std::string_view text, std::string_view replacement) const;
  // The group spans of the first match at or after offset (at offset only when anchored).
  std::optional<Spans> spans(std::string_view text, std::size_t offset = 0, bool anchored = false) const;
  // Every non-overlapping match's text (Python re.findall without groups).
  std::vector<std::string> findall(std::string_view text) const;
  // Python re.split with one capturing group, empty pieces dropped.
  std::vector<std::string> split_keep(std::string_view text) const;

 private:
  std::optional<Match> run(std::string_view text, std::size_t from, uint32_t options) const;
  std::string pattern_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellam::support
