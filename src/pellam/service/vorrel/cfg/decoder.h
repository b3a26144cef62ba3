#pragma once
// The decode cache: every address is decoded at most once and classified by what it does to
// the control flow. Recovery and lifting share it.
#include <capstone/capstone.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "pellam/service/vorrel/cfg/cfg.h"

namespace pellam::cfg {

enum class Flow : uint8_t {
  Normal,
  Jump,
  CondJump,
  Call,
  IndirectJump,
  IndirectCall,
  Ret,
  CondRet,
  Trap,
  TableJump,
  Invalid
};

struct DInsn {
  uint8_t size = 0;
  Flow flow = Flow::Invalid;
  uint8_t it_count = 0;      // Thumb IT: the number of instructions it makes conditional
  uint8_t literal_size = 0;  // PC-relative literal load: bytes read
  unsigned id = 0;           // capstone id, only on a fresh decode
  uint64_t target = 0;       // direct branch target / literal address
};

class Decoder {
 public:
  Decoder(std::shared_ptr<const Image> image);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decoded and classified instruction at addr (bit 0 cleared); Invalid outside code.
  DInsn get(uint64_t addr);
  // The instruction that ends right at addr, among those already decoded.
  std::optional<uint64_t> previous(uint64_t addr) const;
  // A detailed capstone decode at addr (not cached); the pointer stays valid until the next call.
  const cs_insn* detailed(uint64_t addr);
  std::vector<Instruction> lift(uint64_t addr, uint32_t size, bool thumb) const;
  size_t decoded() const { return decoded_; }
  unsigned unit() const { return unit_; }
  const Image& image() const { return *image_; }

 private:
  struct Slots {
    Region r;
    std::vector<uint8_t> v;  // 0 unknown, 0xff invalid, else the packed classification
  };
  Slots* slots_for(uint64_t addr);
  const Slots* slots_for(uint64_t addr) const;
  DInsn classify(const cs_insn& fast, uint64_t addr);
  DInsn unpack(uint64_t addr, uint8_t slot);
  DInsn redecode(uint64_t addr);

  std::shared_ptr<const Image> image_;
  std::vector<Slots> slots_;
  unsigned unit_ = 4;
  size_t decoded_ = 0;
  csh fast_ = 0, det_ = 0;
  cs_insn* fast_insn_ = nullptr;
  cs_insn* det_insn_ = nullptr;
  mutable std::mutex lift_mu_;
  csh lift_ = 0;
};

}  // namespace pellam::cfg
