/*
 * Turns code addresses into classified instructions, keeping one byte per code unit in chunks made
 * on demand. A read in get_slow() finds the region's slot: a filled one is unpacked, an empty one
 * goes to decode_slot(), which tries the architecture's bit rules before capstone. predecode()
 * fills the same slots ahead, each job with its own capstone handles, and leaves some units
 * deferred for settle(). Reads change the cache, last_ and the IT count of cs_ without a lock, so
 * they must not overlap predecode() or each other; lift() has its own handle and mutex.
 */
#include "pellam/service/vorrel/cfg/decoder.h"

#include "pellam/service/vorrel/cfg/code_rules.h"
#include "pellam/service/vorrel/support/pool.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

namespace pellam::cfg {

namespace {
std::unique_ptr<support::Capstone> open_handle(const CodeRules& rules, bool detail) {
  try {
    return std::make_unique<support::Capstone>(rules.cs_arch, rules.cs_mode,
                                               support::Capstone::Options{.detail = detail, .armv81m = rules.armv81m});
  } catch (const std::runtime_error& e) {
    throw ImageError(e.what());
  }
}

}  // namespace

// rules_ is a reference obtained through image_, so image_ has to be initialized first and held
// for the Decoder's whole life.
Decoder::Decoder(std::shared_ptr<const Image> image, bool shortcuts)
    : image_(std::move(image)), rules_(image_->rules()), shortcuts_(shortcuts) {
  unit_ = rules_.unit;
  shift_ = unit_ == 4 ? 2 : 1;
  for (const auto& r : image_->code_regions()) {
    Slots s;
    s.r = r;
    s.bytes = image_->bytes_run(r.start, r.end - r.start);
    // Rounded up so that a tail shorter than a unit still has a slot: 10 bytes of 4-byte units
    // give 3.
    s.n = (r.end - r.start + unit_ - 1) / unit_;
    const size_t chunks = (s.n >> kChunkBits) + 1;
    s.chunks.resize(chunks);
    s.released.assign(chunks, false);
    slots_.push_back(std::move(s));
  }
  cs_ = std::make_unique<Cs>(rules_);
  lift_ = open_handle(rules_, false);
}

Decoder::~Decoder() = default;

Decoder::Cs::Cs(const CodeRules& rules)
    : fast(open_handle(rules, false)), det(open_handle(rules, true)), conditions(rules.conditions) {
  // cs_malloc() reserves room for detail only if the handle has detail on, so each handle needs
  // its own instruction buffer.
  fi = cs_malloc(fast->handle());
  di = cs_malloc(det->handle());
}

Decoder::Cs::~Cs() {
  if (fi) cs_free(fi, 1);
  if (di) cs_free(di, 1);
}

// The old count drops before new conditions are added, so an IT instruction does not use up one of
// its own: with three conditions the guard goes from 0 to 3, and the next three decodes bring it
// back to 0.
void Decoder::Cs::decoded() {
  if (it_guard) --it_guard;
  if (conditions) it_guard += conditions(*fi);
}

// Takes the last region that starts at or below addr, then checks its end. The search needs slots_
// in ascending order of start, and the constructor keeps whatever order code_regions() has.
Decoder::Slots* Decoder::slots_for(uint64_t addr) {
  auto it =
      std::upper_bound(slots_.begin(), slots_.end(), addr, [](uint64_t a, const Slots& s) { return a < s.r.start; });
  if (it == slots_.begin()) return nullptr;
  --it;
  return addr < it->r.end ? &*it : nullptr;
}

const Decoder::Slots* Decoder::slots_for(uint64_t addr) const { return const_cast<Decoder*>(this)->slots_for(addr); }

// With 2-byte units, offset 0x9000 is unit 0x4800: chunk 1, place 0x800 in it. A new chunk is
// zeroed, which marks each of its slots as not decoded.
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
    // Only chunks wholly below addr count: with 4-byte units a chunk spans 0x10000 bytes, so an
    // addr 0x12000 into the region releases one. The freed cursor lets the next call resume there.
    const size_t whole = addr >= s.r.end ? s.chunks.size() : size_t(((addr - s.r.start) / unit_) >> kChunkBits);
    for (; s.freed < whole; ++s.freed) {
      s.chunks[s.freed].reset();
      // A chunk never made is a null pointer too; this flag is what stops slot() from making a
      // released one again.
      s.released[s.freed] = true;
    }
  }
}

namespace {
// Slot layout: 0 not decoded, 0xff invalid, else 0x80 | literal << 6 | it << 5 | flow << 1 | (size == 4);
// get() reads it inline too.
uint8_t pack(const DInsn& d) {
  // The flow has four bits: a value above 15 would spill into the IT flag, and 15 with every other
  // bit set would read as kInvalidSlot.
  return uint8_t(0x80 | (d.literal_size ? 0x40 : 0) | (d.it_count ? 0x20 : 0) | (uint8_t(d.flow) << 1) |
                 (d.size == 4 ? 1 : 0));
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
    // decoded_ stays as it is, since predecode() counted this unit when it deferred it.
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
  if (!settle_cs_) settle_cs_ = std::make_unique<Cs>(rules_);
  // Without an Ahead, decode_slot() cannot defer the unit a second time.
  return decode_slot(*settle_cs_, unit_code(s, addr), addr, d);
}

uint8_t Decoder::bits_slot(std::string_view code, uint64_t addr, DInsn& d, bool with_target) const {
  // Bits that are claimed but invalid settle the unit as well; only kUnclaimed sends it on to
  // capstone.
  if (!rules_.from_bits(code, addr, d, with_target)) return kUnclaimed;
  return d.flow == Flow::Invalid ? kInvalidSlot : pack(d);
}

uint8_t Decoder::decode_slot(Cs& cs, std::string_view code, uint64_t addr, DInsn& d, Ahead* ahead) const {
  // Inside a possible IT block capstone's state decides: every unit goes to it there.
  if (shortcuts_ && cs.it_guard == 0 && rules_.from_bits) {
    const bool narrow = code.size() >= 2 && le16(code.data()) < rules_.narrow_units;
    uint8_t* memo = nullptr;
    if (ahead && narrow) {
      if (!cs.narrow) cs.narrow = std::make_unique<uint8_t[]>(rules_.narrow_units);
      memo = &cs.narrow[le16(code.data())];
    }
    // A memo hit leaves d unfilled, which is why the memo serves only decoding ahead, where the
    // slot alone is kept.
    const uint8_t slot = memo && *memo ? *memo : bits_slot(code, addr, d, !ahead);
    if (memo) *memo = slot;
    if (slot != kUnclaimed) return slot;
    if (ahead && rules_.conditions && code.size() >= 4 && !narrow) return kDeferredSlot;
    if (ahead && (ahead->filled = plain_block(cs, *ahead->s, ahead->v, ahead->i, ahead->n, addr)))
      return ahead->v[ahead->i];
  }
  const uint8_t* p = reinterpret_cast<const uint8_t*>(code.data());
  size_t n = code.size();
  uint64_t a = addr;
  if (n == 0 || !cs.fast->decode_one(&p, &n, &a, cs.fi)) return kInvalidSlot;
  // Counted only after a success, while fi still holds the instruction whose conditions are read.
  cs.decoded();
  d = classify(cs, *cs.fi, addr);
  if (d.flow == Flow::Invalid || (d.size != 2 && d.size != 4)) return kInvalidSlot;
  return pack(d);
}

unsigned Decoder::plain_block(const Cs& cs, const Slots& s, uint8_t* v, uint64_t i, uint64_t n, uint64_t addr) const {
  if (!shortcuts_ || cs.it_guard != 0 || !rules_.opens_block || !rules_.same_in_block) return 0;
  DInsn d;
  const unsigned len = rules_.opens_block(unit_code(s, addr), d);
  // With capstone each unit after the opening takes one condition, whatever its address:
  // the next len units, each read on its own (a 32-bit unit's second half too).
  if (len == 0 || len > 4 || i + len >= n) return 0;
  // Collected here first, so that a unit refused halfway leaves the chunk untouched.
  uint8_t slots[5];
  slots[0] = pack(d);
  for (unsigned k = 1; k <= len; ++k) {
    const uint64_t at = addr + uint64_t(k) * unit_;
    // A slot already filled also ends the attempt. For len 3 at 0x100 with 2-byte units, this
    // checks 0x102, 0x104 and 0x106, and the block fills four slots.
    if (v[i + k] || !rules_.same_in_block(unit_code(s, at), at, d)) return 0;
    slots[k] = pack(d);
  }
  std::memcpy(v + i, slots, len + 1);
  return len + 1;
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
        // Chunks are made before the workers start, so a job writes only inside its own chunk and
        // never changes the shared vectors.
        if (!s.chunks[c]) s.chunks[c] = std::make_unique<uint8_t[]>(size_t{1} << kChunkBits);
        jobs.push_back({&s, c});
      }
    }
  }
  if (jobs.empty()) return;
  if (threads == 0) threads = support::default_worker_count(0);
  auto fill = [&](const Job& j) -> size_t {
    // Fresh handles for each job start with no IT block open, so the result does not depend on
    // which thread ran which chunk before.
    Cs cs(rules_);
    uint8_t* v = j.s->chunks[j.chunk].get();
    const uint64_t first = uint64_t(j.chunk) << kChunkBits;
    const uint64_t n = std::min<uint64_t>(uint64_t{1} << kChunkBits, j.s->n - first);
    size_t fresh = 0;
    Ahead ahead{j.s, v, 0, n, 0};
    for (uint64_t i = 0; i < n; ++i) {
      if (v[i]) continue;
      DInsn d;
      const uint64_t addr = j.s->r.start + (first + i) * unit_;
      ahead.i = i;
      v[i] = decode_slot(cs, unit_code(*j.s, addr), addr, d, &ahead);
      ++fresh;
      if (ahead.filled) {
        // The opening unit is already counted and the loop adds one to i: with 4 slots filled,
        // both grow by 3 here.
        fresh += ahead.filled - 1;
        i += ahead.filled - 1;
        // decode_slot() leaves this field alone when the bits settle a unit, so a stale value
        // would skip units that were never decoded.
        ahead.filled = 0;
      }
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
  // Only size and flow come from the slot itself; an instruction returned two lines below keeps
  // the default id.
  d.flow = Flow((slot >> 1) & 0xf);
  bool it = slot & 0x20, lit = slot & 0x40;
  if (!is_direct(d.flow) && !it && !lit) return d;
  auto raw = bytes_of(s, addr, d.size);
  if (raw.empty()) return redecode(addr);
  return rules_.unpack(addr, raw, it, lit, d) ? d : redecode(addr);
}

DInsn Decoder::redecode(uint64_t addr) {
  const Slots* s = slots_for(addr);
  if (!s) return DInsn{};
  auto code = unit_code(*s, addr);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(code.data());
  size_t n = code.size();
  uint64_t a = addr;
  if (n == 0 || !cs_->fast->decode_one(&p, &n, &a, cs_->fi)) return DInsn{};
  // This decode also moves capstone's IT state on the shared fast handle, so the guard has to
  // follow it, though the slot is not rewritten.
  cs_->decoded();
  return classify(*cs_, *cs_->fi, addr);
}

std::optional<uint64_t> Decoder::previous(uint64_t addr) {
  // The nearer candidate wins: for 0x108, a 2-byte instruction at 0x106 is taken before a 4-byte
  // one at 0x104. The size bit must match the distance, or the instruction would not end at addr.
  for (unsigned back : {2u, 4u}) {
    if (back % unit_ || addr < back) continue;
    Slots* s = slots_for(addr - back);
    if (!s) continue;
    // Uses made_slot() so that looking back never allocates a chunk.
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
  if (n == 0 || !cs.det->decode_one(&p, &n, &a, cs.di)) return nullptr;
  return cs.di;
}

DInsn Decoder::classify(Cs& cs, const cs_insn& in, uint64_t addr) const {
  DInsn d;
  d.size = uint8_t(in.size);
  d.id = in.id;
  d.flow = Flow::Normal;
  // The callback gets this pair as its state pointer. It lives on the stack, so the rules may use
  // `detailed` only during the call. A detailed decode made through it replaces what detailed()
  // returned earlier on the same handles.
  const std::pair<const Decoder*, Cs*> on{this, &cs};
  const DetailedDecode detailed{[](const void* state, uint64_t a) {
                                  const auto& [dec, handles] =
                                      *static_cast<const std::pair<const Decoder*, Cs*>*>(state);
                                  return dec->detailed_in(*handles, a);
                                },
                                &on};
  return rules_.classify(in, addr, d, detailed);
}

std::vector<Instruction> Decoder::lift(uint64_t addr, uint32_t size, bool thumb) const {
  std::vector<Instruction> out;
  std::lock_guard<std::mutex> lock(lift_mu_);
  auto code = image_->bytes_from(addr, size);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(code.data());
  size_t n = code.size();
  uint64_t a = addr;
  cs_insn* insn = cs_malloc(lift_->handle());
  // Stops at the first bytes capstone cannot decode, so the result may cover less than size.
  while (n > 0 && lift_->decode_one(&p, &n, &a, insn)) {
    Instruction i;
    // Bit 0 marks Thumb code: an instruction at 0x8000 is reported as 0x8001.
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
