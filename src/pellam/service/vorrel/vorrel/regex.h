#pragma once
// A compiled PCRE2 pattern (Python `re` syntax for the patterns the core uses).
// Immutable after construction and safe to share between threads: each match
// creates its own match data.
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pellam::vorrel {

class Regex {
 public:
  struct Options {
    bool verbose = false;      // ignore white space and "#" comments in the pattern
    bool ignore_case = false;
  };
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

 private:
  std::string pattern_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellam::vorrel
