// The address table and the register tracker of the binary diff.
#include <algorithm>

#include "pellam/service/vorrel/vorrel/diff/bindiff.h"
#include "pellam/service/vorrel/vorrel/core/logger.h"

namespace pellam::vorrel {

namespace {

// name() and name_id() return references, so the empty case needs a string that outlives the call.
const std::string& empty_text() {
  static const std::string e;
  return e;
}

// "0x1f", "-0x8": lower-case hexadecimal without leading zeros.
std::string hex_value(TrackedValue v) {
  // Adding 1 before negating avoids overflow at the lowest value: -8 becomes 7, then 8 as
  // unsigned, and prints as "-0x8".
  bool neg = v < 0;
  unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string digits;
  // The loop body runs at least once, so zero gives "0x0". Digits come out lowest first, hence the
  // reversal.
  do {
    digits.push_back("0123456789abcdef"[static_cast<unsigned>(u & 0xf)]);
    u >>= 4;
  } while (u != 0);
  std::reverse(digits.begin(), digits.end());
  return (neg ? "-0x" : "0x") + digits;
}

}  // namespace

// ---- TableSymbol ----

const std::string& TableSymbol::name() const {
  // The symbol takes precedence over the slot, here and in the two methods below; with neither
  // set, the result is empty or zero.
  if (symbol) return symbol->name;
  if (slot) return slot->name;
  return empty_text();
}
const std::string& TableSymbol::name_id() const {
  if (symbol) return symbol->name_id;
  if (slot) return slot->name_id;
  return empty_text();
}
uint64_t TableSymbol::size() const {
  if (symbol) return symbol->size;
  if (slot) return slot->size;
  return 0;
}

VariableMap variable_map(const FunctionMap& symbols) {
  VariableMap out;
  for (const auto& [addr, sym] : symbols) out.emplace(addr, TableSymbol{sym, nullptr});
  return out;
}

// ---- AddressTable ----

AddressTable::AddressTable(FunctionMap functions, VariableMap variables)
    : functions_(std::move(functions)), variables_(std::move(variables)) {
  starts_.reserve(variables_.size());
  max_end_.reserve(variables_.size());
  uint64_t m = 0;
  // The binary searches in lookup need ascending starts, so this relies on the map iterating in
  // address order.
  for (const auto& [start, sym] : variables_) {
    // A symbol of size zero counts as one byte, so that a lookup of its exact start still finds
    // it.
    uint64_t end = start + std::max<uint64_t>(sym.size(), 1);
    if (end < start) end = UINT64_MAX;  // a range that reaches the top of the address space
    // The running maximum never falls, even where ranges nest. [0x100, 0x200) followed by [0x110,
    // 0x118) stores 0x200 twice, so 0x150 still finds the outer range although the inner one
    // starts closer.
    m = std::max(m, end);
    starts_.push_back(start);
    max_end_.push_back(m);
  }
}

std::optional<AddressTable::Hit> AddressTable::lookup(uint64_t a) const {
  // i: the last variable that starts at or below a.
  auto i = static_cast<int64_t>(std::upper_bound(starts_.begin(), starts_.end(), a) - starts_.begin()) - 1;
  if (i >= 0) {
    // j: the first range whose running maximum end lies above a; the covering range with
    // the lowest start when j <= i.
    auto j = static_cast<int64_t>(std::upper_bound(max_end_.begin(), max_end_.end(), a) - max_end_.begin());
    // When j > i, the address lies in a gap. With [0x100, 0x110) and [0x200, 0x210), 0x150 gives i
    // = 0 and j = 1, so no variable covers it; 0x104 gives 0 and 0, a hit at offset 4.
    if (j <= i) {
      uint64_t s = starts_[static_cast<size_t>(j)];
      const TableSymbol& sym = variables_.at(s);
      return Hit{sym.name_id(), static_cast<int64_t>(a - s), sym};
    }
  }
  // Functions are the second choice and match only at their exact start, so their offset is always
  // 0.
  auto f = functions_.find(a);
  if (f != functions_.end() && f->second) return Hit{f->second->name_id, 0, TableSymbol{f->second, nullptr}};
  return std::nullopt;
}

// Tracked values are signed and wider than an address, so a computed sum can be negative or too
// large. Such a value is rejected here instead of wrapping to an unrelated address.
std::optional<AddressTable::Hit> AddressTable::lookup_value(TrackedValue value) const {
  if (value < 0 || value > static_cast<TrackedValue>(UINT64_MAX)) return std::nullopt;
  return lookup(static_cast<uint64_t>(value));
}

// ---- RegisterTracker ----

RegisterTracker::RegisterTracker(const FunctionMap& functions, const VariableMap& variables,
                                 std::shared_ptr<const AddressTable> table_, bool alias_wx_)
    : table(table_ ? std::move(table_) : std::make_shared<const AddressTable>(functions, variables)),
      alias_wx(alias_wx_) {}

// With aliasing on, w5 and x5 share one entry, so a write through either name replaces the value
// of both. Names such as wzr or wsp are not digits after the w and stay as they are.
std::string RegisterTracker::canonical(const std::string& reg) const {
  if (!alias_wx) return reg;
  // w<one or two digits> -> x<digits>
  if (reg.size() >= 2 && reg.size() <= 3 && reg[0] == 'w' &&
      std::all_of(reg.begin() + 1, reg.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return "x" + reg.substr(1);
  return reg;
}

void RegisterTracker::track(const std::string& reg, TrackedValue addr) {
  PELLAM_LOG_DEBUG(logger(), "track reg {} -> {}", reg, hex_value(addr));
  active_regs[canonical(reg)] = addr;
}

void RegisterTracker::stop_tracking(const std::string& reg) {
  std::string r = canonical(reg);
  auto it = active_regs.find(r);
  if (it == active_regs.end()) return;
  PELLAM_LOG_DEBUG(logger(), "stop tracking reg {}", r);
  active_regs.erase(it);
}

bool RegisterTracker::is_tracking(const std::string& reg) const { return active_regs.count(canonical(reg)) != 0; }

std::optional<TrackedValue> RegisterTracker::get_value(const std::string& reg) const {
  auto it = active_regs.find(canonical(reg));
  if (it == active_regs.end()) return std::nullopt;
  return it->second;
}

void RegisterTracker::track_stack_store(const std::string& src_reg, int64_t offset) {
  if (auto v = get_value(src_reg)) stack_memory[offset] = *v;
}

std::optional<uint64_t> RegisterTracker::resolve(uint64_t insn_addr, const std::string& base_reg, InsnType access,
                                                 int64_t disp, const std::string& indx_reg) {
  // An existing record wins, so what a relocation named is not replaced by an address computed
  // from registers.
  if (auto it = resolved_data.find(insn_addr); it != resolved_data.end()) return it->second.address;
  // For sp the displacement selects a tracked stack slot, and the result is the address saved in
  // it, not the address of the slot. The index register is not consulted.
  bool stack_based = base_reg == "sp";
  TrackedValue eff = 0;
  if (stack_based) {
    auto slot = stack_memory.find(disp);
    if (slot == stack_memory.end()) {
      PELLAM_LOG_DEBUG(logger(), "stack pointer offset {} not tracked - skipping effective address resolution",
                       hex_value(disp));
      return std::nullopt;
    }
    eff = slot->second;
  } else {
    auto base = get_value(base_reg);
    if (!base) {
      PELLAM_LOG_DEBUG(logger(), "base register {} not tracked - skipping effective address resolution", base_reg);
      return std::nullopt;
    }
    TrackedValue index = 0;
    if (!indx_reg.empty()) {
      auto iv = get_value(indx_reg);
      // An index that is present but unknown ends the attempt: treating it as zero could name the
      // wrong object.
      if (!iv) {
        PELLAM_LOG_DEBUG(logger(), "indx register {} not tracked - skipping effective address resolution", indx_reg);
        return std::nullopt;
      }
      index = *iv;
    }
    // For example, base 0x2000, index 0x10 and displacement -4 give 0x200c.
    eff = *base + index + disp;
  }
  auto hit = table->lookup_value(eff);
  if (!hit) return std::nullopt;
  ResolvedData record{hit->name_id, hit->offset, static_cast<uint64_t>(eff), access, false};
  // A stack access is not recorded, so _mask_instruction prints its registers and not the name of
  // the object whose address was saved there.
  if (!stack_based) resolved_data[insn_addr] = record;
  return record.address;
}

}  // namespace pellam::vorrel
