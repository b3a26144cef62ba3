// Wraps PCRE2 so that a pattern is compiled once, in the constructor, and then used for any number
// of matches. The three public matchers differ only in the option bits they hand to run(), which
// allocates match data for that one call and frees it before returning. The groups it returns are
// views into the caller's text, so that text must outlive them. The width macro has to come before
// pcre2.h, whose function and type names depend on it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "pellam/service/vorrel/heap/pattern.h"

#include <pcre2.h>

#include <stdexcept>

namespace pellam::heap {

struct Pattern::Impl {
  pcre2_code* code = nullptr;
  ~Impl() {
    if (code) pcre2_code_free(code);
  }
};

Pattern::Pattern(std::string_view pattern, bool ignore_case) : impl_(std::make_unique<Impl>()) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              ignore_case ? PCRE2_CASELESS : 0, &err, &offset, nullptr);
  // impl_ is already constructed here, so the throw still destroys Impl, whose null code is
  // skipped.
  if (!impl_->code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw std::invalid_argument("bad pattern '" + std::string(pattern) + "': " + reinterpret_cast<const char*>(buf));
  }
}

// Defaulted here rather than in the header because unique_ptr needs the complete Impl to delete
// it.
Pattern::~Pattern() = default;
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;

std::optional<Pattern::Groups> Pattern::run(std::string_view text, unsigned options) const {
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  if (!md) throw std::bad_alloc();
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, options, md, nullptr);
  if (rc < 0) {
    pcre2_match_data_free(md);
    return std::nullopt;
  }
  uint32_t count = pcre2_get_ovector_count(md);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  Groups groups(count);
  for (uint32_t i = 0; i < count; ++i) {
    // Offsets come in start and end pairs: 3 and 7 give the four bytes from offset 3.
    if (ov[2 * i] != PCRE2_UNSET) groups[i] = text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
  }
  pcre2_match_data_free(md);
  return groups;
}

std::optional<Pattern::Groups> Pattern::match(std::string_view text) const { return run(text, PCRE2_ANCHORED); }
std::optional<Pattern::Groups> Pattern::search(std::string_view text) const { return run(text, 0); }
bool Pattern::full_match(std::string_view text) const {
  return run(text, PCRE2_ANCHORED | PCRE2_ENDANCHORED).has_value();
}

}  // namespace pellam::heap
