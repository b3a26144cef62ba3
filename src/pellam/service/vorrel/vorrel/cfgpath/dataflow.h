#pragma once
// Constant addresses through a whole function: the constant tracker run along the function's
// transition graph, so that a register or stack word set in one block (a
// global's address hoisted out of a loop, kept in a callee-saved register across a call, or
// spilled to the frame) still names its variable in the blocks that use it.
//
//   cfgpath::CalleeClobbers callees(model, architecture);
//   const CallClobbers call = std::ref(callees);
//   auto accesses = cfgpath::discover_function_accesses(function, architecture, image, relocations, &call);
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pellam/service/vorrel/vorrel/modelpath/vars.h"
#include "pellam/service/vorrel/vorrel/model/model.h"

namespace pellam::support {
class ElfReader;
}

namespace pellam::vorrel::cfgpath {

// The AArch64 GOT words the ELF itself gives, by slot address: what the loader writes for a
// R_AARCH64_RELATIVE slot (its addend) or for a GLOB_DAT/ABS64 slot of a symbol the ELF
// defines (the symbol's value plus the addend), and what the linker left in a slot that no
// dynamic relocation changes. Slots bound to another module's symbols are left out. Empty
// for other machines.
using GotSlots = std::unordered_map<uint64_t, uint64_t>;
GotSlots got_slots(const support::ElfReader& elf);

// The registers each function of a model may change, its direct callees and tail-call
// targets included. Compilers keep values in caller-saved registers across a call to a
// function they know leaves them alone; this lets the data flow do the same. Any thread may
// ask: a function's answer depends only on the functions it reaches (unknown when they
// include recursion or a target outside the model), never on the order of the questions.
class CalleeClobbers {
 public:
  CalleeClobbers(std::weak_ptr<const CustomElfData> model, Architecture architecture);
  // For a call instruction: the registers its target may change; null when unknown (a call
  // through a register, a target outside the model, recursion).
  const std::vector<uint16_t>* operator()(const Insn& call);
  // Answers for every function of the model at once, so that later questions only read.
  void prepare_all();

 private:
  const std::vector<uint16_t>* of_function(uint64_t addr);
  std::weak_ptr<const CustomElfData> model_;
  Architecture architecture_;
  std::unordered_map<uint64_t, const CustomElfSymbolData*> functions_;
  std::shared_mutex mutex_;  // over done_ and in_progress_
  std::unordered_map<uint64_t, std::optional<std::vector<uint16_t>>> done_;
  std::unordered_set<uint64_t> in_progress_;
  std::atomic<bool> complete_{false};  // every function answered: done_ is read without the lock
};

// The loads and stores of constant addresses in the function, block by block in the order of
// its `blocks`, instructions in order. The entry block (at the symbol's address) starts with
// the stack pointer known; a block no edge reaches starts knowing nothing; where edges meet,
// only what the incoming edges agree on is kept (loops count with the values they start with).
// With `got`, an AArch64 "ldr x<n>" of a known GOT slot leaves the slot's word in x<n>, so the
// accesses through it (position-independent code reaching globals) name their variables.
std::vector<ConstAccess> discover_function_accesses(const CustomElfSymbolData& function, Architecture architecture,
                                                    const ImageReader& image, const InsnRelocations& relocations,
                                                    const CallClobbers* clobbers = nullptr,
                                                    const GotSlots* got = nullptr);

// discover_function_accesses for the functions of a model, all of them on the worker pool
// at the first request (image and relocations are the ELF's own, the same for every
// function of one analyser); each request then takes its function's answer, and one not
// prepared (a function outside the model, or asked twice) runs alone.
class ModelAccesses {
 public:
  ModelAccesses(std::weak_ptr<const CustomElfData> model, Architecture architecture, GotSlots got = {});
  std::vector<ConstAccess> operator()(const CustomElfSymbolData& function, Architecture architecture,
                                      const ImageReader& image, const InsnRelocations& relocations);

 private:
  std::weak_ptr<const CustomElfData> model_;
  CalleeClobbers clobbers_;
  GotSlots got_;
  std::once_flag once_;
  std::mutex mutex_;
  std::unordered_map<const CustomElfSymbolData*, std::vector<ConstAccess>> ready_;
};

}  // namespace pellam::vorrel::cfgpath
