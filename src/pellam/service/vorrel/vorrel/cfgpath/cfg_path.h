#pragma once
// The CFG path: the model of an ELF from the native CFG-recovery engine (pellam::cfg) instead
// of a linear disassembly of the symbols. It works for stripped ELFs (functions the engine
// finds become generated symbols) and repairs what recursive descent gets wrong on embedded
// images before the graphs are converted into the model. Like the capstone path it reads
// only its ModelInputs; the analyser holds the project and calls build().
//
//   auto project = cfgpath::set_up_project(elf, elf_debug, architecture);
//   cfgpath::start_decoding(inputs, *project);     // optional, before the symbols load
//   auto model = cfgpath::build(inputs, *project);
//
// Order of one run: regions, scope, CFG cache or recovery, the five repairs, the listing,
// the conversion (generated symbols, blocks, edges, jump targets, gap repair).
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pellam/service/vorrel/cfg/cfg.h"
#include "pellam/service/vorrel/vorrel/modelpath/model_inputs.h"
#include "pellam/service/vorrel/vorrel/disasm/instruction.h"

namespace pellam::vorrel::cfgpath {

using Regions = std::vector<std::pair<uint64_t, uint64_t>>;  // [start, end), ascending

struct EarlyDecoding;

// What the analyser holds as its "project" on this path.
struct Project {
  std::shared_ptr<cfg::Image> image;
  std::shared_ptr<EarlyDecoding> early;  // from start_decoding(), until build takes it
  // What build no longer needs (the decoding, the graph) is freed beside the writers, not
  // before the model is handed out. Last: it reads the image above.
  std::future<void> releasing;
};

// Opens the engine's image of the ELF (with its debug ELF). Logs as the project set-up does;
// throws VorrelException INTERNAL_ERROR when the image cannot be made.
std::shared_ptr<Project> set_up_project(const std::shared_ptr<support::ElfReader>& elf,
                                        const std::shared_ptr<support::ElfReader>& elf_debug,
                                        Architecture architecture);
// Starts decoding the code in the background, once the options are set and before the
// symbols load (the inputs may have no symbol manager yet): build then finds the engine's
// decode cache filled and the linear walks under way. Nothing starts when a scope narrows the
// regions (that needs the symbols), nor on one core.
void start_decoding(const ModelInputs& inputs, Project& project);

// The model (VorrelException from the builder); an empty one without an image.
std::shared_ptr<CustomElfData> build(const ModelInputs& inputs, Project& project);

// ---- regions ----
// (code regions, data regions). Cortex-M: the executable sections minus the data that the
// "$d"/"$t" mapping symbols of the ELF and of its debug file (if any) mark; elsewhere the
// executable sections and no data.
std::pair<Regions, Regions> get_code_regions(const cfg::Image& image, const ElfFileInfo& elffile_info,
                                             const support::ElfReader* debug = nullptr);
// The code regions cut to the scoped functions, each padded through the next function.
// Empty: nothing of the scope lies in code (the caller then skips the CFG).
Regions narrow_code_regions_to_scope(const Regions& code_regions, const std::vector<std::string>& scope_functions,
                                     const std::vector<SymbolPtr>& symbols);

// ---- CFG cache (versioned, data only) ----
inline constexpr uint32_t CFG_CACHE_VERSION = 2;
std::string cfg_cache_key(const ModelInputs& in);
bool save_cfg(const std::string& path, const std::string& key, const cfg::Cfg& graph);
std::optional<cfg::Cfg> load_cfg(const std::string& path, const std::string& key);
// The graph of a cache file's payload; nullopt when it does not decode.
std::optional<cfg::Cfg> decode_cfg(std::string_view payload);

// ---- repairs (in place) ----
class BlockDecodes;
void remove_unloadable_blocks(cfg::Cfg& graph, const cfg::Image& image);
void fix_excluded_block_instruction(cfg::Cfg& graph, const cfg::Image& image, const ElfFileInfo& elffile_info);
void rewire_cfg(cfg::Cfg& graph, const SymbolMap& relevant_functions, const AddressSet& all_functions);
void merge_veneer_functions(cfg::Cfg& graph, const cfg::Image& image, const ElfFileInfo& elffile_info,
                            BlockDecodes* decodes = nullptr);
void remove_data_region_blocks(cfg::Cfg& graph, const Regions& data_regions);

// ---- conversion helpers ----
struct GapBlock {
  uint64_t start = 0, end = 0;
  std::vector<InsnPtr> instructions;
};
struct Gap {
  uint64_t gap_start = 0, gap_end = 0;
  std::optional<size_t> preceding, following;  // indexes into the sorted block list
  bool owned_by_following = false;
  bool has_owner = false;
};
// Byte ranges of a function that no block covers, between neighbours in start order and
// after the last block up to the symbol's end.
std::vector<Gap> detect_block_gaps(const std::vector<GapBlock>& sorted_blocks, uint64_t symbol_start,
                                   uint64_t symbol_size, Architecture architecture);

// Decodes [addr, addr+size) of the image with the core's decoder (addresses even).
std::vector<InsnPtr> decode(const cfg::Image& image, const CsHandle& css, uint64_t addr, uint64_t size);

class OrderedPool;

// The blocks' decodes of one run, shared by the repairs, the listing and the conversion, so
// that each block is decoded once: get() gives what decode() gives for the same range. Any
// thread may call get() with a decoder of its own (a decoder serves one thread at a time).
class BlockDecodes {
 public:
  // `blocks`: the memory `css` keeps its records in, for the decoders make_handle() gives.
  BlockDecodes(const cfg::Image& image, const CsHandle& css, std::shared_ptr<InsnBlocks> blocks = nullptr);
  ~BlockDecodes();
  // Valid as long as these decodes are.
  std::span<const InsnPtr> get(uint64_t addr, uint64_t size) { return get(addr, size, css_); }
  std::span<const InsnPtr> get(uint64_t addr, uint64_t size, const CsHandle& css);
  // A linear decode of a piece of code, made before the blocks are known (while the engine
  // recovers them); the blocks it gives as their own decodes are cut from it.
  struct Walk {
    uint64_t start = 0, end = 0;
    std::vector<InsnPtr> insns;
    std::vector<bool> pending;  // per instruction: an IT instruction's conditions reach it
  };
  // The pieces of the regions, a few kilobytes each, to walk one per job.
  static std::vector<Walk> pieces(const Regions& regions);
  void walk(Walk& piece, const CsHandle& css) const;

  // Decodes every range of the list not yet held, on the pool's workers, cutting from the
  // walks what they give. The decodes keep the walks: what is cut from them stays in place.
  void prefetch(const std::vector<std::pair<uint64_t, uint64_t>>& ranges, OrderedPool& pool,
                const std::vector<const CsHandle*>& decoders, std::vector<Walk> walks = {});
  // From now on the decodes held are only read, without a lock; later ones are kept apart.
  // No other call may run meanwhile.
  void freeze();
  const CsHandle& handle() const { return css_; }
  // A decoder with this one's settings, for another thread; its records share the blocks.
  std::unique_ptr<CsHandle> make_handle() const;

 private:
  struct KeyHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& k) const {
      return std::hash<uint64_t>()(k.first * 0x9E3779B97F4A7C15ull ^ k.second);
    }
  };
  using Key = std::pair<uint64_t, uint64_t>;
  // A range's instructions: a slice of a kept walk, or a vector of their own.
  struct Held {
    std::vector<InsnPtr> own;
    std::span<const InsnPtr> insns;
  };
  using Map = std::unordered_map<Key, Held, KeyHash>;
  // The decodes in shards, each with its own lock, so that the pool's workers add theirs side
  // by side.
  struct Shard {
    std::shared_mutex mutex;
    // Node-based: a reference handed out stays valid while others are added.
    Map held;
    Map later;  // decoded after freeze()
    // What new decodes go into (under the lock).
    Map& growing(bool frozen) { return frozen ? later : held; }
  };
  static constexpr unsigned kShardBits = 6;
  static size_t shard_of(const Key& key) { return KeyHash()(key) >> (64 - kShardBits); }
  Shard& shard(const Key& key) { return shards_[shard_of(key)]; }
  // The first kept for a key stays; returns it.
  std::span<const InsnPtr> keep(Map& map, const Key& key, std::vector<InsnPtr> insns);
  void keep(const Key& key, std::vector<InsnPtr> insns);

  // What freeze() found held, open-addressed in one array: each block is looked up by the
  // repairs, the listing and the conversion, and a lookup here touches one slot where the
  // map's walks through its bucket and nodes. A slot with size 0 is free.
  struct Slot {
    uint64_t addr = 0;
    const InsnPtr* insns = nullptr;
    uint32_t size = 0, count = 0;
  };
  size_t slot_of(const Key& key) const { return KeyHash()(key) >> slot_shift_; }
  const Slot* find_frozen(const Key& key) const;

  const cfg::Image& image_;
  const CsHandle& css_;
  std::shared_ptr<InsnBlocks> blocks_;
  std::unique_ptr<Shard[]> shards_{new Shard[size_t{1} << kShardBits]};
  std::vector<Walk> walks_;  // what prefetch() cut from
  std::vector<Slot> slots_;
  std::vector<std::vector<InsnPtr>> own_;  // the decodes of their own that slots point into
  unsigned slot_shift_ = 64;
  bool frozen_ = false;
  // The records of AArch64 words that decode alike at every address, for the walks to copy
  // (null elsewhere).
  class SeenWords;
  std::unique_ptr<SeenWords> seen_;
  // The same for the words that name an address relative to their own, one record for the
  // words that differ only in their offset, copied with the address moved.
  std::unique_ptr<SeenWords> moved_;
};
void fix_excluded_block_instruction(cfg::Cfg& graph, const cfg::Image& image, const ElfFileInfo& elffile_info,
                                    BlockDecodes& decodes);
// The same with the blocks examined on the pool, `decoders` one per worker.
void fix_excluded_block_instruction(cfg::Cfg& graph, const cfg::Image& image, const ElfFileInfo& elffile_info,
                                    BlockDecodes& decodes, OrderedPool& pool,
                                    const std::vector<const CsHandle*>& decoders);

// Instruction addresses that the listing of every function's blocks prints more than once.
// `css` is the calling thread's decoder.
std::set<uint64_t> listing_duplicates(const cfg::Cfg& graph, BlockDecodes& decodes, const CsHandle& css);

}  // namespace pellam::vorrel::cfgpath
