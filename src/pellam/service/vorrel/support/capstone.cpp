#include "pellam/service/vorrel/support/capstone.h"

#include "pellam/service/vorrel/support/armv81m.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pellam::support {

namespace {

// capstone's allocations fail as every other allocation of the run does, with std::bad_alloc,
// which the run reports as "PATH: out of memory": capstone itself uses some of what its
// allocations return unchecked (its ARM printer writes through the NULL of a failed one). The
// exception passes through capstone's frames (C, with the unwind tables the x86-64 and AArch64
// ABIs give every function): capstone holds no lock and leaves its handle whole across a
// call, so only what that call had allocated is lost, and the run is ending.
void* allocate(size_t size) {
  if (void* p = std::malloc(size)) return p;
  if (size == 0) return nullptr;
  throw std::bad_alloc();
}
void* allocate_zeroed(size_t count, size_t size) {
  if (void* p = std::calloc(count, size)) return p;
  if (count == 0 || size == 0) return nullptr;
  throw std::bad_alloc();
}
void* reallocate(void* old, size_t size) {
  if (void* p = std::realloc(old, size)) return p;
  if (size == 0) return nullptr;  // freed
  throw std::bad_alloc();
}
void release(void* p) { std::free(p); }
int print(char* out, size_t size, const char* format, va_list args) { return std::vsnprintf(out, size, format, args); }

// Process-wide in capstone, and taken only before the first handle opens.
void use_our_allocation() {
  static std::once_flag set;
  std::call_once(set, [] {
    cs_opt_mem mem{allocate, allocate_zeroed, reallocate, release, print};
    cs_option(0, CS_OPT_MEM, reinterpret_cast<size_t>(&mem));
  });
}

}  // namespace

Capstone::Capstone(int arch, int mode, Options options) : arch_(arch), mode_(mode), options_(options) {
  use_our_allocation();
  cs_err err = cs_open(static_cast<cs_arch>(arch), static_cast<cs_mode>(mode), &handle_);
  if (err != CS_ERR_OK) throw std::runtime_error(std::string("capstone cannot open the decoder: ") + cs_strerror(err));
  if (options.detail) cs_option(handle_, CS_OPT_DETAIL, CS_OPT_ON);
  if (options.skip_data) cs_option(handle_, CS_OPT_SKIPDATA, CS_OPT_ON);
}

Capstone::~Capstone() {
  spare_.reset();
  if (handle_) cs_close(&handle_);
}

std::string_view Capstone::reg_name(unsigned reg) const {
  if (reg == 0) return "";
  const char* name = cs_reg_name(handle_, reg);
  return name ? std::string_view(name) : std::string_view();
}

const Capstone* Capstone::for_names(int arch) {
  if (arch < 0 || arch >= CS_ARCH_MAX) return nullptr;
  // Opened once per architecture; looking a name up only reads the handle.
  static std::array<std::unique_ptr<Capstone>, CS_ARCH_MAX> named;
  static std::array<std::once_flag, CS_ARCH_MAX> opened;
  std::call_once(opened[arch], [arch] {
    try {
      named[arch] = std::make_unique<Capstone>(arch, arch == CS_ARCH_X86 ? CS_MODE_64 : CS_MODE_LITTLE_ENDIAN,
                                               Options{.detail = false});
    } catch (const std::runtime_error&) {
      // capstone built without this architecture: its registers have no names
    }
  });
  return named[arch].get();
}

void Capstone::decode(std::string_view code, uint64_t address, const std::function<bool(const cs_insn&)>& visit) const {
  if (code.empty()) return;
  // A record with its detail is past the sizes malloc keeps per thread: made and freed for
  // every walk, it took the arena's lock twice a walk, and the workers decoding at once
  // queued on it. The walks of a handle take turns, so one record serves them all; a walk
  // begun inside another's visitor makes its own.
  InsnRecord in = std::move(spare_);
  if (!in) in.reset(cs_malloc(handle_));
  if (!in) throw std::runtime_error("capstone cannot allocate an instruction");
  const uint8_t* p = reinterpret_cast<const uint8_t*>(code.data());
  size_t left = code.size();
  uint64_t addr = address;
  while (left > 0 && decode_one(&p, &left, &addr, in.get()))
    if (!visit(*in)) break;
  spare_ = std::move(in);
}

namespace {
// The condition an instruction of an IT block takes, as capstone writes it ("ne"); empty
// outside one.
std::string_view it_condition(const cs_insn& in) {
  static constexpr std::array<std::string_view, 16> names = {"",   "eq", "ne", "hs", "lo", "mi", "pl", "vs",
                                                             "vc", "hi", "ls", "ge", "lt", "gt", "le", ""};
  if (in.detail) {
    const auto cc = static_cast<size_t>(in.detail->arm.cc);
    return cc < names.size() ? names[cc] : std::string_view();
  }
  // "nopne.w": the stand-in's name without its stem and width.
  const std::string_view m(in.mnemonic);
  return m.starts_with("nop") && m.ends_with(".w") ? m.substr(3, m.size() - 5) : std::string_view();
}
}  // namespace

bool Capstone::own(const uint8_t** code, size_t* size, uint64_t* address, cs_insn* in) const {
  const std::string_view raw(reinterpret_cast<const char*>(*code), *size);
  if (!armv81m::may_be_own(raw)) return false;
  armv81m::Decoded d;
  if (!armv81m::decode(raw, *address, d, true)) return false;
  // Inside an IT block each instruction uses one of its conditions up, in capstone's state:
  // one decoded here must too, or the instructions after it take the wrong conditions (an
  // unconditional branch a conditional one). capstone's decode of the word, or of a stand-in
  // 32-bit no-op, does, and tells the condition, which the instruction shows ("lsrlne").
  bool used_up = false;
  arm_cc cc = ARM_CC_AL;
  std::string cond;
  if (d.mnemonic == ".inst.w") {
    // A vector form that shares its encoding with one capstone knows (vadd.i32, vdup.32, ...)
    // reads as capstone reads it; a coprocessor form there is not what the core runs.
    const uint8_t* p = *code;
    size_t n = *size;
    uint64_t a = *address;
    if (cs_disasm_iter(handle_, &p, &n, &a, in) && in->size == 4 && in->id != 0) {
      used_up = true;
      const std::string_view m(in->mnemonic);
      if (!m.starts_with("ldc") && !m.starts_with("stc") && !m.starts_with("cdp") && !m.starts_with("mcr") &&
          !m.starts_with("mrc")) {
        *code = p, *size = n, *address = a;
        // "vorr qA, qB, qB" is the vector extension's vmov.
        const std::string_view ops(in->op_str);
        const size_t comma = ops.find(", ");
        if (m == "vorr" && comma != std::string_view::npos && ops.size() == 3 * comma + 4 &&
            ops.substr(comma + 2, comma) == ops.substr(2 * comma + 4)) {
          std::snprintf(in->mnemonic, sizeof in->mnemonic, "vmov");
          in->op_str[2 * comma + 2] = '\0';
        }
        return true;
      }
      if (in->detail) cond = it_condition(*in), cc = in->detail->arm.cc;
    }
  }
  if (!used_up) {
    static constexpr uint8_t nop_w[] = {0xaf, 0xf3, 0x00, 0x80};
    const uint8_t* p = nop_w;
    size_t n = sizeof nop_w;
    uint64_t a = *address;
    if (cs_disasm_iter(handle_, &p, &n, &a, in)) {
      cond = it_condition(*in);
      if (in->detail) cc = in->detail->arm.cc;
    }
  }
  armv81m::fill(d, raw, *address, *in);
  if (!cond.empty()) {
    // Before the width or data type, as capstone places it ("vmovne.f32").
    std::string m(in->mnemonic);
    m.insert(std::min(m.find('.'), m.size()), cond);
    std::snprintf(in->mnemonic, sizeof in->mnemonic, "%s", m.c_str());
    if (in->detail && cc != ARM_CC_INVALID) in->detail->arm.cc = cc;
  }
  *code += d.size, *size -= d.size, *address += d.size;
  return true;
}

}  // namespace pellam::support

// capstone's AArch64 printer names the instruction of an alias it prints ("lsl", "sxtw",
// "ubfx", ...) by its mnemonic, through AArch64_map_insn: a strcmp against each of its
// ~1,300 instruction names in turn, ~17,500 machine instructions a call and a tenth of what
// a run on an AArch64 program costs. A program that takes capstone from its archive links
// with --wrap=AArch64_map_insn (cmake/Dependencies.cmake): the printer then calls this,
// which answers from a table of the same names made once. The names are capstone's own,
// read through cs_insn_name (the array the scan reads, up to ARM64_INS_ENDING), and a name
// keeps its first number as in the scan; a name not in the table goes to the scan itself.
// Where capstone is a shared object the printer's call stays inside it: this goes unused.
extern "C" unsigned __real_AArch64_map_insn(const char* name) __attribute__((weak));

extern "C" unsigned __wrap_AArch64_map_insn(const char* name) {
  static const auto numbers = [] {
    std::unordered_map<std::string_view, unsigned> by_name;
    if (const pellam::support::Capstone* cs = pellam::support::Capstone::for_names(CS_ARCH_ARM64))
      for (unsigned id = 1; id < ARM64_INS_ENDING; ++id)
        if (const char* n = cs_insn_name(cs->handle(), id)) by_name.try_emplace(n, id);
    return by_name;
  }();
  if (auto it = numbers.find(name); it != numbers.end()) return it->second;
  if (__real_AArch64_map_insn) return __real_AArch64_map_insn(name);
  return ARM64_INS_INVALID;
}
