#pragma once
// DOT output helpers shared by the writers of call graphs.
#include <string>
#include <string_view>

namespace pellam::support {

// A name as a quoted DOT identifier: '"' and '\' are escaped and line breaks written as \n
// and \r, so that a name taken from a binary can never end the identifier early.
inline std::string dot_quote(std::string_view name) {
  std::string out = "\"";
  out.reserve(name.size() + 2);
  for (char c : name) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace pellam::support
