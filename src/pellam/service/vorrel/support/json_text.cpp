#include "pellam/service/vorrel/support/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "pellam/service/vorrel/support/pool.h"
#include "pellam/service/vorrel/support/text.h"

namespace pellam::support {

namespace {

void append_u_escape(std::string& out, unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", v);
  out += buf;
}

// Decodes one UTF-8 sequence at s[i]; invalid or truncated input gives U+FFFD for one byte.
char32_t decode_utf8(const std::string& s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0, min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    int c = cont(k);
    if (c < 0) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | static_cast<char32_t>(c);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

// Where the run of characters from `i` that are written as they are ends: eight at a time
// while none of the eight needs an escape (reports hold megabytes of names).
size_t plain_run_end(const std::string& s, size_t i, bool ensure_ascii) {
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  // A high bit in every byte of x that is zero (exact for the first such byte; a word with
  // none has none).
  auto zero_bytes = [&](uint64_t x) { return (x - ones) & ~x & highs; };
  while (i + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    uint64_t stop = zero_bytes(w & ~highs & 0x6060606060606060ULL) & ~(w & highs);  // below 0x20
    stop |= zero_bytes(w ^ (ones * '"')) | zero_bytes(w ^ (ones * '\\'));
    if (ensure_ascii) stop |= (w & highs) | zero_bytes(w ^ (ones * 0x7F));
    if (stop) break;
    i += 8;
  }
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == '"' || b == '\\' || (b >= 0x7F && ensure_ascii)) break;
    ++i;
  }
  return i;
}

void append_string(std::string& out, const std::string& s, bool ensure_ascii) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // A run of characters written as they are, in one step.
    const size_t plain = plain_run_end(s, i, ensure_ascii);
    if (plain > i) {
      out.append(s, i, plain - i);
      i = plain;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      append_u_escape(out, c);
      ++i;
    } else if (!ensure_ascii) {
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
    } else {
      char32_t cp = decode_utf8(s, i);
      if (cp >= 0x10000) {
        cp -= 0x10000;
        append_u_escape(out, 0xD800 + (cp >> 10));
        append_u_escape(out, 0xDC00 + (cp & 0x3FF));
      } else {
        append_u_escape(out, cp);
      }
    }
  }
  out += '"';
}

void append_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-Infinity" : "Infinity";
    return;
  }
  // Finite values are written as Python's repr writes them.
  out += python_float_repr(v);
}

// From this many items on, an object's or an array's items are written on several threads,
// each run of them into a text of its own, the texts joined in order: a report of a few
// hundred entries is megabytes, written while its reader waits.
constexpr size_t PARALLEL_ITEMS = 64;

struct Dumper {
  int indent;
  bool ensure_ascii;
  bool sort_keys;
  std::string out;
  bool parallel = true;  // false inside a run written beside others

  // The items 0..n-1 of a list at `level`, each with what goes before it; item(d, i) writes
  // the i-th into d.
  template <class Item>
  void items(size_t n, int level, const Item& item) {
    auto one = [&](Dumper& d, size_t i) {
      if (i) d.out += d.indent >= 0 ? "," : ", ";
      if (d.indent >= 0) d.newline(level + 1);
      item(d, i);
    };
    const size_t workers = parallel && n >= PARALLEL_ITEMS ? std::min(default_worker_count(), n / 16) : 1;
    if (workers <= 1) {
      for (size_t i = 0; i < n; ++i) one(*this, i);
      return;
    }
    // More runs than threads, so that a run of long items does not hold up the rest.
    std::vector<std::pair<size_t, size_t>> runs;
    const size_t count = std::min(n, workers * 4);
    for (size_t r = 0; r < count; ++r) runs.emplace_back(n * r / count, n * (r + 1) / count);
    const auto texts = parallel_map(runs, workers, [&](const std::pair<size_t, size_t>& run) {
      Dumper d{indent, ensure_ascii, sort_keys, {}, false};
      for (size_t i = run.first; i < run.second; ++i) one(d, i);
      return std::move(d.out);
    });
    size_t size = out.size();
    for (const auto& t : texts) size += t.size();
    out.reserve(size);
    for (const auto& t : texts) out += t;
  }

  void newline(int level) {
    out += '\n';
    out.append(static_cast<size_t>(indent) * static_cast<size_t>(level), ' ');
  }

  void dump(const nlohmann::ordered_json& v, int level) {
    using T = nlohmann::ordered_json::value_t;
    switch (v.type()) {
      case T::null:
        out += "null";
        return;
      case T::boolean:
        out += v.get<bool>() ? "true" : "false";
        return;
      case T::number_integer:
        out += std::to_string(v.get<int64_t>());
        return;
      case T::number_unsigned:
        out += std::to_string(v.get<uint64_t>());
        return;
      case T::number_float:
        append_float(out, v.get<double>());
        return;
      case T::string:
        append_string(out, v.get_ref<const std::string&>(), ensure_ascii);
        return;
      case T::array: {
        if (v.empty()) {
          out += "[]";
          return;
        }
        out += '[';
        const auto& list = v.get_ref<const nlohmann::ordered_json::array_t&>();
        items(list.size(), level, [&](Dumper& d, size_t i) { d.dump(list[i], level + 1); });
        if (indent >= 0) newline(level);
        out += ']';
        return;
      }
      case T::object: {
        if (v.empty()) {
          out += "{}";
          return;
        }
        std::vector<std::pair<const std::string*, const nlohmann::ordered_json*>> pairs;
        pairs.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) pairs.emplace_back(&it.key(), &it.value());
        if (sort_keys) {
          // UTF-8 byte order is code point order, as Python sorts str keys.
          std::stable_sort(pairs.begin(), pairs.end(),
                           [](const auto& a, const auto& b) { return *a.first < *b.first; });
        }
        out += '{';
        items(pairs.size(), level, [&](Dumper& d, size_t i) {
          append_string(d.out, *pairs[i].first, d.ensure_ascii);
          d.out += ": ";
          d.dump(*pairs[i].second, level + 1);
        });
        if (indent >= 0) newline(level);
        out += '}';
        return;
      }
      case T::binary:
        throw std::invalid_argument("binary values have no JSON text");
      case T::discarded:
        throw std::invalid_argument("discarded value has no JSON text");
    }
  }
};

}  // namespace

std::string json_dumps(const nlohmann::ordered_json& v, int indent, bool ensure_ascii, bool sort_keys) {
  Dumper d{indent < 0 ? -1 : indent, ensure_ascii, sort_keys, {}};
  d.dump(v, 0);
  return std::move(d.out);
}

double py_round(double value, int ndigits) {
  if (!std::isfinite(value) || ndigits < 0) return value;
  // printf rounds the exact binary value, ties to even, as Python's correctly rounded
  // decimal conversion does; reading the text back gives the nearest double.
  std::vector<char> buf(static_cast<size_t>(std::max(0, ndigits)) + 320);
  int n = std::snprintf(buf.data(), buf.size(), "%.*f", ndigits, value);
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return value;
  return std::strtod(buf.data(), nullptr);
}

}  // namespace pellam::support
