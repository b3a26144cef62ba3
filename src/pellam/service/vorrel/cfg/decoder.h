#pragma once
// The decode cache: every address is decoded at most once and classified by what it does to
// the control flow. Recovery and lifting share it.
#include <capstone/capstone.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pellam/service/vorrel/cfg/cfg.h"
#include "pellam/service/vorrel/cfg/code_rules.h"
#include "pellam/service/vorrel/cfg/flow.h"
#include "pellam/service/vorrel/support/capstone.h"

namespace pellam::cfg {

class Decoder {
 public:
  // `shortcuts` false: every code unit goes through capstone, even the encodings that are
  // classified from their bits (the classes of arch_thumb.h and arch_aarch64.h): the reference
  // they are checked against.
  Decoder(std::shared_ptr<const Image> image, bool shortcuts = true);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decoded and classified instruction at addr (bit 0 cleared); Invalid outside code.
  DInsn get(uint64_t addr) {
    // Inline, what most reads are: a cached instruction of the last region; one whose encoding
    // names an address (a branch, a literal) or opens an IT block is unpacked from its bytes.
    if (last_ && addr - last_->r.start < last_->r.end - last_->r.start && !((addr - last_->r.start) & (unit_ - 1))) {
      const uint64_t i = (addr - last_->r.start) >> shift_;
      if (const auto& chunk = last_->chunks[size_t(i >> kChunkBits)]) {
        const uint8_t packed = chunk[i & ((uint64_t{1} << kChunkBits) - 1)];
        const Flow flow = Flow((packed >> 1) & 0xf);
        if ((packed & 0xe0) == 0x80 && !is_direct(flow)) {
          DInsn d;
          d.size = (packed & 1) ? 4 : 2;
          d.flow = flow;
          return d;
        }
        if ((packed & 0x80) != 0 && packed != kInvalidSlot) return unpack(*last_, addr, packed);
      }
    }
    return get_slow(addr);
  }
  // Image::bytes(addr, n), from the last read region's own bytes when addr lies in it: a walk
  // back reads the word of every instruction it passes.
  std::string_view bytes(uint64_t addr, size_t n) const {
    if (last_ && addr - last_->r.start < last_->r.end - last_->r.start) return bytes_of(*last_, addr, n);
    return image_->bytes(addr, n);
  }
  // The instruction that ends right at addr, among those already decoded.
  std::optional<uint64_t> previous(uint64_t addr);
  // A detailed capstone decode at addr (not cached); the pointer stays valid until the next call.
  const cs_insn* detailed(uint64_t addr);
  std::vector<Instruction> lift(uint64_t addr, uint32_t size, bool thumb) const;
  // Frees the cached classifications of whole chunks that end at or below addr; later reads
  // there decode again without caching. Building the graphs walks the code in address order,
  // so the cache need not outlive that walk.
  void release_below(uint64_t addr);
  // Decodes every code unit of these regions into the cache, on up to `threads` threads (0:
  // every core). Each chunk of the cache is one job, and a slot's content depends only on the
  // bytes at its address: the cache, and so every result read from it, is the same for any
  // number of threads.
  void predecode(const std::vector<Region>& regions, size_t threads);
  size_t decoded() const { return decoded_; }
  unsigned unit() const { return unit_; }
  const Image& image() const { return *image_; }

 private:
  // Slots in chunks, made on first use: 0 unknown, 0xff invalid, 1 deferred, else the packed
  // classification. A released chunk is gone for good.
  static constexpr unsigned kChunkBits = 14;
  static constexpr uint8_t kInvalidSlot = 0xff;
  // Decoding ahead leaves to the first read a 32-bit Thumb unit that its bits do not settle and
  // that no IT block may reach: most are the second half of a BL or words of a literal pool, which
  // no walk ever reads, and capstone costs a thousand times a class's look-up. With no IT block
  // open, capstone's decode of such a unit depends on its bytes alone, and it opens no block.
  static constexpr uint8_t kDeferredSlot = 0x01;
  static constexpr uint8_t kUnclaimed = 0x02;  // see Cs
  struct Slots {
    Region r;
    std::string_view bytes;  // the region's bytes from its start as Image::bytes_run gives them
    std::vector<std::unique_ptr<uint8_t[]>> chunks;
    std::vector<bool> released;
    size_t n = 0;      // slots
    size_t freed = 0;  // chunks released from the front
  };
  // The slot of addr, made when absent; nullptr when its chunk was released.
  uint8_t* slot(Slots& s, uint64_t addr);
  // The slot of addr when its chunk exists, else nullptr.
  uint8_t* made_slot(Slots& s, uint64_t addr);
  Slots* slots_for(uint64_t addr);
  const Slots* slots_for(uint64_t addr) const;
  // Capstone handles of one thread: the fast one and the detailed one.
  struct Cs {
    std::unique_ptr<support::Capstone> fast, det;
    cs_insn* fi = nullptr;
    cs_insn* di = nullptr;
    // Capstone carries an IT block's state from one decode to the next on the fast handle
    // (a condition taken per instruction it decodes): while one may be open, every unit goes
    // to capstone as it always did.
    unsigned it_guard = 0;
    // Decoding ahead: the slot that the bits give each 16-bit halfword (0: not yet, kUnclaimed:
    // left to capstone), on which alone it depends. A program repeats few halfwords many times.
    std::unique_ptr<uint8_t[]> narrow;
    unsigned (*conditions)(const cs_insn& in);  // the architecture's (CodeRules)
    // Counts a successful decode on the fast handle against the IT block's state.
    void decoded();
    explicit Cs(const CodeRules& rules);
    ~Cs();
    Cs(const Cs&) = delete;
    Cs& operator=(const Cs&) = delete;
  };
  DInsn classify(Cs& cs, const cs_insn& fast, uint64_t addr) const;
  const cs_insn* detailed_in(Cs& cs, uint64_t addr) const;
  // What the cache holds for addr: kInvalid or the packed classification.
  uint8_t decode_slot(Cs& cs, const Slots& s, uint64_t addr, DInsn& d) const;
  // Decoding ahead: unit i of the n slots v of a chunk of s; `filled` gets the slots that
  // plain_block() filled from there (0: none).
  struct Ahead {
    const Slots* s;
    uint8_t* v;
    uint64_t i, n;
    unsigned filled;
  };
  // The same from the unit's bytes (at most 4, up to the region's end). `ahead`: only the slot
  // is kept (d may be left as it was), and a unit that may wait gets kDeferredSlot (see there);
  // a unit that would go to capstone may open a plain block, filled in whole.
  uint8_t decode_slot(Cs& cs, std::string_view code, uint64_t addr, DInsn& d, Ahead* ahead = nullptr) const;
  // The slot that a unit's bits give it (kUnclaimed: none), d filled in; decoding ahead keeps
  // the slot alone, which holds no branch target.
  uint8_t bits_slot(std::string_view code, uint64_t addr, DInsn& d, bool with_target) const;
  // Decoding ahead from v[i] (the unit at addr, of n slots of the chunk v): a block of
  // conditions whose opening and units the bits give alike inside it and outside, filled in
  // without capstone, which then never holds its state. The slots filled, 0 for none.
  unsigned plain_block(const Cs& cs, const Slots& s, uint8_t* v, uint64_t i, uint64_t n, uint64_t addr) const;
  // The slot of a deferred unit, decoded now on a handle that no IT block ever reaches.
  uint8_t settle(const Slots& s, uint64_t addr, DInsn& d);
  DInsn get_slow(uint64_t addr);
  DInsn unpack(const Slots& s, uint64_t addr, uint8_t slot);
  // Image::bytes(addr, n) for an address of s.
  std::string_view bytes_of(const Slots& s, uint64_t addr, size_t n) const {
    const uint64_t off = addr - s.r.start;
    return off + n <= s.bytes.size() ? s.bytes.substr(off, n) : image_->bytes(addr, n);
  }
  // The bytes of the unit at addr of s (at most 4, up to the region's end) as
  // Image::bytes_from gives them.
  std::string_view unit_code(const Slots& s, uint64_t addr) const {
    const uint64_t off = addr - s.r.start, n = std::min<uint64_t>(4, s.r.end - addr);
    return off + n <= s.bytes.size() ? s.bytes.substr(off, n) : image_->bytes_from(addr, n);
  }
  DInsn redecode(uint64_t addr);

  std::shared_ptr<const Image> image_;
  const CodeRules& rules_;  // the image's
  std::vector<Slots> slots_;
  Slots* last_ = nullptr;  // the region of the last get()
  unsigned unit_ = 4;
  unsigned shift_ = 2;  // log2 of unit_
  bool shortcuts_ = true;
  size_t decoded_ = 0;
  std::vector<Region> predecoded_;  // the regions of the last predecode()
  std::unique_ptr<Cs> cs_;
  std::unique_ptr<Cs> settle_cs_;  // see settle()
  mutable std::mutex lift_mu_;
  std::unique_ptr<support::Capstone> lift_;
};

}  // namespace pellam::cfg
