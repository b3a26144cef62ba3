#pragma once
// The PCRE2 patterns of the stack-depth analysis, with capture groups (Python `re` syntax:
// named groups, \s \d \w \b, "$" also before a final line feed). Immutable and shareable.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace pellam::quillet::detail {

class Pattern;

// One successful match; views into the subject, which must outlive it.
class Match {
 public:
  std::optional<std::string_view> group(int n) const;
  std::optional<std::string_view> group(const char* name) const;
  // The group's text, or "" when it did not take part.
  std::string_view str(int n) const { return group(n).value_or(std::string_view()); }
  std::string_view str(const char* name) const { return group(name).value_or(std::string_view()); }
  size_t start() const { return static_cast<size_t>(ov_[0]); }
  size_t end() const { return static_cast<size_t>(ov_[1]); }

 private:
  friend class Pattern;
  std::string_view subject_;
  std::vector<size_t> ov_;
  const Pattern* pattern_ = nullptr;
};

class Pattern {
 public:
  enum Flags : uint32_t { NONE = 0, IGNORECASE = 1, MULTILINE = 2 };
  explicit Pattern(std::string pattern, uint32_t flags = NONE);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Anchored at the start of text (Python re.match).
  std::optional<Match> match(std::string_view text) const;
  // Anywhere in text (Python re.search).
  std::optional<Match> search(std::string_view text, size_t from = 0) const;
  // The whole text (Python re.fullmatch).
  std::optional<Match> fullmatch(std::string_view text) const;
  // Every non-overlapping match, left to right (Python re.finditer).
  void for_each(std::string_view text, const std::function<void(const Match&)>& f) const;
  // Every match replaced by what f gives for it (Python re.sub with a function).
  std::string sub(std::string_view text, const std::function<std::string(const Match&)>& f) const;
  int group_number(const char* name) const;
  const std::string& text() const { return pattern_; }

 private:
  std::optional<Match> run(std::string_view text, size_t from, uint32_t options) const;
  std::string pattern_;
  pcre2_real_code_8* code_ = nullptr;
};

}  // namespace pellam::quillet::detail
