#pragma once
// Helpers shared by the analyser's source files.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pellam::pettrice::detail {

// A compiled PCRE2 pattern. Throws std::invalid_argument for a pattern that does not compile.
class Regex {
 public:
  // utf: the pattern and subjects are UTF-8 and \s, \w follow Unicode (Python's str patterns).
  explicit Regex(const std::string& pattern, bool utf = false);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Groups of the first match at or after the start (group 0 is the whole match); an
  // unmatched group is nullopt. nullopt when there is no match. anchored: only at the start.
  std::optional<std::vector<std::optional<std::string>>> match(std::string_view subject, bool anchored) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lines of a tool's output split at "\n" (a "\r" before it dropped), without an empty last
// piece after a final line break, as Python's splitlines gives them for tool output.
std::vector<std::string> split_lines(const std::string& text);
// Words split at runs of white space.
std::vector<std::string> split_words(const std::string& text);
std::string strip(const std::string& text);

// Base name (text after the last '/'), directory part (before it, "" when none).
std::string base_name(const std::string& path);
std::string dir_name(const std::string& path);
// dir + "/" + name (name alone when dir is empty).
std::string join_path(const std::string& dir, const std::string& name);

// Writes a whole text to a local path or S3 URI (created or replaced).
void write_text(const std::string& path, const std::string& text);

}  // namespace pellam::pettrice::detail
