#pragma once
// Helpers shared by the analyser's source files.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pellam::pettrice::detail {

// Lines of a tool's output split at "\n" (a "\r" before it dropped), without an empty last
// piece after a final line break, as Python's splitlines gives them for tool output.
std::vector<std::string> split_lines(const std::string& text);
// Words split at runs of white space.
std::vector<std::string> split_words(const std::string& text);
std::string strip(const std::string& text);

// Directory part of a path (before its last '/', "" when none).
std::string dir_name(const std::string& path);
// dir + "/" + name (name alone when dir is empty).
std::string join_path(const std::string& dir, const std::string& name);

// Writes a whole text to a local path or S3 URI (created or replaced).
void write_text(const std::string& path, const std::string& text);

}  // namespace pellam::pettrice::detail
