#pragma once
// Internals shared by the trevand sources.
#include <functional>
#include <string_view>

#include "pellam/service/vorrel/support/regex.h"
#include "pellam/service/vorrel/support/text.h"
#include "pellam/service/vorrel/trevand/trevand.h"

namespace pellam::trevand::detail {

class Match;

// A pattern compiled once, matched at the start of the text without regard to case; a match
// owns its groups' texts, so it may outlive the text it was found in.
class Re {
 public:
  explicit Re(const std::string& pattern);
  std::optional<Match> match(std::string_view s) const;
  int group_number(const char* name) const;

 private:
  support::Regex re_;
};

class Match {
 public:
  std::optional<std::string> group(int i) const;  // no value when it took no part
  std::optional<std::string> named(const char* name) const;
  std::string text(int i) const;
  std::string text(const char* name) const;

 private:
  friend class Re;
  const Re* re_ = nullptr;
  std::vector<std::optional<std::string>> groups_;
};

// The cells' texts as Python's str.strip() leaves them, owned.
inline std::string strip(std::string_view s) { return std::string(support::str_strip(s)); }
using support::lower;
std::string signed_str(Int v);
bool in_bounds(Int v);
// v * 2^amount, or no value when that leaves the exact range.
std::optional<Int> shifted_left(Int v, int amount);
std::optional<Int> hex_int(const std::string& text);
std::optional<Int> imm_of(const Match& m);
Int to_unsigned(Int v, int width);
std::vector<std::string> split_operands(const std::string& ops);

std::vector<std::string> reg_units(const std::string& reg);
bool overlaps(const std::string& a, const std::string& b);
bool same_reg(const std::string& a, const std::string& b);

struct WriteInfo {
  std::vector<std::string> regs;    // every register written
  std::optional<std::string> dest;  // the single ordinary destination, as spelled
};
WriteInfo write_info(const std::string& instr);
bool sets_flags(const std::string& instr);

// A foldable computation of a register from others.
struct Fold {
  std::vector<std::string> operands;
  std::function<std::optional<Int>(const std::vector<Int>&)> combine;
};
std::optional<Fold> fold_of(const std::string& instr, const std::string& dst);

// Sort key of an address: its integer value, 0 when it does not read.
Int addr_key(const Addr& a);
std::vector<Addr> sorted_addrs(const AddrSet& s);

using Idom = std::unordered_map<Addr, Addr>;
std::pair<Idom, std::set<Addr>> immediate_dominators(const Addr& entry, const EdgeMap& edges, const PredMap& preds);
bool dominates(const Idom& idom, const Addr& ancestor, Addr node);

// Everything one exit test needs to know about its loop.
struct LoopCtx {
  Addr guard;
  std::optional<std::string> cont;
  Addr header;
  const AddrSet* body = nullptr;
  std::vector<Addr> latches;
  const PredMap* preds = nullptr;
  const AsmMap* asm_by_addr = nullptr;
  std::string arch;
  const Idom* idom = nullptr;
  AddrSet nested;  // blocks of loops nested inside this one
};

struct TripResult {
  std::optional<Int> trips;
  std::string prov_or_reason;
  std::string evidence;
  int stage = 0;
};
TripResult trips_from_guard(const LoopCtx& ctx);

extern const Int kTripsSanityCap;

}  // namespace pellam::trevand::detail
