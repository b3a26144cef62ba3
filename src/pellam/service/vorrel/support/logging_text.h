#pragma once
// Text from outside (names, lines and tokens of input files, failures of any kind) made fit for
// log lines and for outputs that must be UTF-8.
//
//   PELLAM_LOG_WARNING(log, "missing section: {}", log_quote(name));   // short, no control bytes
//   line = python_error_name(e) + ": " + e.what();                     // "FileNotFoundError: ..."
//   text << utf8_replace(line);                                        // valid UTF-8
//   row.push_back(utf8_backslashreplace(file_name));                   // valid UTF-8, \xNN kept
//   if (!is_utf8(name)) name = utf8_backslashreplace(name);            // only what needs it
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

// Walks UTF-8 text as a decoder does: `valid(piece)` for each run of valid characters,
// `invalid(piece)` for each maximal invalid stretch a decoder reports as one error (a byte
// that starts no character, or the valid prefix of a sequence cut short).
template <class Valid, class Invalid>
void walk_utf8(std::string_view in, Valid&& valid, Invalid&& invalid) {
  size_t i = 0, run = 0;
  const size_t n = in.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  auto fault = [&](size_t len) {
    if (run < i) valid(in.substr(run, i - run));
    invalid(in.substr(i, len));
    i += len;
    run = i;
  };
  while (i < n) {
    unsigned char c = byte(i);
    if (c < 0x80) {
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
      fault(1);
      continue;
    }
    size_t k = 1;
    for (; k <= need && i + k < n; ++k) {
      unsigned char b = byte(i + k);
      unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    if (k == need + 1)
      i += need + 1;
    else
      fault(k);
  }
  if (run < n) valid(in.substr(run));
}

// The text as valid UTF-8: every invalid sequence replaced by U+FFFD, as a decoder with
// errors="replace" gives it (the maximal valid prefix of a broken sequence is one replacement).
inline std::string utf8_replace(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  walk_utf8(
      in, [&](std::string_view ok) { out.append(ok); }, [&](std::string_view) { out += "\xEF\xBF\xBD"; });
  return out;
}

// Whether the text is valid UTF-8 (utf8_backslashreplace then gives it back unchanged).
inline bool is_utf8(std::string_view in) {
  bool ok = true;
  for (char c : in)
    if (static_cast<unsigned char>(c) >= 0x80) {
      walk_utf8(
          in, [](std::string_view) {}, [&](std::string_view) { ok = false; });
      break;
    }
  return ok;
}

// The text as valid UTF-8 with every byte that is not part of a character written as \xNN
// (lower-case hex), as Python decodes with errors="backslashreplace": how file names and
// symbol names, which are bytes, enter outputs that must be UTF-8. Valid text comes back
// unchanged.
inline std::string utf8_backslashreplace(std::string_view in) {
  static const char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(in.size());
  walk_utf8(
      in, [&](std::string_view ok) { out.append(ok); },
      [&](std::string_view bad) {
        for (unsigned char c : bad) out += {'\\', 'x', HEX[c >> 4], HEX[c & 15]};
      });
  return out;
}

}  // namespace pellam::support
