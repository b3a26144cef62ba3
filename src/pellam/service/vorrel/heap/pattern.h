// A compiled PCRE2 pattern with capture groups, for the instruction and map-line patterns of
// the heap scanner and the memory report. Immutable after construction; each match makes its
// own match data, so one pattern serves any number of threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellam::heap {

class Pattern {
 public:
  // Throws std::invalid_argument on a pattern that does not compile.
  explicit Pattern(std::string_view pattern, bool ignore_case = false);
  ~Pattern();
  Pattern(Pattern&&) noexcept;
  Pattern& operator=(Pattern&&) noexcept;
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Group texts of a match (index 0 is the whole match; an unset group is nullopt), or
  // nullopt without a match. match() anchors at the start (Python re.match), search() does not.
  using Groups = std::vector<std::optional<std::string_view>>;
  std::optional<Groups> match(std::string_view text) const;
  std::optional<Groups> search(std::string_view text) const;
  // Whether the whole text matches (Python re.fullmatch).
  bool full_match(std::string_view text) const;

 private:
  std::optional<Groups> run(std::string_view text, unsigned options) const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellam::heap
