// The row sanity rules and the failure report shared by the validators.
#include <cmath>
#include <cstdlib>
#include <string>

#include "pellam/service/vorrel/corlath/corlath.h"
#include "pellam/service/vorrel/corlath/text.h"
#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/numbers.h"
#include "pellam/service/vorrel/support/text.h"

namespace pellam::corlath {

namespace detail {

// Digits are read in base 16 even without a prefix, so "10" gives 16.
std::optional<uint64_t> parse_hex(std::string_view text) { return support::plain_u64(support::strip(text), 16); }

std::optional<double> parse_number(std::string_view text) {
  text = support::strip(text);
  // Without this test an empty cell would pass as 0, since strtod would stop at once exactly where
  // the text ends.
  if (text.empty()) return std::nullopt;
  // strtod needs a terminated string, which a string_view does not promise.
  std::string s(text);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // The whole cell must be used up: "12ms" stops at the "m" and is refused rather than read as 12.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

uint64_t range_count(uint64_t lo, uint64_t hi, uint64_t step) {
  // Both ends count: 0x1000 to 0x1008 with step 4 gives 8 / 4 + 1 = 3. Comparing first keeps the
  // unsigned subtraction from wrapping.
  if (hi >= lo) return (hi - lo) / step + 1;
  return lo - hi < step ? 1 : 0;  // a last address just below the first still gives the first
}

}  // namespace detail

void BaseValidator::fatal_error_as(std::string_view class_name, const std::string& reason, const std::string& elf) {
  // The separator belongs to the prefix, so a message without an ELF starts with no stray bar.
  std::string prefix = elf.empty() ? "" : elf + " |";
  PELLAM_LOG_ERROR(logger(), "{} {} validation failed. {}", prefix, class_name, reason);
}

namespace {

// A delta or cycle cell: empty passes; a number is tested; anything else is refused.
enum class Sign { Ok, Negative, NotNumber };
// Zero counts as Ok; only values below it are Negative.
Sign sign_of(std::string_view cell) {
  if (support::strip(cell).empty()) return Sign::Ok;
  auto v = detail::parse_number(cell);
  if (!v) return Sign::NotNumber;
  return *v < 0 ? Sign::Negative : Sign::Ok;
}

}  // namespace

// Judges one row against the state kept for its path_ids. Rows of different contexts may therefore
// be interleaved in the table, but those of one context must arrive in link order. A refused row
// leaves the stored state as it was.
bool SanityValidator::validate(const TraceRow& row, support::ProgressBar* /*progress*/) {
  using C = TraceColumns;
  const std::string_view path_ids = row.get(C::PATH_IDS);
  const std::string_view prev_name = row.get(C::PREV_NAME), from_name = row.get(C::S1_NAME),
                         to_name = row.get(C::S2_NAME);
  const std::string_view s1c = row.get(C::S1_CONTAINER), s2c = row.get(C::S2_CONTAINER),
                         prevc = row.get(C::PREV_CONTAINER);
  const std::string_view link_text = row.get(C::LINK_IDX);
  auto fail = [](const std::string& reason) {
    fatal_error(reason);
    return false;
  };
  // Read before the context lookup, so a first row needs an integer index too.
  auto link_idx = support::python_int_i64(link_text, 10);
  if (!link_idx) return fail("Link index {" + std::string(link_text) + "} is not an integer");

  auto it = context_data_.find(std::string(path_ids));
  if (it == context_data_.end()) {
    if (!check_context_begin(prev_name))
      return fail("Invalid context start: {" + std::string(prev_name) + "}/{" + std::string(from_name) +
                  "}. Expected " + std::string(CONTEXT_START));
    // The first row's index is the base for the count, whatever integer it is; the next row must
    // be one higher.
    ContextSanityData d;
    d.link_idx = *link_idx;
    d.prev = prev_name;
    d.fr = from_name;
    d.to = to_name;
    d.s1_container = s1c;
    d.s2_container = s2c;
    d.prev_container = prevc;
    context_data_.emplace(std::string(path_ids), std::move(d));
    // The first row returns before the delta, cycle and address rules, so execution_pass tests
    // address ranges again itself.
    return true;
  }
  ContextSanityData& d = it->second;
  if (d.finished) return fail("Unexpected occurrence of " + std::string(CONTEXT_END) + " in the middle of the context");
  // Consecutive rows overlap by two names: after prev, from, to = A, B, C the next row must start
  // with B, C. The container tests below apply the same shift.
  if (prev_name != d.fr) return fail("Detected mismatch between 'prev_name' and context's last 'from_name'");
  if (from_name != d.to) return fail("Detected mismatch between 'from_name' and context's last 'to_name'");
  if (prevc != d.s1_container)
    return fail("Previous container '" + std::string(prevc) + "' different from last link's s1 container '" +
                d.s1_container + "'");
  if (s1c != d.s2_container)
    return fail("s1 container '" + std::string(s1c) + "' different from last context's s2 container '" +
                d.s2_container + "'");
  const std::string_view delta = row.get(C::DELTA_DT), cyc = row.get(C::CYC);
  switch (sign_of(delta)) {
    case Sign::Negative:
      return fail("Delta " + std::string(delta) + " value is negative");
    case Sign::NotNumber:
      return fail("Delta " + std::string(delta) + " value is not a number");
    case Sign::Ok:
      break;
  }
  switch (sign_of(cyc)) {
    case Sign::Negative:
      return fail("Cycles " + std::string(cyc) + " value is negative");
    case Sign::NotNumber:
      return fail("Cycles " + std::string(cyc) + " value is not a number");
    case Sign::Ok:
      break;
  }
  // Gaps, repeats and backward steps all fail: after 4 only 5 is accepted.
  if (*link_idx != d.link_idx + 1)
    return fail("Link index is not incremented for one digit. Was: " + std::to_string(d.link_idx) +
                ". Is: " + std::to_string(*link_idx));
  const std::string_view from_addr = row.get(C::FROM_ADDR), to_addr = row.get(C::TO_ADDR);
  if (from_addr.empty() != to_addr.empty())
    return fail("Address ranges error - 'r.from_addr' and 'r.to_addr' should always be either both set or both unset");
  if (!from_addr.empty()) {
    // Each cell may hold several ranges split by bars; the first start pairs with the first end,
    // and so on.
    auto froms = support::split(from_addr, '|'), tos = support::split(to_addr, '|');
    std::vector<uint64_t> lo, hi;
    for (auto p : froms) {
      auto v = detail::parse_hex(p);
      // Stopping early leaves the list shorter than its source, which the size test below reports
      // as a non-numeric address.
      if (!v) break;
      lo.push_back(*v);
    }
    for (auto p : tos) {
      auto v = detail::parse_hex(p);
      if (!v) break;
      hi.push_back(*v);
    }
    if (lo.size() != froms.size() || hi.size() != tos.size())
      return fail("Address ranges error - addresses must be numeric: {" + std::string(from_addr) + "}, {" +
                  std::string(to_addr) + "}.");
    // Once this passes, all four lists have the same length, so the loops below can share one
    // index.
    if (froms.size() != tos.size())
      return fail("Address ranges error - 'r.from_addr' and 'r.to_addr' range size mismatch");
    // The table's instruction size is fixed by the bundle's architecture; ranges are judged
    // in the smallest unit any supported architecture uses, so the bound never undercounts.
    for (size_t i = 0; i < lo.size(); ++i)
      if (hi[i] < lo[i])
        return fail("Address ranges error - range {" + std::string(froms[i]) + "}-{" + std::string(tos[i]) +
                    "} ends below its start");
    // Reversed ranges are already refused here, so range_count takes its ascending branch.
    for (size_t i = 0; i < lo.size(); ++i)
      if (detail::range_count(lo[i], hi[i], 4) > MAX_RANGE_INSTRUCTIONS)
        return fail("Address ranges error - range {" + std::string(froms[i]) + "}-{" + std::string(tos[i]) +
                    "} covers more than " + std::to_string(MAX_RANGE_INSTRUCTIONS) + " instructions");
  }
  // The state moves on only after every rule has passed, and becomes what the next row of this
  // context is compared with.
  d.link_idx = *link_idx;
  d.prev = prev_name;
  d.s1_container = s1c;
  d.s2_container = s2c;
  d.prev_container = prevc;
  d.fr = from_name;
  d.to = to_name;
  // The entry is marked rather than erased: if it were gone, a later row with the same path_ids
  // would be taken as the start of a new context.
  if (check_context_end(d.to)) d.finished = true;
  return true;
}

}  // namespace pellam::corlath
