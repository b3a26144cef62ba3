/*
 * Renders strings, lists and doubles as Python's repr() would. The string form walks the text by
 * code point: ASCII is handled directly, and the rest goes through decode_utf8 and then
 * is_unprintable to choose between copying and escaping. The list form quotes each item through
 * the string form. The float form takes the shortest digits from std::to_chars and only lays them
 * out again.
 */
#include "pellam/service/vorrel/support/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace pellam::support {

namespace {

// The code point of the UTF-8 sequence at s[i] and its length; 0xFFFFFFFF (length 1) for a
// byte that starts no valid sequence.
char32_t decode_utf8(std::string_view s, size_t i, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  char32_t cp = b0;
  int extra = 0;
  if ((b0 & 0xE0) == 0xC0)
    extra = 1, cp = b0 & 0x1F;
  else if ((b0 & 0xF0) == 0xE0)
    extra = 2, cp = b0 & 0x0F;
  else if ((b0 & 0xF8) == 0xF0)
    extra = 3, cp = b0 & 0x07;
  else if (b0 >= 0x80)
    return 0xFFFFFFFF;
  for (int k = 1; k <= extra; ++k) {
    // A sequence cut off by the end of the text or by a byte that is no continuation fails with
    // len still 1, so the caller escapes one byte and resumes at the next.
    if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0xFFFFFFFF;
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  len = 1 + extra;
  return cp;
}

// Code points that Python's str.isprintable() rejects among those outside ASCII (the common
// ones: C1 controls, separators, format characters, surrogates and private use).
bool is_unprintable(char32_t cp) {
  return (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 ||
         (cp >= 0xD800 && cp <= 0xF8FF) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xF0000);
}

}  // namespace

std::string python_str_repr(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are chosen only when they save escaping: it's becomes "it's", while text holding
  // both kinds gets single quotes with \' inside.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  char buf[16];
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      if (c == quote || c == '\\') {
        out += '\\';
        out += c;
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (u < 0x20 || u == 0x7F) {
        std::snprintf(buf, sizeof buf, "\\x%02x", u);
        out += buf;
      } else {
        out += c;
      }
      ++i;
      continue;
    }
    size_t len = 1;
    const char32_t cp = decode_utf8(text, i, len);
    if (cp == 0xFFFFFFFF) {  // not UTF-8: show the byte
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else if (is_unprintable(cp)) {
      if (cp < 0x100)
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      else if (cp < 0x10000)
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      else
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += quote;
  return out;
}

std::string python_list_repr(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += python_str_repr(items[i]);
  }
  return out + "]";
}

std::string python_float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  // to_chars writes no terminating null, so res.ptr marks the end.
  std::string sci(buf, res.ptr);
  // sci: [-]d[.ddd]e(+|-)XX
  bool negative = sci.front() == '-';
  if (negative) sci.erase(0, 1);
  auto e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  int exponent = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  // The decimal point's place counted from the first digit: 125.0 arrives as 1.25e+02, giving
  // digits 125 and decpt 3.
  int decpt = exponent + 1;
  int n = static_cast<int>(digits.size());
  std::string out = negative ? "-" : "";
  // Fixed notation covers 0.0001 (decpt -3) up to 16 integer digits; 1e-05 (decpt -4) and 1e+16
  // (decpt 17) take the exponent form.
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0." + std::string(-decpt, '0') + digits;
    } else if (decpt >= n) {
      // Pads whole numbers with zeros, and the added .0 keeps them readable as floats: 100.0 has
      // digits 1 and decpt 3.
      out += digits + std::string(decpt - n, '0') + ".0";
    } else {
      out += digits.substr(0, decpt) + "." + digits.substr(decpt);
    }
  } else {
    out += digits.substr(0, 1);
    if (n > 1) out += "." + digits.substr(1);
    int exp = decpt - 1;
    std::snprintf(buf, sizeof buf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += buf;
  }
  return out;
}

}  // namespace pellam::support
