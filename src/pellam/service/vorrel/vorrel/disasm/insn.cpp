#include "pellam/service/vorrel/vorrel/disasm/insn.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <new>
#include <type_traits>

#include "pellam/service/vorrel/support/capstone.h"
#include "pellam/service/vorrel/support/memory.h"
#include "pellam/service/vorrel/vorrel/core/vorrel_utils.h"

namespace pellam::vorrel {

bool InsnOperand::operator==(const InsnOperand& o) const {
  // The shared value compares as the kind that wrote it (a displacement as `imm`).
  const bool same_value = type == CS_OP_FP ? fp == o.fp : imm == o.imm;
  return type == o.type && access == o.access && reg == o.reg && shift_type == o.shift_type &&
         subtracted == o.subtracted && shift_value == o.shift_value && same_value && mem.base == o.mem.base &&
         mem.index == o.mem.index && mem.scale == o.mem.scale;
}

__int128 operand_imm(const InsnOperand* op, bool as_is) {
  if (!op || op->type != CS_OP_IMM) return 0;
  if (as_is || op->imm >= 0) return op->imm;
  return VorrelUtils::convert_twos_complement(op->imm);
}

std::string Insn::text() const {
  std::string out;
  out.reserve(mnemonic.size() + 1 + op_str.size());
  out.append(mnemonic).append(" ").append(op_str);
  return out;
}

namespace {

constexpr size_t round_up(size_t n, size_t a) { return (n + a - 1) / a * a; }

// Copies a list to `at` and views it there; `at` advances past it.
template <class T>
InsnList<T> place(std::byte*& at, const InsnList<T>& from) {
  if (from.empty()) return {};
  T* to = reinterpret_cast<T*>(at);
  std::memcpy(to, from.data(), from.size() * sizeof(T));
  at += from.size() * sizeof(T);
  return InsnList<T>(to, from.size());
}

std::string_view place(std::byte*& at, std::string_view from) {
  if (from.empty()) return {};
  char* to = reinterpret_cast<char*>(at);
  std::memcpy(to, from.data(), from.size());
  at += from.size();
  return std::string_view(to, from.size());
}

}  // namespace

std::string_view InsnArena::shared_mnemonic(std::string_view mnemonic) {
  // A direct-mapped cache in front of the arena's map: asked for every record, it answers
  // most with one slot's compare instead of the map's look-up.
  size_t h = 0xcbf29ce484222325ull;
  for (char c : mnemonic) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  std::string_view& slot = recent_[(h * 0x9e3779b97f4a7c15ull) >> (64 - RECENT_BITS)];
  if (slot == mnemonic) return slot;
  if (auto it = mnemonics_.find(mnemonic); it != mnemonics_.end()) return slot = it->second;
  // Never destroyed: records may outlive every arena and static objects.
  static std::mutex* mu = new std::mutex;
  static auto* kept = new std::set<std::string, std::less<>>;
  std::string_view shared;
  {
    std::lock_guard lock(*mu);
    auto it = kept->find(mnemonic);
    if (it == kept->end()) it = kept->emplace(mnemonic).first;
    shared = *it;
  }
  mnemonics_.emplace(shared, shared);
  return slot = shared;
}

InsnBlocks::InsnBlocks(size_t piece, size_t first_block, size_t max_block)
    : piece_(round_up(std::max<size_t>(piece, 1), alignof(Insn))),
      next_size_(std::max(first_block, piece_)),
      max_block_(std::max(max_block, next_size_)) {}

InsnBlocks::~InsnBlocks() {
  if (block_) support::give_back_pages(free_, left_);
}

std::shared_ptr<std::byte[]> InsnBlocks::take(size_t need, size_t& size) {
  size = round_up(std::max(need, piece_), alignof(Insn));
  // A record larger than any block gets a store of its own.
  if (size > max_block_) return support::allocate_store(size);
  std::lock_guard lock(mu_);
  if (size > left_) {
    const size_t block = std::max(next_size_, size);
    next_size_ = std::min(max_block_, next_size_ * 2);
    block_ = support::allocate_store(block);
    free_ = block_.get();
    left_ = block;
    // A huge page is faulted in whole by its first write. Made here, under the lock, the
    // fault is one thread's while the others wait asleep for their piece; made by the first
    // record, every decoder writing into a fresh piece of it would spin in the kernel until
    // that one fault was done.
    if (block % support::HUGE_PAGE_BYTES == 0)
      for (size_t at = 0; at < block; at += support::HUGE_PAGE_BYTES) free_[at] = std::byte{0};
  }
  // A piece counts its own handles, and its count keeps the block alive: with the block's
  // one count, every thread keeping records or copying handles would write the same cache
  // line (under four threads, record keeping took seven times the processor time).
  struct alignas(64) PieceOwner {
    std::shared_ptr<std::byte[]> block;
  };
  std::shared_ptr<std::byte[]> piece(std::make_shared<PieceOwner>(PieceOwner{block_}), free_);
  free_ += size;
  left_ -= size;
  return piece;
}

InsnArena::~InsnArena() {
  if (block_) support::give_back_pages(free_, left_);
}

InsnPtr InsnArena::keep(const Insn& draft) {
  static_assert(std::is_trivially_copyable_v<Insn> && std::is_trivially_destructible_v<Insn>,
                "records are copied into arena blocks and never destroyed one by one");
  static_assert(sizeof(Insn) <= 104 && sizeof(InsnOperand) <= 24, "the record stays compact");
  static_assert(alignof(Insn) <= 16 && alignof(InsnOperand) <= alignof(Insn) && alignof(uint16_t) <= alignof(Insn));
  // Widest alignment first, so that every list lands aligned without padding.
  const size_t need = round_up(sizeof(Insn) + draft.operands.size() * sizeof(InsnOperand) +
                                   (draft.regs_read.size() + draft.regs_write.size()) * sizeof(uint16_t) +
                                   draft.groups.size() + draft.bytes.size() + draft.op_str.size(),
                               alignof(Insn));
  if (need > left_) {
    size_t size = 0;
    if (shared_) {
      block_ = shared_->take(need, size);
    } else {
      size = std::max(next_size_, need);
      next_size_ = std::min(max_block_, next_size_ * 2);
      block_ = support::allocate_store(size);
    }
    free_ = block_.get();
    left_ = size;
  }
  std::byte* at = free_;
  free_ += need;
  left_ -= need;

  Insn* insn = new (at) Insn(draft);
  at += sizeof(Insn);
  insn->operands = place(at, draft.operands);
  insn->regs_read = place(at, draft.regs_read);
  insn->regs_write = place(at, draft.regs_write);
  insn->groups = place(at, draft.groups);
  insn->bytes = place(at, draft.bytes);
  insn->mnemonic = draft.mnemonic.empty() ? std::string_view() : shared_mnemonic(draft.mnemonic);
  insn->op_str = place(at, draft.op_str);
  return InsnPtr(block_, insn);
}

InsnBuilder::InsnBuilder(const Insn& i)
    : address(i.address),
      size(i.size),
      id(i.id),
      arch(i.arch),
      bytes(i.bytes),
      mnemonic(i.mnemonic),
      op_str(i.op_str),
      groups(i.groups.begin(), i.groups.end()),
      regs_read(i.regs_read.begin(), i.regs_read.end()),
      regs_write(i.regs_write.begin(), i.regs_write.end()),
      operands(i.operands.begin(), i.operands.end()),
      cc(i.cc),
      update_flags(i.update_flags),
      writeback(i.writeback) {}

InsnPtr InsnBuilder::build() const {
  Insn draft;
  draft.address = address;
  draft.size = size;
  draft.id = id;
  draft.arch = arch;
  draft.bytes = bytes;
  draft.mnemonic = mnemonic;
  draft.op_str = op_str;
  draft.groups = InsnList<uint8_t>(groups.data(), groups.size());
  draft.regs_read = InsnList<uint16_t>(regs_read.data(), regs_read.size());
  draft.regs_write = InsnList<uint16_t>(regs_write.data(), regs_write.size());
  draft.operands = InsnList<InsnOperand>(operands.data(), operands.size());
  draft.cc = cc;
  draft.update_flags = update_flags;
  draft.writeback = writeback;
  // A record of its own, sized to fit.
  InsnArena arena(0, 0);
  return arena.keep(draft);
}

static_assert(INSN_GROUP_INVALID == CS_GRP_INVALID);

std::string_view insn_reg_name(int arch, unsigned reg) {
  const support::Capstone* cs = support::Capstone::for_names(arch);
  return cs ? cs->reg_name(reg) : std::string_view();
}

}  // namespace pellam::vorrel
