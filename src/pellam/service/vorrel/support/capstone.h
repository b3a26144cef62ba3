#pragma once
// The one capstone decoder handle. Decoding follows capstone's fast path: one reusable
// cs_insn per handle and cs_disasm_iter, so nothing is allocated per instruction or per walk;
// the visitor sees capstone's own record and copies what it keeps. A handle is used by one
// thread at a time.
//
//   support::Capstone cs(CS_ARCH_ARM64, CS_MODE_ARM, {.skip_data = false});
//   cs.decode(bytes, 0x400000, [&](const cs_insn& in) { ...; return true; });
#include <capstone/capstone.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace pellam::support {

class Capstone {
 public:
  struct Options {
    bool detail = true;      // operand detail (groups, registers, operands)
    bool skip_data = false;  // undecodable bytes come out as ".byte" entries instead of ending the walk
    // Thumb of an Armv8.1-M image: the encodings capstone lacks come from support/armv81m.h.
    bool armv81m = false;
  };
  // Throws std::runtime_error naming capstone's reason when it refuses the architecture or mode.
  // An allocation of capstone's that fails, in any capstone call of the process once a handle
  // was made here (a decode too), throws std::bad_alloc.
  Capstone(int arch, int mode, Options options);
  ~Capstone();
  Capstone(const Capstone&) = delete;
  Capstone& operator=(const Capstone&) = delete;

  csh handle() const { return handle_; }
  int arch() const { return arch_; }
  int mode() const { return mode_; }
  bool skip_data() const { return options_.skip_data; }
  bool armv81m() const { return options_.armv81m; }

  // The register's name as this decoder spells it; "" for 0 or a number it does not know.
  std::string_view reg_name(unsigned reg) const;
  // A decoder kept for the process only to name registers of `arch` (whose names do not
  // depend on the mode): records built by hand or held apart from their decoder are named
  // through it. nullptr when capstone lacks the architecture.
  static const Capstone* for_names(int arch);

  // One instruction as cs_disasm_iter decodes it (the same arguments, advanced past it).
  bool decode_one(const uint8_t** code, size_t* size, uint64_t* address, cs_insn* in) const {
    if (options_.armv81m && own(code, size, address, in)) return true;
    return cs_disasm_iter(handle_, code, size, address, in);
  }

  // Decodes `code` placed at `address` in order; stops at the first undecodable bytes (unless
  // skip_data) or when `visit` returns false.
  void decode(std::string_view code, uint64_t address, const std::function<bool(const cs_insn&)>& visit) const;

 private:
  struct InsnFree {
    void operator()(cs_insn* insn) const { cs_free(insn, 1); }
  };
  using InsnRecord = std::unique_ptr<cs_insn, InsnFree>;
  // An Armv8.1-M encoding that capstone lacks, or reads as a coprocessor form, into `in`.
  bool own(const uint8_t** code, size_t* size, uint64_t* address, cs_insn* in) const;

  csh handle_ = 0;
  int arch_ = 0;
  int mode_ = 0;
  Options options_;
  mutable InsnRecord spare_;  // the record the next walk decodes into; empty while one walks
};

}  // namespace pellam::support
