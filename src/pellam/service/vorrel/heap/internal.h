// What the heap scans share inside the deliverable: the architecture names, file opening and
// the capstone handle with the look-back that recovers a literal size.
#pragma once

#include <capstone/capstone.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pellam/service/vorrel/heap/heap.h"
#include "pellam/service/vorrel/support/capstone.h"
#include "pellam/service/vorrel/support/elf_reader.h"

namespace pellam::heap::detail {

const std::string& arch_aarch64();
const std::string& arch_cortexm();

// Opens an ELF; a path that does not exist raises FileNotFoundError rather than a reader error.
std::shared_ptr<support::ElfReader> open_elf(const std::string& path);

// The architecture to scan: the given one unless null or empty, else the file's.
std::string effective_arch(const std::optional<std::string>& arch, const std::string& path);
bool scanned_arch(std::string_view arch);

// Thumb M-profile decoding for "cortexm", A64 for "aarch64"; A32 for the Arm-state functions
// of a 32-bit Arm file (those whose symbol value has bit 0 clear).
enum class DecodeMode { A64, Thumb, A32 };

// One capstone handle, skip-data on. Detail is off: call targets are read from the operand
// text, and register writes are asked of a second, detailed handle only for the few
// instructions a look-back inspects.
class Decoder {
 public:
  explicit Decoder(DecodeMode mode);

  // Owns the instructions of one decode.
  class Insns {
   public:
    Insns() = default;
    Insns(cs_insn* insns, size_t count) : insns_(insns), count_(count) {}
    ~Insns() {
      if (insns_) cs_free(insns_, count_);
    }
    Insns(Insns&& o) noexcept : insns_(o.insns_), count_(o.count_) { o.insns_ = nullptr, o.count_ = 0; }
    Insns& operator=(Insns&& o) noexcept {
      std::swap(insns_, o.insns_);
      std::swap(count_, o.count_);
      return *this;
    }
    size_t size() const { return count_; }
    const cs_insn& operator[](size_t i) const { return insns_[i]; }

   private:
    cs_insn* insns_ = nullptr;
    size_t count_ = 0;
  };

  Insns decode(std::string_view code, uint64_t address) const;
  DecodeMode mode() const { return mode_; }

  // A branch with link (a call) of any form, to an immediate or through a register.
  bool is_call(const cs_insn& insn) const;
  // The destination of a call to an immediate address; nullopt for a call through a register.
  std::optional<uint64_t> call_target(const cs_insn& insn) const;
  // Whether the instruction writes the first argument register (x0/w0 or r0).
  bool writes_first_arg(const cs_insn& insn) const;

  // The literal moved into the first argument register by one of the LOOKBACK_MAX
  // instructions before insns[call_idx]. The walk stops at an earlier call or any other write of
  // the register; a negative literal is no size.
  std::optional<int64_t> size_lookback(const Insns& insns, size_t call_idx, std::string_view arch) const;

 private:
  DecodeMode mode_;
  std::unique_ptr<support::Capstone> fast_;
  mutable std::unique_ptr<support::Capstone> detail_;  // opened on first use
};

}  // namespace pellam::heap::detail
