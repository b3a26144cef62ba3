#pragma once
// One disassembled instruction as the analysis model keeps it: a compact, immutable
// record owned by the model, filled from capstone's instruction and detail by the code
// that disassembles, so that blocks can be shared between threads without a capstone
// handle. Operand facts hold capstone's own numbering (register ids, operand kinds,
// condition codes of the instruction's architecture).
//
// Records live in arenas: a record, its texts and its lists are one piece of an arena
// block, and a handle (InsnPtr) keeps that block alive. Decoding a large image therefore
// costs no heap allocation per instruction. Records are built with InsnArena::keep from a
// draft whose views point anywhere, or by hand with InsnBuilder.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pellam::vorrel {

struct InsnMemOperand {
  int64_t disp = 0;
  uint16_t base = 0;   // register id, 0 when none
  uint16_t index = 0;  // register id, 0 when none
  int8_t scale = 1;    // x86 scale (1, 2, 4, 8); 1 elsewhere
  bool operator==(const InsnMemOperand&) const = default;
};

// Narrow fields first, then the value, which one operand kind at a time holds: an operand
// takes 24 bytes, and a model holds millions. A memory operand's displacement shares its
// place with `imm` (capstone's own operand is a union too); every reader asks the kind first.
struct InsnOperand {
  uint8_t type = 0;          // capstone's generic operand kind: CS_OP_REG, CS_OP_IMM, CS_OP_MEM, CS_OP_FP, ...
  uint8_t access = 0;        // CS_AC_READ / CS_AC_WRITE bits, 0 when capstone does not say
  uint16_t reg = 0;          // CS_OP_REG: register id
  uint8_t shift_type = 0;    // ARM/AArch64 shift applied to the operand, 0 when none
  bool subtracted = false;   // ARM: the index register is subtracted
  uint16_t shift_value = 0;  // shift amount, or the shifting register's id
  union {
    InsnMemOperand mem{};  // CS_OP_MEM
    int64_t imm;           // CS_OP_IMM: value (0 for other kinds but CS_OP_MEM)
    double fp;             // CS_OP_FP: value (read it only for that kind)
  };
  bool operator==(const InsnOperand& o) const;
};

// The operand's immediate: 0 for no operand or a non-immediate one; with as_is the value
// unchanged, else a negative value through VorrelUtils::convert_twos_complement.
__int128 operand_imm(const InsnOperand* op, bool as_is = false);

// A read-only run of an instruction's facts (operands, registers, groups), held where the
// record is. Packed to ten bytes: a record holds four, and a model holds millions of
// records (an unaligned pointer load costs nothing on the hosts we run on).
#pragma pack(push, 2)
template <class T>
class InsnList {
 public:
  constexpr InsnList() = default;
  constexpr InsnList(const T* data, size_t size) : data_(size ? data : nullptr), size_(checked_size(size)) {}

  const T* data() const { return data_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](size_t i) const { return data_[i]; }
  const T& front() const { return data_[0]; }
  const T& back() const { return data_[size_ - 1]; }
  const T& at(size_t i) const {
    if (i >= size_) throw std::out_of_range("instruction list index out of range");
    return data_[i];
  }
  bool operator==(const InsnList& o) const { return std::equal(begin(), end(), o.begin(), o.end()); }

 private:
  static constexpr uint16_t checked_size(size_t size) {
    if (size > UINT16_MAX) throw std::length_error("instruction list longer than 65535 entries");
    return static_cast<uint16_t>(size);
  }

  const T* data_ = nullptr;
  uint16_t size_ = 0;
};
#pragma pack(pop)

// The small fields come first, packed into the 16 bytes before the views; the lists last,
// so that the record is 104 bytes.
struct Insn {
  uint64_t address = 0;
  uint16_t size = 0;
  bool update_flags = false;  // ARM "s" forms, AArch64 flag-setting forms
  bool writeback = false;     // pre/post-indexed memory access writes back the base
  uint16_t id = 0;            // capstone instruction id; 0 for data and undecodable bytes
  uint8_t arch = 0;           // capstone architecture (cs_arch) that decoded it
  uint8_t cc = 0;             // condition code (the architecture's cs enum), 0 when invalid/none
  std::string_view bytes;     // the instruction's bytes
  std::string_view mnemonic;
  std::string_view op_str;
  InsnList<uint8_t> groups;       // capstone group ids
  InsnList<uint16_t> regs_read;   // implicit and explicit registers read
  InsnList<uint16_t> regs_write;  // implicit and explicit registers written
  InsnList<InsnOperand> operands;

  // Inline: the branch and return tests ask these of every instruction.
  bool in_group(uint8_t group) const { return std::find(groups.begin(), groups.end(), group) != groups.end(); }
  bool reads_reg(uint16_t reg) const { return std::find(regs_read.begin(), regs_read.end(), reg) != regs_read.end(); }
  bool writes_reg(uint16_t reg) const {
    return std::find(regs_write.begin(), regs_write.end(), reg) != regs_write.end();
  }
  // "mnemonic op_str" (the mnemonic and one space when there are no operands).
  std::string text() const;
  bool operator==(const Insn&) const = default;
};

// Shared, immutable instructions: blocks and listings refer to the same records. The
// handle shares ownership of the arena block the record lives in.
using InsnPtr = std::shared_ptr<const Insn>;

// Memory that the arenas of several decoders share, each arena taking a piece at a time.
// Decoders working side by side then fill the same blocks, and only the last block is
// partly empty; with a block source each, every decoder would keep a partly filled
// full-size block, and a huge page counts whole. Blocks grow from `first_block` to
// `max_block` bytes and are freed when every piece cut from them is. Thread-safe.
class InsnBlocks {
 public:
  explicit InsnBlocks(size_t piece = size_t{64} << 10, size_t first_block = size_t{256} << 10,
                      size_t max_block = size_t{2} << 20);
  InsnBlocks(const InsnBlocks&) = delete;
  InsnBlocks& operator=(const InsnBlocks&) = delete;
  // The last block's rest, never handed out, stops counting (the records stay).
  ~InsnBlocks();

  // At least `need` bytes (a whole piece when less is asked), aligned for records, sharing
  // ownership of the block they lie in through a count of the piece's own (threads filling
  // pieces side by side never count on the same one); `size` receives how many.
  std::shared_ptr<std::byte[]> take(size_t need, size_t& size);

 private:
  std::mutex mu_;
  std::shared_ptr<std::byte[]> block_;
  std::byte* free_ = nullptr;
  size_t left_ = 0;
  size_t piece_;
  size_t next_size_;
  size_t max_block_;
};

// Memory that records are carved from. Blocks grow from `first_block` to `max_block`
// bytes, or come from `shared` blocks a piece at a time; each is freed when the arena has
// moved on and no handle into it is left. Full-size blocks are huge pages where the system
// has them: a large image's records then cost few page faults. Filled by one thread at a
// time (a decoder owns one); the records are read-only and may go to any thread.
class InsnArena {
 public:
  explicit InsnArena(size_t first_block = size_t{16} << 10, size_t max_block = size_t{2} << 20)
      : next_size_(first_block), max_block_(std::max(first_block, max_block)) {}
  explicit InsnArena(std::shared_ptr<InsnBlocks> shared) : InsnArena() { shared_ = std::move(shared); }
  InsnArena(const InsnArena&) = delete;
  InsnArena& operator=(const InsnArena&) = delete;
  // The rest of the last block or piece, never written, stops counting (the records stay).
  ~InsnArena();

  // A record equal to `draft`, its texts and lists copied next to it (the mnemonic is
  // kept once per process instead: there are few distinct ones).
  InsnPtr keep(const Insn& draft);

 private:
  std::string_view shared_mnemonic(std::string_view mnemonic);

  std::unordered_map<std::string_view, std::string_view> mnemonics_;  // this arena's view of the shared ones
  static constexpr unsigned RECENT_BITS = 8;
  std::array<std::string_view, size_t{1} << RECENT_BITS> recent_{};  // shared ones by a hash of their text
  std::shared_ptr<InsnBlocks> shared_;
  std::shared_ptr<std::byte[]> block_;
  std::byte* free_ = nullptr;
  size_t left_ = 0;
  size_t next_size_;
  size_t max_block_;
};

// An instruction record to fill by hand (tests, pseudo-instructions): the fields of Insn,
// owning their texts and lists; build() makes the record.
struct InsnBuilder {
  uint64_t address = 0;
  uint16_t size = 0;
  unsigned id = 0;
  int arch = 0;
  std::string bytes;
  std::string mnemonic;
  std::string op_str;
  std::vector<uint8_t> groups;
  std::vector<uint16_t> regs_read;
  std::vector<uint16_t> regs_write;
  std::vector<InsnOperand> operands;
  int cc = 0;
  bool update_flags = false;
  bool writeback = false;

  InsnBuilder() = default;
  // A copy of an existing record, to change.
  explicit InsnBuilder(const Insn& insn);
  InsnPtr build() const;
};

// Data bytes and undecodable bytes, as the model tells them apart from instructions:
// absent, capstone id 0, the ".byte" pseudo-instruction, or capstone's invalid group.
// Inline, as the group tests: every pass over the instructions asks it of each.
inline constexpr uint8_t INSN_GROUP_INVALID = 0;  // capstone's CS_GRP_INVALID
inline bool insn_is_invalid(const Insn* insn) {
  return insn == nullptr || insn->id == 0 || insn->mnemonic == ".byte" || insn->in_group(INSN_GROUP_INVALID);
}
inline bool insn_is_invalid(const InsnPtr& insn) { return insn_is_invalid(insn.get()); }

// Register name as capstone spells it for the instruction's architecture ("" for 0 or unknown).
std::string_view insn_reg_name(int cs_arch, unsigned reg);

}  // namespace pellam::vorrel
