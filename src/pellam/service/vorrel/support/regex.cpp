#define PCRE2_CODE_UNIT_WIDTH 8
#include "pellam/service/vorrel/support/regex.h"

#include <pcre2.h>

namespace pellam::support {

struct Regex::Impl {
  pcre2_code* code = nullptr;
  ~Impl() {
    if (code) pcre2_code_free(code);
  }
};

namespace {
struct MatchData {
  pcre2_match_data* md;
  explicit MatchData(const pcre2_code* code) : md(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (!md) throw std::bad_alloc();
  }
  ~MatchData() { pcre2_match_data_free(md); }
};
}  // namespace

Regex::Regex(std::string_view pattern, Options options) : pattern_(pattern), impl_(std::make_unique<Impl>()) {
  uint32_t flags = 0;  // byte semantics: names from input files need not be valid UTF-8
  if (options.verbose) flags |= PCRE2_EXTENDED;
  if (options.ignore_case) flags |= PCRE2_CASELESS;
  if (options.utf) flags |= PCRE2_UTF | PCRE2_UCP;
  int err = 0;
  PCRE2_SIZE offset = 0;
  impl_->code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(), flags, &err, &offset, nullptr);
  if (!impl_->code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw std::invalid_argument("bad pattern '" + pattern_ + "': " + reinterpret_cast<const char*>(buf) +
                                " at offset " + std::to_string(offset));
  }
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::search(std::string_view text) const {
  MatchData m(impl_->code);
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, m.md, nullptr);
  return rc >= 0;
}

bool Regex::match(std::string_view text) const {
  MatchData m(impl_->code);
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, PCRE2_ANCHORED, m.md,
                       nullptr);
  return rc >= 0;
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
  MatchData m(impl_->code);
  std::string out;
  size_t pos = 0;
  while (pos <= text.size()) {
    int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), pos, 0, m.md, nullptr);
    if (rc < 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
    size_t s = ov[0], e = ov[1];
    out.append(text.substr(pos, s - pos));
    out.append(replacement);
    if (e == s) {  // empty match: copy one character and move on
      if (s < text.size()) out.push_back(text[s]);
      pos = s + 1;
    } else {
      pos = e;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::optional<Regex::Spans> Regex::spans(std::string_view text, std::size_t offset, bool anchored) const {
  MatchData m(impl_->code);
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset,
                       anchored ? PCRE2_ANCHORED : 0, m.md, nullptr);
  if (rc < 0) return std::nullopt;
  uint32_t n = pcre2_get_ovector_count(m.md);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
  Spans out;
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (ov[2 * i] == PCRE2_UNSET)
      out.emplace_back(0, 0);
    else
      out.emplace_back(ov[2 * i], ov[2 * i + 1]);
  }
  return out;
}

std::vector<std::string> Regex::findall(std::string_view text) const {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto m = spans(text, pos);
    if (!m) break;
    auto [b, e] = (*m)[0];
    out.emplace_back(text.substr(b, e - b));
    pos = e > b ? e : e + 1;
  }
  return out;
}

std::vector<std::string> Regex::split_keep(std::string_view text) const {
  std::vector<std::string> out;
  std::size_t pos = 0, last = 0;
  while (pos <= text.size()) {
    auto m = spans(text, pos);
    if (!m) break;
    auto [b, e] = (*m)[0];
    if (e == b) {  // empty match: advance
      pos = b + 1;
      continue;
    }
    if (b > last) out.emplace_back(text.substr(last, b - last));
    auto [gb, ge] = (*m)[1];
    if (ge > gb) out.emplace_back(text.substr(gb, ge - gb));
    last = pos = e;
  }
  if (last < text.size()) out.emplace_back(text.substr(last));
  return out;
}

}  // namespace pellam::support
