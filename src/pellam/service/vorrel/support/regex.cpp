// Compiles patterns with PCRE2 and runs them over text to test, capture, replace and split. A
// matching call takes the calling thread's match-data block, picks the compiled code that suits
// its anchoring, and copies out the offsets it needs before another match on that thread
// overwrites them. run() turns a result into a Match for the find functions, for_each() and sub();
// spans() gives bare offsets to findall() and split_keep(). After construction the compiled state
// changes only where an anchored copy is first made, under a lock.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "pellam/service/vorrel/support/regex.h"

#include <pcre2.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace pellam::support {

struct Regex::Impl {
  pcre2_code* code = nullptr;
  uint32_t pairs = 1;  // ovector pairs a match needs: the groups and the whole match
  uint32_t flags = 0;  // compile options
  bool jit = false;
  // Machine code runs only for matches without match-time anchoring, so anchored matches of
  // a compiled pattern use copies compiled anchored, made when first needed.
  // call_once costs a pthread_once call and thread-local set-up on every match; a flag read
  // with acquire is all the common path needs once the copy exists.
  struct Anchored {
    std::atomic<bool> ready{false};
    std::mutex making;
    pcre2_code* code = nullptr;
  };
  Anchored at_start, whole;  // PCRE2_ANCHORED; PCRE2_ANCHORED | PCRE2_ENDANCHORED
  ~Impl() {
    for (pcre2_code* c : {code, at_start.code, whole.code})
      if (c) pcre2_code_free(c);
  }

  // The code to run with match `options`, which lose the anchoring the code has built in.
  const pcre2_code* code_for(std::string_view pattern, uint32_t& options) {
    // match() asks for PCRE2_ANCHORED and gets at_start; full_match() adds PCRE2_ENDANCHORED and
    // gets whole. Without JIT the general code serves both, and options keeps its anchoring for
    // pcre2_match to apply.
    const uint32_t anchoring = options & (PCRE2_ANCHORED | PCRE2_ENDANCHORED);
    if (!jit || !(anchoring & PCRE2_ANCHORED)) return code;
    Anchored& a = anchoring & PCRE2_ENDANCHORED ? whole : at_start;
    if (!a.ready.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> lock(a.making);
      // Another thread may have made the copy while this one waited for the lock. The mutex
      // already orders the two, so a relaxed load is enough here.
      if (!a.ready.load(std::memory_order_relaxed)) {
        int err = 0;
        PCRE2_SIZE offset = 0;
        a.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags | anchoring, &err,
                               &offset, nullptr);
        if (a.code) pcre2_jit_compile(a.code, PCRE2_JIT_COMPLETE);
        // Set even when the compile failed, so that later matches do not try again; they fall back
        // to the general code below with their anchoring options intact. The release store comes
        // after a.code is written, so a thread that sees ready also sees the pointer.
        a.ready.store(true, std::memory_order_release);
      }
    }
    if (!a.code) return code;
    options &= ~anchoring;
    return a.code;
  }
};

namespace {
// One match-data block per thread, grown to the largest pattern it has served: matching
// then allocates nothing. Every caller copies what it needs out before the next match.
pcre2_match_data* thread_match_data(uint32_t pairs) {
  struct Holder {
    pcre2_match_data* md = nullptr;
    uint32_t pairs = 0;
    ~Holder() {
      if (md) pcre2_match_data_free(md);
    }
  };
  // Lives until its thread ends, when ~Holder frees the block.
  thread_local Holder h;
  if (h.pairs < pairs) {
    // At least 32 pairs, so small patterns share one block: a first pattern needing 3 pairs
    // allocates 32, and a later one needing 40 replaces it with 40.
    uint32_t want = std::max<uint32_t>(pairs, 32);
    // The new block is made before the old one is freed, so a failed allocation leaves the holder
    // as it was.
    pcre2_match_data* md = pcre2_match_data_create(want, nullptr);
    if (!md) throw std::bad_alloc();
    if (h.md) pcre2_match_data_free(h.md);
    h.md = md;
    h.pairs = want;
  }
  return h.md;
}

// Borrows the thread's block and does not own it. A later match on the same thread overwrites the
// block or, if it needs more pairs, frees it, so no MatchData may be used across one.
struct MatchData {
  pcre2_match_data* md;
  explicit MatchData(uint32_t pairs) : md(thread_match_data(pairs)) {}
};
}  // namespace

Regex::Regex(std::string_view pattern, Options options) : pattern_(pattern), impl_(std::make_unique<Impl>()) {
  uint32_t flags = 0;  // byte semantics: names from input files need not be valid UTF-8
  if (options.verbose) flags |= PCRE2_EXTENDED;
  if (options.ignore_case) flags |= PCRE2_CASELESS;
  if (options.utf) flags |= PCRE2_UTF | PCRE2_UCP;
  // invalid_utf has no effect unless utf is set too.
  if (options.utf && options.invalid_utf) flags |= PCRE2_MATCH_INVALID_UTF;
  if (options.multiline) flags |= PCRE2_MULTILINE;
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
  uint32_t groups = 0;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
  // Pair 0 is the whole match, so "(a)(b)" has 2 groups and needs 3 pairs.
  impl_->pairs = groups + 1;
  impl_->flags = flags;
  impl_->jit = options.jit;
  if (options.jit) pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);  // the interpreter serves if JIT is unavailable
}

// Defined here because destroying or moving the unique_ptr needs the complete Impl. A moved-from
// Regex holds a null impl_ and must not match again until it is assigned to.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

// A matching error, such as reaching the match limit, also gives false here and in match() and
// full_match(); find() and its relatives throw instead.
bool Regex::search(std::string_view text) const {
  MatchData m(impl_->pairs);
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, m.md, nullptr);
  return rc >= 0;
}

bool Regex::match(std::string_view text) const {
  MatchData m(impl_->pairs);
  uint32_t options = PCRE2_ANCHORED;
  const pcre2_code* code = impl_->code_for(pattern_, options);
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, options, m.md, nullptr);
  return rc >= 0;
}

// End anchoring makes the matcher backtrack until a match reaches the end: "a|ab" matches all of
// "ab", although its first alternative stops after "a".
bool Regex::full_match(std::string_view text) const {
  MatchData m(impl_->pairs);
  uint32_t options = PCRE2_ANCHORED | PCRE2_ENDANCHORED;
  const pcre2_code* code = impl_->code_for(pattern_, options);
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, options, m.md, nullptr);
  return rc >= 0;
}

std::optional<Regex::Match> Regex::run(std::string_view text, std::size_t from, uint32_t options) const {
  MatchData m(impl_->pairs);
  const pcre2_code* code = impl_->code_for(pattern_, options);
  // The whole text is passed with an offset, not a substring, so lookbehind and "^" still see what
  // stands before `from`.
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, options, m.md, nullptr);
  if (rc < 0) {
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    throw std::runtime_error("pattern match failed for '" + pattern_ + "' (" + std::to_string(rc) + ")");
  }
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
  Match out;
  out.subject_ = text;
  out.regex_ = this;
  // The thread's block may hold more pairs than this pattern has, so only its own are copied. The
  // copy lets the Match outlive later matches.
  out.ov_.assign(ov, ov + 2 * impl_->pairs);
  // Groups after the last one this match set are unset.
  for (uint32_t i = static_cast<uint32_t>(rc); i < impl_->pairs; ++i) out.ov_[2 * i] = out.ov_[2 * i + 1] = PCRE2_UNSET;
  return out;
}

std::optional<Regex::Match> Regex::find(std::string_view text, std::size_t from) const {
  // Past the end PCRE2 reports a bad offset, which run() would throw. An offset equal to the size
  // is allowed, since an empty match can stand there.
  if (from > text.size()) return std::nullopt;  // as Python's pattern.search(text, pos)
  return run(text, from, 0);
}
std::optional<Regex::Match> Regex::find_at_start(std::string_view text) const { return run(text, 0, PCRE2_ANCHORED); }
std::optional<Regex::Match> Regex::find_whole(std::string_view text) const {
  return run(text, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

void Regex::for_each(std::string_view text, const std::function<void(const Match&)>& f) const {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto m = run(text, pos, 0);
    if (!m) break;
    // f may itself run patterns on this thread, because m holds its own offsets.
    f(*m);
    // An empty match moves one further, or the loop would find it for ever. "x*" on "axb" matches
    // at 0 (empty), 1 to 2, 2 (empty) and 3 (empty); then pos is 4 and the loop ends.
    pos = m->end() > m->start() ? m->end() : m->end() + 1;
  }
}

std::string Regex::sub(std::string_view text, const std::function<std::string(const Match&)>& f) const {
  std::string out;
  std::size_t last = 0;
  for_each(text, [&](const Match& m) {
    // Copies the text between the previous match and this one; what follows the last match is
    // appended after the loop.
    out.append(text.substr(last, m.start() - last));
    out += f(m);
    last = m.end();
  });
  out.append(text.substr(last));
  return out;
}

int Regex::group_number(const char* name) const {
  return pcre2_substring_number_from_name(impl_->code, reinterpret_cast<PCRE2_SPTR>(name));
}

std::optional<std::string_view> RegexMatch::group(int n) const {
  if (n < 0 || static_cast<std::size_t>(n) >= size()) return std::nullopt;
  std::size_t b = ov_[2 * n], e = ov_[2 * n + 1];
  // Tested before substr, which would throw on an unset start. A group that matched empty text
  // gives "" and not nullopt.
  if (b == PCRE2_UNSET) return std::nullopt;
  return subject_.substr(b, e - b);
}

std::optional<std::string_view> RegexMatch::group(const char* name) const {
  // Looks the name up through the Regex that made the match, which must still exist at the same
  // address; group(int) has no such need.
  int n = regex_->group_number(name);
  if (n < 0) return std::nullopt;  // the pattern has no such group
  return group(n);
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
  MatchData m(impl_->pairs);
  std::string out;
  size_t pos = 0;
  // "x*" replaced by "-" in "axb" gives "-a--b-": an empty match puts its replacement before the
  // character it stands at.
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
  // After an empty match at the end, pos is one past the size, where substr would throw.
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::optional<Regex::Spans> Regex::spans(std::string_view text, std::size_t offset, bool anchored) const {
  MatchData m(impl_->pairs);
  // Anchoring binds to the offset, not to the start of the text, so the anchored copy serves at
  // any offset.
  uint32_t options = anchored ? PCRE2_ANCHORED : 0;
  const pcre2_code* code = impl_->code_for(pattern_, options);
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset, options, m.md, nullptr);
  // Matching errors count as no match here, so findall() and split_keep() end at one without
  // throwing.
  if (rc < 0) return std::nullopt;
  uint32_t n = impl_->pairs;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
  Spans out;
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    // An unset group becomes (0, 0), which looks the same as a group that matched empty text at 0.
    if (i >= static_cast<uint32_t>(rc) || ov[2 * i] == PCRE2_UNSET)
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
    // Takes the whole match even when the pattern has groups.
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
    // Only pos moves; last stays, so the text passed over goes into the next piece.
    if (e == b) {  // empty match: advance
      pos = b + 1;
      continue;
    }
    if (b > last) out.emplace_back(text.substr(last, b - last));
    // The pattern must have at least one group, or this index is out of range. "([,;])" on "a,;b"
    // gives "a", ",", ";", "b": the empty piece between the separators is dropped.
    auto [gb, ge] = (*m)[1];
    if (ge > gb) out.emplace_back(text.substr(gb, ge - gb));
    last = pos = e;
  }
  if (last < text.size()) out.emplace_back(text.substr(last));
  return out;
}

}  // namespace pellam::support
