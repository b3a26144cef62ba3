#pragma once
// Trace bundle validator: checks one processed trace bundle (a trace table written by the
// trace-data processor plus the ELFs in its "symbols/" directory). Every row must obey the
// sanity rules of its context; on request every traced AArch64 path is replayed through a
// successor model of the ELF, so that each instruction follows from the one before and
// calls and returns match.
//
//   auto log = support::get_logger("corlath");
//   args().run_execution_validator = true;
//   bool ok = validate("/data/run7", log);        // false: the reason has been logged
//
// The table is streamed twice (sanity pass, then replay) and never held in memory; cells
// stay text. Contexts are replayed as their rows arrive, so memory follows the number of
// open contexts, not the number of rows.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "pellam/service/vorrel/support/argparse.h"
#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/progress.h"
#include "pellam/service/vorrel/support/python_errors.h"
#include "pellam/service/vorrel/support/trace_table.h"

namespace pellam::corlath {

using Logger = std::shared_ptr<spdlog::logger>;

// ---- module constants -------------------------------------------------------------------
inline const std::vector<std::string> SUPPORTED_ARCHITECTURES = {"EM_AARCH64"};
inline const std::map<std::string, uint64_t> SUPPORTED_ARCHITECTURES_INSN_SIZE = {{"EM_AARCH64", 4}};
inline constexpr std::string_view CONTEXT_START = " _ ";
inline constexpr std::string_view CONTEXT_END = "->";
inline constexpr int TEST_NUM_CTXS = 2;
// A range of one row may cover at most this many instructions: a corrupt range cannot make
// the replay walk (or a caller materialise) billions of addresses.
inline constexpr uint64_t MAX_RANGE_INSTRUCTIONS = uint64_t{1} << 20;
// Build digest (XXH128 of the ELF) -> hooked address -> resume address. Shipped empty; a
// build that symbolic stepping cannot follow gets entries here.
using HookTable = std::map<uint64_t, uint64_t>;
std::map<std::string, HookTable>& MANUAL_ADDRESS_HOOKS();
// The columns every trace table has; the two address columns are optional.
inline constexpr auto TRACE_COLUMNS =
    std::span(support::trace_table::DECODER_COLUMNS).first<support::trace_table::COMMON_COLUMNS>();

// The module logger (the "corlath" logger until a run binds another).
Logger logger();
void set_logger(Logger log);

// The process-wide options record the program parses and `validate` reads.
struct Options {
  std::string bundle;
  bool run_execution_validator = false;
  bool shrink_trace = false;
};
Options& args();

// Errors that end the run (the program prints them and exits with status 1).
using support::RuntimeError;

// ---- one data row of a trace table ------------------------------------------------------
// Cells by column; an absent optional column reads as empty text.
class TraceColumns {
 public:
  enum Id : int {
    PREV_NAME,
    S1_NAME,
    S2_NAME,
    S1_CONTAINER,
    S2_CONTAINER,
    PREV_CONTAINER,
    DELTA_DT,
    CYC,
    PATH_IDS,
    LINK_IDX,
    FROM_ADDR,
    TO_ADDR,
    COUNT
  };
  // nullopt when a required column is missing.
  static std::optional<TraceColumns> from_header(const std::vector<std::string>& header);
  int index(Id id) const { return index_[id]; }

 private:
  std::array<int, COUNT> index_{};
};

struct TraceRow {
  const std::vector<std::string>* cells = nullptr;
  const TraceColumns* columns = nullptr;
  std::string_view get(TraceColumns::Id id) const {
    int i = columns->index(id);
    return i >= 0 && static_cast<size_t>(i) < cells->size() ? std::string_view((*cells)[i]) : std::string_view();
  }
};

// ---- validators -------------------------------------------------------------------------
class BaseValidator {
 public:
  // Logs "<elf> | <class> validation failed. <reason>" (no "<elf> |" without an ELF) at
  // error level; raises nothing.
  static void fatal_error_as(std::string_view class_name, const std::string& reason, const std::string& elf = "");
};

class SanityValidator : public BaseValidator {
 public:
  struct ContextSanityData {
    int64_t link_idx = -1;
    std::string prev, fr, to, s1_container, s2_container, prev_container;
    bool finished = false;
  };
  static void fatal_error(const std::string& reason, const std::string& elf = "") {
    fatal_error_as("SanityValidator", reason, elf);
  }
  static bool check_context_begin(std::string_view data) { return data == CONTEXT_START; }
  static bool check_context_end(std::string_view data) { return data == CONTEXT_END; }
  // True when the row passes; otherwise the reason has been reported.
  bool validate(const TraceRow& row, support::ProgressBar* progress = nullptr);
  // Records by the full r.path_ids text.
  const std::unordered_map<std::string, ContextSanityData>& context_data() const { return context_data_; }

 private:
  std::unordered_map<std::string, ContextSanityData> context_data_;
};

// The function model of one ELF, as the replay's recovery reads it.
struct CallSite {
  uint64_t site = 0;               // start of the calling block
  uint64_t last = 0;               // address of the call instruction (the block's last)
  std::optional<uint64_t> target;  // nullopt: the model cannot tell (a register call)
};
struct ModelFunction {
  uint64_t entry = 0;
  std::string name;
  std::vector<CallSite> call_sites;  // in address order
  // Where it leaves through a branch to another function (a tail call), in address order:
  // the target, or nullopt for a register branch that is no jump table (target unknown).
  std::vector<std::optional<uint64_t>> tail_calls;
  // Where the unwinder resumes it when an exception is caught or cleaned up here, in address
  // order (from the ELF's exception tables).
  std::vector<uint64_t> landing_pads;
};
class FunctionModel {
 public:
  std::vector<ModelFunction> functions;  // sorted by entry
  // The function with the greatest entry not above addr, or nullptr.
  const ModelFunction* floor_func(uint64_t addr) const;
  // Whether a call of the function at `target` can come back through a return in `returning`:
  // it is that function, or reaches it through tail calls (or through one whose target is
  // unknown), or it is a setjmp that a longjmp in `returning` comes back to.
  bool may_return_from(uint64_t target, const ModelFunction& returning) const;
  // Whether a return from `returning` landing at `addr` is the unwinder resuming a landing
  // pad of `landed` (the unwinder installs a handler's context with a return).
  static bool unwinder_resumes(const ModelFunction& returning, const ModelFunction& landed, uint64_t addr);
  std::string encode() const;
  static FunctionModel decode(std::string_view payload);  // throws support::BinReadError
};

// Builds (or loads from the per-ELF cache) the function model with the core's analyser.
FunctionModel load_function_model(const std::string& elf, const std::string& elf_hash);

class SuccessorModel;  // decoded instructions and register tracking (execution.cpp)
struct ReplayState;    // one candidate state of the replay

class ExecutionValidator : public BaseValidator {
 public:
  // Throws RuntimeError "ExecutionValidator initialization failed. ELF does not exist: <elf>."
  ExecutionValidator(const std::string& elf, bool is_elf_pic, const std::string& arch);
  ~ExecutionValidator();
  ExecutionValidator(const ExecutionValidator&) = delete;
  ExecutionValidator& operator=(const ExecutionValidator&) = delete;

  static void fatal_error(const std::string& reason, const std::string& elf = "") {
    fatal_error_as("ExecutionValidator", reason, elf);
  }

  const std::string& elf() const { return elf_; }
  const std::string& arch() const { return arch_; }
  const std::string& elf_hash() const { return elf_hash_; }
  const FunctionModel& functions() const { return functions_; }
  // (is_return, is_indirect_call) of the block that starts at the address.
  std::pair<bool, bool> insn_data(uint64_t trace_addr) const;
  // Replays one path; true when it follows the program.
  bool validate(const std::string& path_id, const std::vector<uint64_t>& trace_addrs,
                support::ProgressBar* progress = nullptr);
  // Steps the state of the latest validate() call that stands at the address; false when
  // none does (also before any call). Reports a step error as validate() does.
  bool validate_addr(uint64_t addr);

  // One path fed address by address (the table driver streams its rows into it).
  class Replay {
   public:
    Replay(ExecutionValidator& v, std::string path_id, support::ProgressBar* progress);
    ~Replay();
    Replay(Replay&&) noexcept;
    Replay& operator=(Replay&&) noexcept;
    // False once the path has failed (reported); later calls keep returning false.
    bool feed(uint64_t addr);
    // Ends the path: true unless it failed. An empty path logs a warning.
    bool finish();
    size_t count() const { return i_; }

    bool validate_addr(uint64_t addr);

   private:
    bool run_flow_recovery(uint64_t addr);
    bool return_explained(uint64_t addr);
    ExecutionValidator* v_;
    std::string path_id_;
    support::ProgressBar* progress_;
    std::vector<ReplayState> next_, scratch_;
    size_t i_ = 0;
    uint64_t prev_addr_ = 0;
    const ModelFunction* prev_func_ = nullptr;
    const ModelFunction* curr_func_ = nullptr;
    bool step_error_ = false;
    bool failed_ = false;
  };

 private:
  friend class Replay;
  std::string elf_, arch_, elf_hash_;
  std::shared_ptr<support::ElfReader> reader_;
  FunctionModel functions_;
  std::unique_ptr<SuccessorModel> model_;
  // A copy: the shared table may change (or be cleared) while a validator lives.
  HookTable hooks_;
  // The path validate() replayed last, whose states validate_addr() steps on.
  std::unique_ptr<Replay> last_replay_;
};

class TraceDataValidator {
 public:
  struct ContextData {
    int64_t id = -1;
    std::string elf;
    std::vector<uint64_t> trace_addrs;
  };
  using Elfs = std::vector<std::pair<std::string, bool>>;  // path -> position-independent, in order

  TraceDataValidator(std::string file, Elfs elfs, bool run_execution_validator, std::string arch);
  static bool is_trace_file(const std::string& trace);
  // Every instruction address of the row's ranges; nullopt when a piece is not a hex number
  // or a range is over MAX_RANGE_INSTRUCTIONS. Unequal piece counts give an empty list.
  std::optional<std::vector<uint64_t>> get_addrs_in_range(std::string_view from_addrs, std::string_view to_addrs) const;
  bool validate();
  // The ELF path whose file name is the row's container base name; throws RuntimeError.
  const std::string& match_elf(const TraceRow& row) const;

  const std::map<std::string, std::unique_ptr<ExecutionValidator>>& execution_validators() const {
    return execution_validators_;
  }

 private:
  bool sanity_pass(std::vector<std::string>& elf_order);
  bool execution_pass();

  Elfs elfs_;
  mutable std::vector<std::string> elf_names_;  // file names of elfs_, made on first use
  std::string file_;
  std::string arch_;
  SanityValidator sanity_validator_;
  bool run_execution_validator_;
  std::map<std::string, std::unique_ptr<ExecutionValidator>> execution_validators_;
};

// ---- bundle and run ---------------------------------------------------------------------
struct BundleData {
  std::string trace;
  TraceDataValidator::Elfs elfs;
  std::string arch;
};
BundleData get_bundle_data(const std::string& bundle);
bool validate(const std::string& bundle, Logger logger_obj);
// A display for one pass; draws on a terminal only.
std::unique_ptr<support::ProgressBar> initialize_progress_bar(const std::string& title, size_t total);
void silence_loggers();
// Writes "test_<name>" beside the table with the rows of contexts 0 and 1; the path, or
// nullopt when there is no table.
std::optional<std::string> shrink_trace_data(const std::string& trace);

// The program's command line.
std::unique_ptr<support::ArgumentParser> make_parser();

// The program TraceDataValidator on argv (without the program name); the exit status.
int run(const std::vector<std::string>& argv);

}  // namespace pellam::corlath
