#pragma once
// The one PCRE2 wrapper: a compiled pattern in Python `re` syntax. Immutable after
// construction and safe to share between threads: each match creates its own match data.
#include <memory>
#include <stdexcept>
#include <string>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace pellam::support {

class Regex {
 public:
  struct Options {
    bool verbose = false;  // ignore white space and "#" comments in the pattern
    bool ignore_case = false;
    bool utf = false;  // UTF-8 subject with Unicode classes (\w, \d); bytes otherwise
  };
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
  // Every non-overlapping match replaced by the literal replacement (Python re.sub with a plain text).
  std::string replace_all(std::string_view text, std::string_view replacement) const;
  // The group spans of the first match at or after offset (at offset only when anchored).
  std::optional<Spans> spans(std::string_view text, std::size_t offset = 0, bool anchored = false) const;
  // Every non-overlapping match's text (Python re.findall without groups).
  std::vector<std::string> findall(std::string_view text) const;
  // Python re.split with one capturing group, empty pieces dropped.
  std::vector<std::string> split_keep(std::string_view text) const;

 private:
  std::string pattern_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellam::support
