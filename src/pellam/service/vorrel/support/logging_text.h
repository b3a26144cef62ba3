#pragma once
// Text from outside (names, lines and tokens of input files, failures of any kind) made fit for
// log lines and for outputs that must be UTF-8.
//
//   PELLAM_LOG_WARNING(log, "missing section: {}", log_quote(name));   // short, no control bytes
//   line = python_error_name(e) + ": " + e.what();                     // "FileNotFoundError: ..."
//   listing << utf8_replace(symbol_name);                              // valid UTF-8
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace pellam::support {

// Outside text as a log line may quote it: every control byte escaped (newline and tab too, so
// no line can be forged) and anything past `limit` bytes replaced by "... (N bytes)", so that a
// hostile input cannot flood the log.
inline constexpr std::size_t LOG_QUOTE_LIMIT = 512;
std::string log_quote(std::string_view text, std::size_t limit = LOG_QUOTE_LIMIT);

// The name of the host's exception type that matches a failure, for the lines that describe
// one ("FileNotFoundError: [Errno 2] ..."): by the errno a message or a system error carries,
// by its kind for the Python-named failures (support/python_errors.h), OSError for an IoError,
// else by its standard base class
// (std::invalid_argument: ValueError, std::out_of_range: IndexError, ...; RuntimeError).
std::string python_error_name(const std::exception& error);

// The text as valid UTF-8: every invalid sequence replaced by U+FFFD, as a decoder with
// errors="replace" gives it (the maximal valid prefix of a broken sequence is one replacement).
inline std::string utf8_replace(std::string_view in) {
  static const char REPLACEMENT[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  size_t i = 0, n = in.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  while (i < n) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
      need = 1;
    else if (c == 0xE0)
      need = 2, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC)
      need = 2;
    else if (c == 0xED)
      need = 2, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF)
      need = 2;
    else if (c == 0xF0)
      need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3)
      need = 3;
    else if (c == 0xF4)
      need = 3, hi = 0x8F;
    if (need == 0) {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k <= need && i + k < n; ++k) {
      unsigned char b = byte(i + k);
      unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    if (k == need + 1) {
      out.append(in.substr(i, need + 1));
      i += need + 1;
    } else {
      out += REPLACEMENT;  // the maximal valid prefix becomes one replacement
      i += k;
    }
  }
  return out;
}

}  // namespace pellam::support
