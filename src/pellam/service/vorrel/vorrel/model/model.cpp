#include "pellam/service/vorrel/vorrel/model/model.h"

#include <functional>

namespace pellam::vorrel {

size_t CustomElfSymbolData::hash() const { return std::hash<std::string>{}(symbol ? symbol->name_id : ""); }

std::vector<SymbolDataPtr> CustomElfData::get_symbols() const {
  std::vector<SymbolDataPtr> all(functions);
  all.insert(all.end(), variables.begin(), variables.end());
  return all;
}

const support::InsertionOrderedMap<uint64_t, BlockPtr>& CustomElfData::get_blocks() {
  if (blocks_filled_.load(std::memory_order_acquire)) return blocks_;
  std::lock_guard lock(blocks_mu_);
  if (!blocks_.empty()) return blocks_;
  // Sized once: a large model's index is built beside the writers, at the run's peak, and
  // growing it by doubling would hold two copies there. A block met at an address already
  // held leaves its room unused, which costs less than a copy sized to fit.
  size_t count = 0;
  for (const auto* list : {&functions, &variables})
    for (const auto& record : *list) count += record->blocks.size();
  blocks_.reserve(count);
  for (const auto* list : {&functions, &variables})
    for (const auto& record : *list)
      for (const auto& [addr, block] : record->blocks) blocks_.insert_or_assign(block->start_addr, block);
  if (!blocks_.empty()) blocks_filled_.store(true, std::memory_order_release);
  return blocks_;
}

BlockPtr CustomElfData::get_block(uint64_t target_block_address) {
  const BlockPtr* b = get_blocks().find(target_block_address);
  return b ? *b : nullptr;
}

SymbolDataPtr CustomElfData::get_function_from_address(uint64_t address) const {
  for (const auto& f : functions)
    if (f->symbol && f->symbol->addr == address) return f;
  return nullptr;
}

}  // namespace pellam::vorrel
