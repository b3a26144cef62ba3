#pragma once
// Helpers shared by the analyser's source files.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pellam::pettrice::detail {

// Writes a whole text to a local path or S3 URI (created or replaced).
void write_text(const std::string& path, const std::string& text);

}  // namespace pellam::pettrice::detail
