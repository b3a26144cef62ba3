// Compiles regular expressions with PCRE2 and runs them over byte strings, giving match positions
// and captured groups. The matching calls all end in run(), which searches with a scratch block
// owned by the calling thread and copies the offsets into the Match it returns. A callback may
// therefore start further matches without disturbing the one it holds. A Match keeps only a view
// of the text and a pointer to its Pattern, so both must outlive it. The width macro has to stand
// before pcre2.h, which names its functions by it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "pellam/service/vorrel/quillet/regex.h"

#include <pcre2.h>

#include <memory>
#include <stdexcept>

namespace pellam::quillet::detail {

namespace {
// One match-data block per thread, big enough for every pattern of the module.
pcre2_match_data* thread_match_data() {
  struct Holder {
    pcre2_match_data* md = pcre2_match_data_create(32, nullptr);
    ~Holder() { pcre2_match_data_free(md); }
  };
  thread_local Holder h;
  if (!h.md) throw std::bad_alloc();
  return h.md;
}
}  // namespace

Pattern::Pattern(std::string pattern, uint32_t flags) : pattern_(std::move(pattern)) {
  uint32_t options = 0;  // byte semantics: names in listings need not be valid UTF-8
  if (flags & IGNORECASE) options |= PCRE2_CASELESS;
  if (flags & MULTILINE) options |= PCRE2_MULTILINE;
  int err = 0;
  PCRE2_SIZE offset = 0;
  code_ =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(), options, &err, &offset, nullptr);
  if (!code_) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw std::invalid_argument("bad pattern '" + pattern_ + "': " + reinterpret_cast<const char*>(buf));
  }
  pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // interpreted matching still works if JIT is unavailable
}

Pattern::~Pattern() { pcre2_code_free(code_); }

std::optional<Match> Pattern::run(std::string_view text, size_t from, uint32_t options) const {
  pcre2_match_data* md = thread_match_data();
  // The whole text is passed with a start offset, not cut at it, so lookbehinds and anchors still
  // see what precedes it and offsets count from the text's start.
  int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, options, md, nullptr);
  // Errors other than no match, such as a match limit reached, throw so that they can't pass for a
  // plain miss.
  if (rc < 0) {
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    throw std::runtime_error("pattern match failed for '" + pattern_ + "' (" + std::to_string(rc) + ")");
  }
  uint32_t pairs = pcre2_get_ovector_count(md);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  Match m;
  m.subject_ = text;
  m.pattern_ = this;
  m.ov_.assign(ov, ov + 2 * pairs);
  // Groups beyond what this match set are unset.
  for (uint32_t i = (rc == 0 ? pairs : static_cast<uint32_t>(rc)); i < pairs; ++i)
    m.ov_[2 * i] = m.ov_[2 * i + 1] = PCRE2_UNSET;
  return m;
}

std::optional<Match> Pattern::match(std::string_view text) const { return run(text, 0, PCRE2_ANCHORED); }
std::optional<Match> Pattern::search(std::string_view text, size_t from) const { return run(text, from, 0); }
std::optional<Match> Pattern::fullmatch(std::string_view text) const {
  return run(text, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

void Pattern::for_each(std::string_view text, const std::function<void(const Match&)>& f) const {
  size_t pos = 0;
  while (pos <= text.size()) {
    auto m = run(text, pos, 0);
    if (!m) break;
    f(*m);
    // An empty match moves on one byte, or the same spot would match forever; at the end of the
    // text this passes size() and ends the loop.
    pos = m->end() > m->start() ? m->end() : m->end() + 1;
  }
}

// Text between matches is copied unchanged, including bytes stepped over after empty matches: x*
// replaced by "-" turns "ab" into "-a-b-".
std::string Pattern::sub(std::string_view text, const std::function<std::string(const Match&)>& f) const {
  std::string out;
  size_t last = 0;
  for_each(text, [&](const Match& m) {
    out.append(text.substr(last, m.start() - last));
    out += f(m);
    last = m.end();
  });
  out.append(text.substr(last));
  return out;
}

int Pattern::group_number(const char* name) const {
  return pcre2_substring_number_from_name(code_, reinterpret_cast<PCRE2_SPTR>(name));
}

std::optional<std::string_view> Match::group(int n) const {
  // With 32 pairs ov_ holds 64 offsets, so group 31 is the last readable. An unset group gives
  // nothing, while one that matched empty gives an empty view.
  if (n < 0 || static_cast<size_t>(2 * n + 1) >= ov_.size()) return std::nullopt;
  if (ov_[2 * n] == PCRE2_UNSET) return std::nullopt;
  return subject_.substr(ov_[2 * n], ov_[2 * n + 1] - ov_[2 * n]);
}

std::optional<std::string_view> Match::group(const char* name) const {
  int n = pattern_->group_number(name);
  if (n < 0) return std::nullopt;  // the pattern has no such group
  return group(n);
}

}  // namespace pellam::quillet::detail
