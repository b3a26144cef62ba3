#include "pellam/service/vorrel/cfg/decoder.h"

#include "pellam/service/vorrel/cfg/arch_aarch64.h"
#include "pellam/service/vorrel/cfg/arch_thumb.h"
#include "pellam/service/vorrel/support/pool.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

namespace pellam::cfg {

namespace {
std::unique_ptr<support::Capstone> open_handle(Arch a, bool detail) {
  const support::Capstone::Options options{.detail = detail};
  try {
    switch (a) {
      case Arch::AArch64:
        return std::make_unique<support::Capstone>(CS_ARCH_ARM64, CS_MODE_ARM, options);
      case Arch::Thumb:
        return std::make_unique<support::Capstone>(CS_ARCH_ARM, CS_MODE_THUMB | CS_MODE_MCLASS, options);
      case Arch::TriCore:
        return std::make_unique<support::Capstone>(CS_ARCH_TRICORE, CS_MODE_TRICORE_162, options);
    }
  } catch (const std::runtime_error& e) {
    throw ImageError(e.what());
  }
  throw ImageError("capstone: no decoder for the architecture");
}

}  // namespace

Decoder::Decoder(std::shared_ptr<const Image> image, bool shortcuts) : image_(std::move(image)), shortcuts_(shortcuts) {
  unit_ = image_->arch() == Arch::AArch64 ? 4 : 2;
  shift_ = unit_ == 4 ? 2 : 1;
  for (const auto& r : image_->code_regions()) {
    Slots s;
    s.r = r;
    s.bytes = image_->bytes_run(r.start, r.end - r.start);
    s.n = (r.end - r.start + unit_ - 1) / unit_;
    const size_t chunks = (s.n >> kChunkBits) + 1;
    s.chunks.resize(chunks);
    s.released.assign(chunks, false);
    slots_.push_back(std::move(s));
  }
  cs_ = std::make_unique<Cs>(image_->arch());
  lift_ = open_handle(image_->arch(), false);
}

Decoder::~Decoder() = default;

Decoder::Cs::Cs(Arch arch) : fast(open_handle(arch, false)), det(open_handle(arch, true)) {
  fi = cs_malloc(fast->handle());
  di = cs_malloc(det->handle());
}

Decoder::Cs::~Cs() {
  if (fi) cs_free(fi, 1);
  if (di) cs_free(di, 1);
}

void Decoder::Cs::decoded(Arch arch) {
  if (it_guard) --it_guard;
  if (fi->id != ARM_INS_IT || arch != Arch::Thumb) return;
  // Each decoded instruction takes one condition of the block; one inside another's block
  // may add its own to those left, so both count.
  const unsigned mask = fi->bytes[0] & 0xf;
  it_guard += mask ? 4 - unsigned(__builtin_ctz(mask)) : 1;
}

Decoder::Slots* Decoder::slots_for(uint64_t addr) {
  auto it =
      std::upper_bound(slots_.begin(), slots_.end(), addr, [](uint64_t a, const Slots& s) { return a < s.r.start; });
  if (it == slots_.begin()) return nullptr;
  --it;
  return addr < it->r.end ? &*it : nullptr;
}

const Decoder::Slots* Decoder::slots_for(uint64_t addr) const { return const_cast<Decoder*>(this)->slots_for(addr); }

uint8_t* Decoder::slot(Slots& s, uint64_t addr) {
  const uint64_t i = (addr - s.r.start) >> shift_;
  const size_t c = size_t(i >> kChunkBits);
  if (!s.chunks[c]) {
    if (s.released[c]) return nullptr;
    s.chunks[c] = std::make_unique<uint8_t[]>(size_t{1} << kChunkBits);
  }
  return &s.chunks[c][i & ((uint64_t{1} << kChunkBits) - 1)];
}

uint8_t* Decoder::made_slot(Slots& s, uint64_t addr) {
  const uint64_t i = (addr - s.r.start) >> shift_;
  const auto& chunk = s.chunks[size_t(i >> kChunkBits)];
  return chunk ? &chunk[i & ((uint64_t{1} << kChunkBits) - 1)] : nullptr;
}

void Decoder::release_below(uint64_t addr) {
  for (Slots& s : slots_) {
    if (s.r.start >= addr) break;
    const size_t whole = addr >= s.r.end ? s.chunks.size() : size_t(((addr - s.r.start) / unit_) >> kChunkBits);
    for (; s.freed < whole; ++s.freed) {
      s.chunks[s.freed].reset();
      s.released[s.freed] = true;
    }
  }
}

namespace {
// Slot layout: 0 not decoded, 0xff invalid, else 0x80 | literal << 6 | it << 5 | flow << 1 | (size == 4);
// get() reads it inline too.
uint8_t pack(const DInsn& d) {
  return uint8_t(0x80 | (d.literal_size ? 0x40 : 0) | (d.it_count ? 0x20 : 0) | (uint8_t(d.flow) << 1) |
                 (d.size == 4 ? 1 : 0));
}
// A direct branch's target: its last operand, which must be an immediate, as a 32-bit address.
template <class Detail, class OpType>
std::optional<uint64_t> branch_target(const Detail& m, OpType imm) {
  if (m.op_count == 0 || m.operands[m.op_count - 1].type != imm) return std::nullopt;
  return uint64_t(uint32_t(m.operands[m.op_count - 1].imm));
}
}  // namespace

DInsn Decoder::get_slow(uint64_t addr) {
  DInsn bad;
  // The walks ask for addresses near the last one: most often in the same region.
  Slots* s = last_ && addr - last_->r.start < last_->r.end - last_->r.start ? last_ : slots_for(addr);
  last_ = s ? s : last_;
  if (!s || ((addr - s->r.start) & (unit_ - 1))) return bad;
  uint8_t* cached = slot(*s, addr);
  if (!cached) {  // released: decoded again, as the cache would have it
    DInsn d;
    return decode_slot(*cs_, *s, addr, d) == kInvalidSlot ? bad : d;
  }
  uint8_t& slot = *cached;
  if (slot == kDeferredSlot) {
    DInsn d;
    slot = settle(*s, addr, d);
    return slot == kInvalidSlot ? bad : d;
  }
  if (slot == kInvalidSlot) return bad;
  if (slot) return unpack(*s, addr, slot);
  ++decoded_;
  DInsn d;
  slot = decode_slot(*cs_, *s, addr, d);
  return slot == kInvalidSlot ? bad : d;
}

uint8_t Decoder::decode_slot(Cs& cs, const Slots& s, uint64_t addr, DInsn& d) const {
  return decode_slot(cs, unit_code(s, addr), addr, d);
}

uint8_t Decoder::settle(const Slots& s, uint64_t addr, DInsn& d) {
  if (!settle_cs_) settle_cs_ = std::make_unique<Cs>(image_->arch());
  return decode_slot(*settle_cs_, unit_code(s, addr), addr, d);
}

uint8_t Decoder::bits_slot(std::string_view code, uint64_t addr, DInsn& d, bool with_target) const {
  if (!thumb::from_bits(code, addr, d, with_target)) return kUnclaimed;
  return d.flow == Flow::Invalid ? kInvalidSlot : pack(d);
}

uint8_t Decoder::decode_slot(Cs& cs, std::string_view code, uint64_t addr, DInsn& d, bool ahead) const {
  // Inside a possible IT block capstone's state decides: every unit goes to it there.
  if (shortcuts_ && cs.it_guard == 0 && image_->arch() == Arch::Thumb) {
    const bool is_wide = code.size() >= 2 && thumb::wide(le16(code.data()));
    uint8_t* memo = nullptr;
    if (ahead && code.size() >= 2 && !is_wide) {
      if (!cs.narrow) cs.narrow = std::make_unique<uint8_t[]>(thumb::kFirstWide);
      memo = &cs.narrow[le16(code.data())];
    }
    const uint8_t slot = memo && *memo ? *memo : bits_slot(code, addr, d, !ahead);
    if (memo) *memo = slot;
    if (slot != kUnclaimed) return slot;
    if (ahead && code.size() >= 4 && is_wide) return kDeferredSlot;
  }
  if (shortcuts_ && code.size() >= 4 && image_->arch() == Arch::AArch64) {
    const uint32_t w = le32(code.data());
    if (const auto flow = a64::flow_from_bits(w)) {
      d = DInsn{};
      d.size = 4;
      d.flow = *flow;
      if (is_direct(*flow)) d.target = a64::branch_target(w, addr);
      return pack(d);
    }
  }
  const uint8_t* p = reinterpret_cast<const uint8_t*>(code.data());
  size_t n = code.size();
  uint64_t a = addr;
  if (n == 0 || !cs_disasm_iter(cs.fast->handle(), &p, &n, &a, cs.fi)) return kInvalidSlot;
  cs.decoded(image_->arch());
  d = classify(cs, *cs.fi, addr);
  if (d.flow == Flow::Invalid || (d.size != 2 && d.size != 4)) return kInvalidSlot;
  return pack(d);
}

void Decoder::predecode(const std::vector<Region>& regions, size_t threads) {
  if (!predecoded_.empty() && regions == predecoded_) return;  // done ahead
  predecoded_ = regions;
  struct Job {
    Slots* s;
    size_t chunk;
  };
  std::vector<Job> jobs;
  for (Slots& s : slots_) {
    for (size_t c = 0; c < s.chunks.size(); ++c) {
      const uint64_t lo = s.r.start + (uint64_t(c) << kChunkBits) * unit_;
      const uint64_t hi = std::min(s.r.end, lo + (uint64_t{1} << kChunkBits) * unit_);
      bool wanted = false;
      for (const Region& r : regions) wanted = wanted || (r.start < hi && lo < r.end);
      if (wanted && !s.released[c]) {
        if (!s.chunks[c]) s.chunks[c] = std::make_unique<uint8_t[]>(size_t{1} << kChunkBits);
        jobs.push_back({&s, c});
      }
    }
  }
  if (jobs.empty()) return;
  if (threads == 0) threads = support::default_worker_count(0);
  const Arch arch = image_->arch();
  auto fill = [&](const Job& j) -> size_t {
    Cs cs(arch);
    uint8_t* v = j.s->chunks[j.chunk].get();
    const uint64_t first = uint64_t(j.chunk) << kChunkBits;
    const uint64_t n = std::min<uint64_t>(uint64_t{1} << kChunkBits, j.s->n - first);
    size_t fresh = 0;
    for (uint64_t i = 0; i < n; ++i) {
      if (v[i]) continue;
      DInsn d;
      const uint64_t addr = j.s->r.start + (first + i) * unit_;
      v[i] = decode_slot(cs, unit_code(*j.s, addr), addr, d, true);
      ++fresh;
    }
    return fresh;
  };
  size_t fresh = 0;
  if (threads <= 1) {
    for (const Job& j : jobs) fresh += fill(j);
  } else {
    for (size_t k : support::parallel_map(jobs, threads, fill)) fresh += k;
  }
  decoded_ += fresh;
}

// Only the classification lives in the cache; targets, IT lengths and literal addresses come
// back from the encoding (a few bit operations), so the cache costs one byte per slot.
DInsn Decoder::unpack(const Slots& s, uint64_t addr, uint8_t slot) {
  DInsn d;
  d.size = (slot & 1) ? 4 : 2;
  d.flow = Flow((slot >> 1) & 0xf);
  bool it = slot & 0x20, lit = slot & 0x40;
  if (!is_direct(d.flow) && !it && !lit) return d;
  auto raw = bytes_of(s, addr, d.size);
  if (raw.empty()) return redecode(addr);
  const Arch arch = image_->arch();
  if (arch == Arch::AArch64) {
    d.target = a64::branch_target(le32(raw.data()), addr);
    return d;
  }
  if (arch != Arch::Thumb) return redecode(addr);
  if (lit) return thumb::literal(addr, raw, d) ? d : redecode(addr);
  if (it) {
    const uint32_t mask = le16(raw.data()) & 0xf;
    d.it_count = mask ? uint8_t(4 - __builtin_ctz(mask)) : 1;
    return d;
  }
  return thumb::branch_target(addr, raw, d) ? d : redecode(addr);
}

DInsn Decoder::redecode(uint64_t addr) {
  const Slots* s = slots_for(addr);
  if (!s) return DInsn{};
  auto code = unit_code(*s, addr);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(code.data());
  size_t n = code.size();
  uint64_t a = addr;
  if (n == 0 || !cs_disasm_iter(cs_->fast->handle(), &p, &n, &a, cs_->fi)) return DInsn{};
  cs_->decoded(image_->arch());
  return classify(*cs_, *cs_->fi, addr);
}

std::optional<uint64_t> Decoder::previous(uint64_t addr) {
  for (unsigned back : {2u, 4u}) {
    if (back % unit_ || addr < back) continue;
    Slots* s = slots_for(addr - back);
    if (!s) continue;
    uint8_t* p = made_slot(*s, addr - back);
    if (!p) continue;
    uint8_t& slot = *p;
    if (slot == kDeferredSlot) {
      if (back != 4) continue;  // a deferred unit is a 32-bit one or none
      DInsn d;
      slot = settle(*s, addr - back, d);
    }
    if (slot != 0 && slot != kInvalidSlot && ((slot & 1) ? 4u : 2u) == back) return addr - back;
  }
  return std::nullopt;
}

const cs_insn* Decoder::detailed(uint64_t addr) { return detailed_in(*cs_, addr); }

const cs_insn* Decoder::detailed_in(Cs& cs, uint64_t addr) const {
  const Slots* s = slots_for(addr);
  if (!s) return nullptr;
  auto code = unit_code(*s, addr);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(code.data());
  size_t n = code.size();
  uint64_t a = addr;
  if (n == 0 || !cs_disasm_iter(cs.det->handle(), &p, &n, &a, cs.di)) return nullptr;
  return cs.di;
}

DInsn Decoder::classify(Cs& cs, const cs_insn& in, uint64_t addr) const {
  DInsn d;
  d.size = uint8_t(in.size);
  d.id = in.id;
  d.flow = Flow::Normal;
  std::string_view ops(in.op_str);
  const Arch arch = image_->arch();
  if (arch == Arch::AArch64) return classify_a64(in, addr, d);
  if (arch == Arch::Thumb) {
    switch (in.id) {
      case ARM_INS_IT: {
        std::string_view mn(in.mnemonic);
        d.it_count = uint8_t(std::min<size_t>(4, mn.size() >= 2 ? mn.size() - 1 : 1));
        return d;
      }
      case ARM_INS_B:
      case ARM_INS_BL:
      case ARM_INS_CBZ:
      case ARM_INS_CBNZ: {
        const cs_insn* x = detailed_in(cs, addr);
        const auto target = x ? branch_target(x->detail->arm, ARM_OP_IMM) : std::nullopt;
        if (!target) {
          d.flow = Flow::Invalid;
          return d;
        }
        const cs_arm& m = x->detail->arm;
        d.target = *target;
        if (in.id == ARM_INS_BL)
          d.flow = Flow::Call;
        else if (in.id == ARM_INS_B)
          d.flow = (m.cc == ARM_CC_INVALID || m.cc == ARM_CC_AL) ? Flow::Jump : Flow::CondJump;
        else
          d.flow = Flow::CondJump;
        return d;
      }
      case ARM_INS_BLX:
        if (ops.starts_with("#")) {
          d.flow = Flow::Invalid;
          return d;
        }  // no ARM state on M-profile
        d.flow = Flow::IndirectCall;
        return d;
      case ARM_INS_BX:
        d.flow = ops == "lr" ? Flow::Ret : Flow::IndirectJump;
        return d;
      case ARM_INS_TBB:
      case ARM_INS_TBH:
        d.flow = Flow::TableJump;
        return d;
      case ARM_INS_UDF:
      case ARM_INS_BKPT:
        d.flow = Flow::Trap;
        return d;
      case ARM_INS_POP:
        if (ops.find("pc") != std::string_view::npos) d.flow = Flow::Ret;
        return d;
      case ARM_INS_LDM:
        if (ops.find("pc") != std::string_view::npos) d.flow = ops.starts_with("sp") ? Flow::Ret : Flow::IndirectJump;
        return d;
      case ARM_INS_LDR:
      case ARM_INS_LDRD:
      case ARM_INS_LDRH:
      case ARM_INS_LDRB:
      case ARM_INS_LDRSH:
      case ARM_INS_LDRSB:
      case ARM_INS_VLDR: {
        if (ops.starts_with("pc,")) {
          if (ops.find("[pc,") != std::string_view::npos && ops.find("lsl #2") != std::string_view::npos)
            d.flow = Flow::TableJump;
          else if (ops.find("[sp]") != std::string_view::npos)
            d.flow = Flow::Ret;
          else
            d.flow = Flow::IndirectJump;
          return d;
        }
        auto lit = ops.find("[pc, #");
        if (lit == std::string_view::npos) lit = ops.find("[pc]");
        if (lit != std::string_view::npos) {
          const cs_insn* x = detailed_in(cs, addr);
          if (!x) return d;
          const cs_arm& m = x->detail->arm;
          for (int i = 0; i < m.op_count; ++i) {
            if (m.operands[i].type != ARM_OP_MEM || m.operands[i].mem.base != ARM_REG_PC ||
                m.operands[i].mem.index != ARM_REG_INVALID)
              continue;
            d.target = ((addr + 4) & ~uint64_t{3}) + int64_t(m.operands[i].mem.disp);
            d.literal_size = (in.id == ARM_INS_LDRD)                             ? 8
                             : (in.id == ARM_INS_LDRH || in.id == ARM_INS_LDRSH) ? 2
                             : (in.id == ARM_INS_LDRB || in.id == ARM_INS_LDRSB) ? 1
                             : (in.id == ARM_INS_VLDR && ops[0] == 'd')          ? 8
                                                                                 : 4;
          }
        }
        return d;
      }
      case ARM_INS_ADR:
        if (in.size == 2) thumb::literal(addr, std::string_view(reinterpret_cast<const char*>(in.bytes), 2), d);
        return d;
      case ARM_INS_MOV:
        if (ops.starts_with("pc,")) d.flow = ops == "pc, lr" ? Flow::Ret : Flow::IndirectJump;
        return d;
      case ARM_INS_ADD:
        if (ops.starts_with("pc,")) d.flow = Flow::TableJump;
        return d;
      case ARM_INS_SUB:
      case ARM_INS_ORR:
      case ARM_INS_AND:
      case ARM_INS_EOR:
        if (ops.starts_with("pc,")) d.flow = Flow::IndirectJump;
        return d;
      default:
        return d;
    }
  }
  return classify_tricore(cs, in, addr, d);
}

// AArch64: the branches' fixed encodings give target and condition; the rest goes by id.
DInsn Decoder::classify_a64(const cs_insn& in, uint64_t addr, DInsn d) const {
  switch (in.id) {
    case ARM64_INS_B:
    case ARM64_INS_BL:
    case ARM64_INS_CBZ:
    case ARM64_INS_CBNZ:
    case ARM64_INS_TBZ:
    case ARM64_INS_TBNZ: {
      // The fixed encodings give target and condition without a second, detailed decode.
      uint32_t w = 0;
      std::memcpy(&w, in.bytes, 4);
      if ((w & 0x7c000000) == 0x14000000)  // B, BL
        d.flow = (w & 0x80000000) ? Flow::Call : Flow::Jump;
      else if ((w & 0xff000010) == 0x54000000)  // B.cond
        d.flow = (w & 0xe) == 0xe ? Flow::Jump : Flow::CondJump;
      else if ((w & 0x7c000000) == 0x34000000)  // CBZ, CBNZ, TBZ, TBNZ
        d.flow = Flow::CondJump;
      else
        d.flow = Flow::Invalid;
      if (d.flow != Flow::Invalid) d.target = a64::branch_target(w, addr);
      return d;
    }
    case ARM64_INS_BR:
    case ARM64_INS_BRAA:
    case ARM64_INS_BRAAZ:
    case ARM64_INS_BRAB:
    case ARM64_INS_BRABZ:
      d.flow = Flow::IndirectJump;
      return d;
    case ARM64_INS_BLR:
    case ARM64_INS_BLRAA:
    case ARM64_INS_BLRAAZ:
    case ARM64_INS_BLRAB:
    case ARM64_INS_BLRABZ:
      d.flow = Flow::IndirectCall;
      return d;
    case ARM64_INS_RET:
    case ARM64_INS_RETAA:
    case ARM64_INS_RETAB:
    case ARM64_INS_ERET:
      d.flow = Flow::Ret;
      return d;
    case ARM64_INS_BRK:
    case ARM64_INS_HLT:
    case ARM64_INS_UDF:
      d.flow = Flow::Trap;
      return d;
    default:
      return d;
  }
}

// TriCore: branch targets from the detailed decode.
DInsn Decoder::classify_tricore(Cs& cs, const cs_insn& in, uint64_t addr, DInsn d) const {
  std::string_view ops(in.op_str);
  switch (in.id) {
    case TRICORE_INS_J:
    case TRICORE_INS_JA:
    case TRICORE_INS_CALL:
    case TRICORE_INS_CALLA:
    case TRICORE_INS_FCALL:
    case TRICORE_INS_FCALLA:
    case TRICORE_INS_JL:
    case TRICORE_INS_JLA:
    case TRICORE_INS_LOOPU:
    case TRICORE_INS_JEQ_A:
    case TRICORE_INS_JEQ:
    case TRICORE_INS_JGEZ:
    case TRICORE_INS_JGE_U:
    case TRICORE_INS_JGE:
    case TRICORE_INS_JGTZ:
    case TRICORE_INS_JLEZ:
    case TRICORE_INS_JLTZ:
    case TRICORE_INS_JLT_U:
    case TRICORE_INS_JLT:
    case TRICORE_INS_JNED:
    case TRICORE_INS_JNEI:
    case TRICORE_INS_JNE_A:
    case TRICORE_INS_JNE:
    case TRICORE_INS_JNZ_A:
    case TRICORE_INS_JNZ_T:
    case TRICORE_INS_JNZ:
    case TRICORE_INS_JZ_A:
    case TRICORE_INS_JZ_T:
    case TRICORE_INS_JZ:
    case TRICORE_INS_LOOP: {
      const cs_insn* x = detailed_in(cs, addr);
      const auto target = x ? branch_target(x->detail->tricore, TRICORE_OP_IMM) : std::nullopt;
      if (!target) {
        d.flow = Flow::Invalid;
        return d;
      }
      d.target = *target;
      switch (in.id) {
        case TRICORE_INS_J:
        case TRICORE_INS_JA:
        case TRICORE_INS_LOOPU:
          d.flow = Flow::Jump;
          break;
        case TRICORE_INS_CALL:
        case TRICORE_INS_CALLA:
        case TRICORE_INS_FCALL:
        case TRICORE_INS_FCALLA:
        case TRICORE_INS_JL:
        case TRICORE_INS_JLA:
          d.flow = Flow::Call;
          break;
        default:
          d.flow = Flow::CondJump;
      }
      return d;
    }
    case TRICORE_INS_CALLI:
    case TRICORE_INS_FCALLI:
    case TRICORE_INS_JLI:
      d.flow = Flow::IndirectCall;
      return d;
    case TRICORE_INS_JI:
      d.flow = ops == "a11" ? Flow::Ret : Flow::IndirectJump;
      return d;
    case TRICORE_INS_RET:
    case TRICORE_INS_RFE:
    case TRICORE_INS_FRET:
      d.flow = Flow::Ret;
      return d;
    case TRICORE_INS_DEBUG:
      return d;
    default:
      return d;
  }
}

std::vector<Instruction> Decoder::lift(uint64_t addr, uint32_t size, bool thumb) const {
  std::vector<Instruction> out;
  std::lock_guard<std::mutex> lock(lift_mu_);
  auto code = image_->bytes_from(addr, size);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(code.data());
  size_t n = code.size();
  uint64_t a = addr;
  cs_insn* insn = cs_malloc(lift_->handle());
  while (n > 0 && cs_disasm_iter(lift_->handle(), &p, &n, &a, insn)) {
    Instruction i;
    i.addr = insn->address | (thumb ? 1 : 0);
    i.size = insn->size;
    i.id = insn->id;
    i.mnemonic = insn->mnemonic;
    i.op_str = insn->op_str;
    i.bytes.assign(reinterpret_cast<const char*>(insn->bytes), insn->size);
    out.push_back(std::move(i));
  }
  cs_free(insn, 1);
  return out;
}

}  // namespace pellam::cfg
