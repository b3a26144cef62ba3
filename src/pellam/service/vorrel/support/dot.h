#pragma once
// DOT output helpers shared by the writers of call graphs.
#include <string>
#include <string_view>

#include "pellam/service/vorrel/support/logging_text.h"

namespace pellam::support {

// A name as a quoted DOT identifier: '"' and '\' are escaped and line breaks written as \n
// and \r, so that a name taken from a binary can never end the identifier early. DOT files
// are UTF-8: a byte that is not part of a character is then written as \xNN, as every output
// writes names, and left so (a reader keeps such a backslash in the identifier as it is), so
// that the identifier is the name the other outputs give.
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
  return is_utf8(out) ? out : utf8_backslashreplace(out);
}

}  // namespace pellam::support
