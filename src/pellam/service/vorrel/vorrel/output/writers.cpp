#include "pellam/service/vorrel/support/logging_text.h"
#include "pellam/service/vorrel/support/dot.h"
#include "pellam/service/vorrel/vorrel/output/writers.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <filesystem>
#include <future>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/support/csv.h"
#include "pellam/service/vorrel/support/interrupt.h"
#include "pellam/service/vorrel/support/pool.h"
#include "pellam/service/vorrel/support/posixpath.h"
#include "pellam/service/vorrel/support/progress.h"
#include "pellam/service/vorrel/support/text_buffer.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"
#include "pellam/service/vorrel/vorrel/core/logger.h"
#include "pellam/service/vorrel/vorrel/modelpath/vars.h"

namespace pellam::vorrel {

namespace fs = std::filesystem;

const std::vector<std::string> SYMMAP_HEADER = {"name", "long_name", "start_address", "size", "namespace", "container"};

Architecture WriterContext::architecture() const {
  if (!elffile_info || !elffile_info->architecture) throw std::invalid_argument("no ELF architecture known");
  return *elffile_info->architecture;
}

// ---------------------------------------------------------------- output

namespace {

bool is_s3(const std::string& path) { return path.rfind("s3://", 0) == 0; }

void remove_stale_plain_file(const std::string& path) {
  if (is_s3(path)) return;
  std::error_code ec;
  std::string local = path.rfind("file://", 0) == 0 ? path.substr(7) : path;
  if (fs::is_regular_file(local, ec)) fs::remove(local, ec);
}

DwarfInputs dwarf_of(const WriterContext& ctx, AddressVisits visits) {
  return ctx.dwarf_inputs ? ctx.dwarf_inputs(visits) : DwarfInputs{};
}

}  // namespace

namespace {
// A local file's buffer: small enough to stay in the cache, as a large one costs a page
// fault per page on its first fill, on the thread that writes the file.
constexpr size_t FILE_BUFFER = 64 << 10;
}  // namespace

std::unique_ptr<support::Sink> open_output(const std::string& path) {
  if (auto file = drisket::to_file(path))
    if (const auto* local = std::get_if<drisket::LocalFile>(&*file))
      return support::open_file_sink(local->path, FILE_BUFFER);
  return drisket::open_output(path);
}

namespace {

// The run reports the failure once; it is not logged here as well.
[[noreturn]] void throw_output_error(const support::IoError& e) {
  throw VorrelException(VorrelError::IO_ERROR_ON_OUTPUT_FILE, e.what(), std::current_exception());
}

// A writer's output: a failure to write or finish it is an output error. With `plain` set it
// is the gzip stream of NAME.gz, and a plain NAME from an earlier run goes only once the
// compressed copy is in place, so a run that fails leaves the earlier output as it was.
class WriterOutput : public support::Sink {
 public:
  WriterOutput(std::unique_ptr<support::Sink> inner, std::string plain)
      : inner_(std::move(inner)), plain_(std::move(plain)), exceptions_(std::uncaught_exceptions()) {}
  ~WriterOutput() override {
    if (done_) return;
    if (std::uncaught_exceptions() > exceptions_) {
      inner_->abandon();
      return;
    }
    try {
      close();
    } catch (...) {
    }
  }
  void write(std::string_view data) override {
    try {
      inner_->write(data);
    } catch (const support::IoError& e) {
      abandon();
      throw_output_error(e);
    }
  }
  void close() override {
    if (done_) return;
    done_ = true;
    try {
      inner_->close();
    } catch (const support::IoError& e) {
      inner_->abandon();
      throw_output_error(e);
    } catch (...) {
      inner_->abandon();
      throw;
    }
    if (!plain_.empty()) remove_stale_plain_file(plain_);
  }
  void abandon() noexcept override {
    done_ = true;
    inner_->abandon();
  }

 private:
  std::unique_ptr<support::Sink> inner_;
  std::string plain_;
  int exceptions_;
  bool done_ = false;
};

}  // namespace

std::unique_ptr<support::Sink> open_writer_output(const std::string& path, bool compress) {
  try {
    if (!compress) return std::make_unique<WriterOutput>(open_output(path), "");
    return std::make_unique<WriterOutput>(support::make_gzip_sink(open_output(path + ".gz")), path);
  } catch (const std::exception& e) {
    auto* io = dynamic_cast<const support::IoError*>(&e);
    std::string message =
        "failed to open: " + path + " for writing: " + (io && !io->reason.empty() ? io->reason : e.what());
    // Not logged here: whoever catches it reports it, once.
    throw VorrelException(VorrelError::IO_ERROR_ON_OUTPUT_FILE, message, std::current_exception());
  }
}

namespace {

// The exception being handled as the failure of an output: an interrupt and an output that
// cannot be written stay what they are, an input the run refuses (its debug information,
// met by the first output that asks for source lines) stays a bad input, anything else fails
// the output's generation.
[[noreturn]] void rethrow_output_failure(const std::string& prefix) {
  try {
    throw;
  } catch (const support::Interrupted&) {
    throw;
  } catch (const VorrelException& e) {
    if (e.error_code() == VorrelError::IO_ERROR_ON_OUTPUT_FILE) throw;
    if (e.error_code() == VorrelError::BAD_INPUT_ERROR)
      throw VorrelException(VorrelError::BAD_INPUT_ERROR, prefix + e.message(), std::current_exception());
    rethrow_wrapped(prefix);
  } catch (...) {
    rethrow_wrapped(prefix);
  }
}

}  // namespace

// ---------------------------------------------------------------- segments and blocks

namespace {

// Appends the CSV rows of one work item.
using FunctionRows = std::function<void(const FunctionInfo&, Architecture, RowsText&)>;

// Rows reach a file's writer in pieces of about this size, which the file sink writes
// without copying them again (larger than its buffer, they go straight to the file). Each
// piece costs a hand-over, which wakes the writer, and a write: at 64 KiB these were a
// tenth of the processor time of a large segments file. The buffers of pieces are reused,
// so their pages are faulted in once; a few dozen are in flight at once, which bounds what
// a larger piece adds to the peak (4 workers: 3-5 MB at 256 KiB, 20 MB at 1 MiB for little
// more gain). A run of functions that its file's writer has not reached yet holds at most
// PIECES_HELD of them and then waits, so a function with tens of thousands of paths never
// holds its rows whole: what is in memory is the model and a bounded window.
constexpr size_t PIECE_BYTES = 4 * FILE_BUFFER;
// A file's first 16 MiB go in pieces of 64 KiB, the file buffer's size (a smaller piece is
// copied into that buffer). A small program's files are a few MiB; their buffers, some
// twenty at twice the piece, were a tenth of its peak (lua's AArch64 model on eight CPUs:
// 40.5 MiB at the peak with pieces at full size, 36 MiB with these, as medians). A
// large file takes some 200 pieces more, a few milliseconds of hand-overs, and its buffers
// are replaced once, by full-size ones.
constexpr size_t FIRST_PIECE_BYTES = FILE_BUFFER;
constexpr uint64_t FIRST_PIECES_BYTES = uint64_t{16} << 20;

size_t piece_bytes(uint64_t taken) { return taken < FIRST_PIECES_BYTES ? FIRST_PIECE_BYTES : PIECE_BYTES; }

constexpr size_t PIECES_HELD = 2;

// One file's rows of one run of consecutive functions, as the run's worker hands them on.
struct RunRows {
  std::deque<support::TextBuffer> pieces;
  bool closed = false;  // the worker is done with the run
  std::exception_ptr error;
  bool outside_rows = false;  // the error came from building a work item
  size_t functions = 0;       // functions in scope
};

// Every file's rows of one run, and the worker that builds them waiting for its writers.
struct Run {
  explicit Run(size_t files) : rows(files) {}
  RunRows& operator[](size_t k) { return rows[k]; }
  size_t size() const { return rows.size(); }

  std::vector<RunRows> rows;  // per file
  std::condition_variable room;
  bool waiting = false;  // the run's worker waits for room among its pieces
};

// One file of per-function rows.
struct RowsFile {
  std::string path;
  const std::vector<std::string>* header = nullptr;
  FunctionRows rows;
  std::string prefix;                          // "generating segments file failed: "
  AddressVisits visits = AddressVisits::ONCE;  // of each instruction's address, by the file's rows
  std::unique_ptr<support::Sink> out;
  std::exception_ptr error;         // what ended the file early
  std::atomic<bool> failed{false};  // read by the workers, so that a dead file costs no rows
  std::unique_ptr<support::ProgressBar> bar;

  // Ends the file after a failure: it is abandoned, so its path keeps what it held before.
  void fail(std::exception_ptr e) {
    if (out) out->abandon();
    error = std::move(e);
    failed = true;
  }
  // The current exception as a failure of this file: an output that cannot be written is an
  // output error, an interrupt stays one, anything else fails the file's generation.
  void fail_here() {
    try {
      rethrow_output_failure(prefix);
    } catch (...) {
      fail(std::current_exception());
    }
  }
  void write(std::string_view piece) {
    if (failed) return;
    try {
      out->write(piece);
    } catch (...) {
      fail_here();
    }
  }
  // The end of a run's rows: a failure among them ends the file after the rows before it.
  void end_run(const RunRows& run) {
    if (failed) return;
    try {
      bar->advance(run.functions);
      if (run.error && run.outside_rows) std::rethrow_exception(run.error);
      if (run.error) throw wrap_error(prefix, run.error);
    } catch (...) {
      fail_here();
    }
  }
};

// A file's rows given up while a function still had some to write (a stop, a failed file).
struct RowsDropped {};

// Rows between the workers that build them and one writer thread per file. Runs are written
// in the order they were opened; each file's writer takes the pieces of the run it is at as
// they come. The buffers of pieces written go back to the workers, so the big ones are not
// freed and faulted in again. A thread is woken only by what it waits for, and only when it
// waits: a piece wakes its file's writer, room among a run's pieces wakes the run's worker,
// a run written wakes a worker held back by the window.
class RowsExchange {
 public:
  explicit RowsExchange(const std::vector<std::unique_ptr<RowsFile>>& files)
      : files_(files),
        at_(files.size(), 0),
        taken_(files.size(), 0),
        writer_cv_(files.size()),
        writer_waiting_(files.size(), 0) {}

  // On a worker: waits until fewer than `window` runs are unwritten, then opens the next run,
  // which `fill` gives (called under the exchange's lock, so runs open in order). Null once
  // `fill` gives no further run or the exchange stopped.
  std::shared_ptr<Run> open_next(size_t window, const std::function<bool()>& fill) {
    std::unique_lock lock(mu_);
    window_cv_.wait(lock, [&] { return stopped_ || exhausted_ || runs_.size() < window; });
    if (stopped_ || exhausted_) return nullptr;
    if (!fill()) {
      exhausted_ = true;
      window_cv_.notify_all();
      if (runs_.empty()) main_cv_.notify_all();
      return nullptr;
    }
    runs_.push_back(std::make_shared<Run>(files_.size()));
    return runs_.back();
  }
  // On the calling thread: waits until every run is opened and written. Polls for a stop
  // while it waits.
  void finish() {
    std::unique_lock lock(mu_);
    while (!exhausted_ || !runs_.empty()) wait_polling(lock, main_cv_);
    finished_ = true;
    wake_writers();
  }
  // Ends the exchange; `why`, when given, is what the calling thread's waits then throw.
  void stop(std::exception_ptr why = nullptr) {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = std::move(why);
    stopped_ = true;
    wake_writers();
    wake_workers();
    window_cv_.notify_all();
    main_cv_.notify_all();
  }
  bool stopped() const { return stopped_; }

  // On a worker: a free buffer for rows of file k, and the size of the pieces they go in.
  support::TextBuffer buffer(size_t k, size_t& piece) {
    std::lock_guard lock(mu_);
    piece = piece_bytes(taken_[k]);
    return take_buffer(piece);
  }
  // On a worker: `text` becomes the next piece of file k in `run`, and `text` a free buffer;
  // gives the size of the next piece. Waits while the run holds PIECES_HELD pieces its writer
  // has not taken; throws RowsDropped when the rows are no longer wanted.
  size_t hand_over(Run& run, size_t k, support::TextBuffer& text) {
    std::unique_lock lock(mu_);
    RunRows& rows = run[k];
    auto room = [&] { return stopped_ || files_[k]->failed || rows.pieces.size() < PIECES_HELD; };
    if (!room()) {
      run.waiting = true;
      run.room.wait(lock, room);
      run.waiting = false;
    }
    if (stopped_ || files_[k]->failed) {
      text.clear();
      throw RowsDropped{};
    }
    taken_[k] += text.size();
    rows.pieces.push_back(std::move(text));
    const size_t piece = piece_bytes(taken_[k]);
    text = take_buffer(piece);
    wake_writer(k, run);
    return piece;
  }
  // On a worker: the run is done; `texts` are each file's last piece, `errors` what cut them short.
  void close(Run& run, std::vector<RowsText>& texts, std::vector<std::exception_ptr>& errors,
             const std::vector<char>& outside_rows, size_t functions) {
    std::lock_guard lock(mu_);
    for (size_t k = 0; k < run.size(); ++k) {
      RunRows& rows = run[k];
      taken_[k] += texts[k].text.size();
      if (texts[k].text.empty())
        recycle(std::move(texts[k].text));
      else
        rows.pieces.push_back(std::move(texts[k].text));
      rows.closed = true;
      rows.error = std::move(errors[k]);
      rows.outside_rows = outside_rows[k] != 0;
      rows.functions = functions;
      wake_writer(k, run);
    }
  }

  // The writer thread of file k: every run's rows in order, until all are written or a stop.
  void write(size_t k) {
    RowsFile& file = *files_[k];
    std::unique_lock lock(mu_);
    auto ready = [&] {
      if (stopped_ || at_[k] == first_ + runs_.size()) return stopped_ || finished_;
      const RunRows& rows = (*runs_[at_[k] - first_])[k];
      return !rows.pieces.empty() || rows.closed;
    };
    for (;;) {
      if (!ready()) {
        writer_waiting_[k] = 1;
        writer_cv_[k].wait(lock, ready);
        writer_waiting_[k] = 0;
      }
      if (stopped_ || at_[k] == first_ + runs_.size()) return;
      Run& run = *runs_[at_[k] - first_];
      RunRows& rows = run[k];
      if (!rows.pieces.empty()) {
        support::TextBuffer piece = std::move(rows.pieces.front());
        rows.pieces.pop_front();
        if (run.waiting) run.room.notify_one();
        lock.unlock();
        const bool was_failed = file.failed;
        file.write(piece.view());
        piece.clear();
        lock.lock();
        if (file.failed && !was_failed) wake_workers();
        recycle(std::move(piece));
        continue;
      }
      lock.unlock();
      file.end_run(rows);
      lock.lock();
      ++at_[k];
      // A run every file has passed leaves the window.
      while (!runs_.empty() && std::all_of(at_.begin(), at_.end(), [&](size_t a) { return a > first_; })) {
        runs_.pop_front();
        ++first_;
        window_cv_.notify_one();
        if (runs_.empty() && exhausted_) main_cv_.notify_all();
      }
      if (file.failed) wake_workers();
    }
  }

 private:
  // Called with mu_ held.
  void wake_writers() {
    for (size_t k = 0; k < writer_cv_.size(); ++k)
      if (writer_waiting_[k]) writer_cv_[k].notify_one();
  }
  // Only the run a file's writer is at can make it ready: rows of a later run would wake it
  // to find nothing it may write (on a small program, most of the writers' wake-ups).
  void wake_writer(size_t k, const Run& run) {
    if (writer_waiting_[k] && at_[k] - first_ < runs_.size() && runs_[at_[k] - first_].get() == &run)
      writer_cv_[k].notify_one();
  }
  // Every worker that waits, for a stop or a failed file. A run waited on is still open: its
  // writers pass it only once it is closed.
  void wake_workers() {
    for (const auto& run : runs_)
      if (run->waiting) run->room.notify_all();
  }
  // Every buffer is kept until the exchange ends: the window bounds how many there are,
  // and one freed would come back as fresh pages, from another thread's arena.
  void recycle(support::TextBuffer text) {
    text.clear();
    free_.push_back(std::move(text));
  }
  support::TextBuffer take_buffer(size_t piece) {
    // Room for the row that crosses the piece's size.
    const size_t room = 2 * piece;
    if (free_.empty()) return support::TextBuffer(room);
    support::TextBuffer text = std::move(free_.back());
    free_.pop_back();
    // One made for the first pieces is replaced while it is empty: nothing is copied.
    if (text.capacity() < room) text.reserve(room);
    return text;
  }
  // The host's stop is polled here: the calling thread is the one that may ask it.
  void wait_polling(std::unique_lock<std::mutex>& lock, std::condition_variable& cv) {
    if (failure_) std::rethrow_exception(failure_);
    if (stopped_) throw support::Interrupted();
    cv.wait_for(lock, std::chrono::milliseconds(20));
    lock.unlock();
    const bool stop = support::interrupt_requested();
    lock.lock();
    if (stop) throw support::Interrupted();
  }

  const std::vector<std::unique_ptr<RowsFile>>& files_;
  std::mutex mu_;
  std::condition_variable main_cv_;                 // the calling thread's, for the end of the runs
  std::condition_variable window_cv_;               // the workers', for room in the window
  std::deque<std::shared_ptr<Run>> runs_;           // opened and not yet written by every file
  size_t first_ = 0;                                // number of the first of runs_
  std::vector<size_t> at_;                          // per file: the number of the run it is writing
  std::vector<uint64_t> taken_;                     // per file: the bytes of rows handed on so far
  std::vector<std::condition_variable> writer_cv_;  // per file
  std::vector<char> writer_waiting_;                // per file
  std::vector<support::TextBuffer> free_;           // buffers of pieces written
  bool exhausted_ = false;                          // no run is left to open
  bool finished_ = false;
  std::atomic<bool> stopped_{false};
  std::exception_ptr failure_;  // what stopped the exchange, other than a stop asked for
};

using RowsFiles = std::vector<std::unique_ptr<RowsFile>>;

// A file that cannot be opened or take its header fails alone.
void open_rows_files(const WriterContext& ctx, RowsFiles& files) {
  for (auto& f : files) {
    try {
      f->out = open_writer_output(f->path, ctx.compress_out_csv);
    } catch (...) {
      f->error = std::current_exception();
      f->failed = true;
      continue;
    }
    try {
      support::csv::Writer writer(*f->out);
      writer.write_row(*f->header);
    } catch (...) {
      f->fail_here();
    }
  }
}

bool all_rows_files_failed(const RowsFiles& files) {
  for (auto& f : files)
    if (!f->failed) return false;
  return true;
}

// The most any of the files looks each address up.
AddressVisits visits_of(const RowsFiles& files) {
  for (const auto& f : files)
    if (f->visits == AddressVisits::MANY) return AddressVisits::MANY;
  return AddressVisits::ONCE;
}

void start_progress_bars(const WriterContext& ctx, RowsFiles& files) {
  for (auto& f : files) {
    // "generating segments file failed: " -> "segments"
    const std::string what = f->prefix.substr(11, f->prefix.find(" file") - 11);
    f->bar = std::make_unique<support::ProgressBar>(what, ctx.elf_data->functions.size(), ctx.show_progress);
  }
}

// The functions in scope handed to the pool in runs, and the rows of each run built there.
// Its members are what every run reads; they are built before the first run.
class RowsRuns {
 public:
  RowsRuns(WriterContext& ctx, RowsFiles& files, RowsExchange& exchange)
      : ctx_(ctx),
        files_(files),
        exchange_(exchange),
        dwarf_(dwarf_of(ctx, visits_of(files))),
        arch_(ctx.architecture()),
        model_(*ctx.elf_data),
        relevant_(relevant_functions_of(model_)),
        filter_(ctx.filter_functions),
        next_(relevant_.begin()) {}

  // Every worker opens the next run itself once the window has room, and builds it; the
  // calling thread only waits for the end. Small functions go together in a run, so that
  // handing work over costs little beside the work.
  void submit_all(size_t workers) {
    // Declared after what its work reads: unwinding, it finishes the queued work first.
    support::WorkerPool pool(workers);
    // A run per worker and one its files' writers are at: every run open beyond that holds
    // pieces of rows that wait for the writers (a few MiB per worker on real programs).
    const size_t window = pool.size() + 1;
    try {
      for (size_t w = 0; w < pool.size(); ++w) pool.submit([this, window] { build_runs(window); });
      exchange_.finish();
    } catch (...) {
      // The workers give up what they are doing before the pool waits for them.
      exchange_.stop();
      throw;
    }
  }

 private:
  static constexpr size_t BLOCKS_PER_RUN = 64;

  // On a worker: runs, one after another, until none is left. A worker that ends early
  // stops the exchange: its run, never closed, would be waited for forever.
  void build_runs(size_t window) {
    try {
      std::vector<SymbolDataPtr> functions;
      auto fill = [&] {
        functions.clear();
        return next_run(functions);
      };
      while (std::shared_ptr<Run> run = exchange_.open_next(window, fill)) write_run(functions, *run);
    } catch (...) {
      exchange_.stop(std::current_exception());
    }
  }

  // Under the exchange's lock: the functions of the next run; false when there are none, or
  // no file wants rows any more.
  bool next_run(std::vector<SymbolDataPtr>& functions) {
    if (all_rows_files_failed(files_)) return false;
    for (size_t blocks = 0; next_ != relevant_.end() && blocks < BLOCKS_PER_RUN; ++next_) {
      functions.push_back(next_->second);
      blocks += next_->second->blocks.size();
    }
    return !functions.empty();
  }

  void write_run(const std::vector<SymbolDataPtr>& functions, Run& run) {
    std::vector<RowsText> texts(files_.size());
    for (size_t k = 0; k < files_.size(); ++k) {
      texts[k].text = exchange_.buffer(k, texts[k].piece);
      texts[k].spill = [this, &run, k, &piece = texts[k].piece](support::TextBuffer& text) {
        piece = exchange_.hand_over(run, k, text);
      };
    }
    std::vector<std::exception_ptr> errors(files_.size());
    std::vector<char> outside_rows(files_.size());
    size_t in_scope = 0;
    for (const SymbolDataPtr& function : functions) {
      bool any = false;
      for (size_t k = 0; k < files_.size(); ++k) any = any || (!files_[k]->failed && !errors[k]);
      if (!any || exchange_.stopped()) break;
      try {
        FunctionInfo fi = function_info_of(function, relevant_, model_, filter_, dwarf_, ctx_.external_symbol_name);
        if (ctx_.function_is_in_scope && !ctx_.function_is_in_scope(fi)) continue;
        ++in_scope;
        write_function(fi, texts, errors);
      } catch (...) {
        ++in_scope;
        for (size_t k = 0; k < files_.size(); ++k)
          if (!errors[k]) {
            errors[k] = std::current_exception();
            outside_rows[k] = 1;
          }
      }
    }
    exchange_.close(run, texts, errors, outside_rows, in_scope);
  }

  // A file stops at its first failing function.
  void write_function(const FunctionInfo& fi, std::vector<RowsText>& texts, std::vector<std::exception_ptr>& errors) {
    for (size_t k = 0; k < files_.size(); ++k) {
      if (files_[k]->failed || errors[k]) continue;
      try {
        files_[k]->rows(fi, arch_, texts[k]);
      } catch (...) {
        errors[k] = std::current_exception();
      }
    }
  }

  WriterContext& ctx_;
  RowsFiles& files_;
  RowsExchange& exchange_;
  const DwarfInputs dwarf_;
  const Architecture arch_;
  CustomElfData& model_;
  const FunctionIndex relevant_;
  const bool filter_;
  FunctionIndex::const_iterator next_;  // the first function of the next run; under the exchange's lock
};

// A failure outside the rows (the DWARF inputs, the model) ends every file still open.
void fail_open_files(RowsFiles& files, const std::exception_ptr& caught) {
  for (auto& f : files) {
    if (f->failed) continue;
    try {
      std::rethrow_exception(caught);
    } catch (...) {
      f->fail_here();
    }
  }
}

// One writer thread per file writes the runs the pool builds, in the order they were opened.
void exchange_rows(WriterContext& ctx, RowsFiles& files) {
  const size_t workers = support::default_worker_count(1);
  RowsExchange exchange(files);
  std::vector<std::thread> writers;
  std::exception_ptr caught;
  try {
    for (size_t k = 0; k < files.size(); ++k)
      writers.emplace_back([&exchange, &file = *files[k], k] {
        try {
          exchange.write(k);
        } catch (...) {
          file.fail_here();
          exchange.stop(std::current_exception());
        }
      });
    RowsRuns runs(ctx, files, exchange);
    runs.submit_all(workers);
  } catch (...) {
    caught =
        support::interrupt_requested() ? std::make_exception_ptr(support::Interrupted()) : std::current_exception();
  }
  exchange.stop();
  for (auto& t : writers) t.join();
  if (caught) fail_open_files(files, caught);
}

void close_rows_files(RowsFiles& files, const std::function<void(const std::string&)>& written) {
  for (auto& f : files) {
    if (f->failed) continue;
    try {
      f->out->close();
      if (written) written(f->path);
    } catch (...) {
      f->error = std::current_exception();
      f->failed = true;
    }
  }
}

// Writes every file's header, then the rows of every function in scope. One work item per
// function serves every file: it is built, and its rows for each file, on the worker pool, in
// runs of consecutive functions a bounded number ahead, and each file's writer thread writes
// the runs in the order of the work items, so the files do not depend on thread timing. A
// file that fails is abandoned (nothing of it appears); the others go on. `written` hears of
// each file finished whole.
void write_function_rows(WriterContext& ctx, RowsFiles& files, const std::function<void(const std::string&)>& written) {
  open_rows_files(ctx, files);
  if (ctx.elf_data && !all_rows_files_failed(files)) {
    start_progress_bars(ctx, files);
    exchange_rows(ctx, files);
  }
  close_rows_files(files, written);
  for (auto& f : files)
    if (f->error) std::rethrow_exception(f->error);
}

std::unique_ptr<RowsFile> segments_file(const std::string& path) {
  auto f = std::make_unique<RowsFile>();
  f->path = path;
  f->header = &SEGMENTS_HEADER;
  f->rows = [](const FunctionInfo& fi, Architecture a, RowsText& csv) { write_elf_segments_per_function(fi, a, csv); };
  f->prefix = "generating segments file failed: ";
  f->visits = AddressVisits::MANY;  // once per path through the address
  return f;
}

std::unique_ptr<RowsFile> blocks_file(const std::string& path) {
  auto f = std::make_unique<RowsFile>();
  f->path = path;
  f->header = &BLOCKS_HEADER;
  f->rows = [](const FunctionInfo& fi, Architecture, RowsText& csv) { write_elf_blocks_per_function(fi, csv); };
  f->prefix = "generating blocks file failed: ";
  return f;
}

}  // namespace

void generate_segments_file(WriterContext& ctx, const std::string& output_file_path) {
  PELLAM_LOG_INFO(logger(), "generating segments file");
  std::vector<std::unique_ptr<RowsFile>> files;
  files.push_back(segments_file(output_file_path));
  write_function_rows(ctx, files, {});
}

void generate_blocks_file(WriterContext& ctx, const std::string& blocks_file_path) {
  PELLAM_LOG_INFO(logger(), "generating blocks file");
  std::vector<std::unique_ptr<RowsFile>> files;
  files.push_back(blocks_file(blocks_file_path));
  write_function_rows(ctx, files, {});
}

void generate_segments_and_blocks_files(WriterContext& ctx, const std::string& output_file_path,
                                        const std::string& blocks_file_path,
                                        const std::function<void(const std::string&)>& written) {
  PELLAM_LOG_INFO(logger(), "generating segments file");
  PELLAM_LOG_INFO(logger(), "generating blocks file");
  std::vector<std::unique_ptr<RowsFile>> files;
  files.push_back(segments_file(output_file_path));
  files.push_back(blocks_file(blocks_file_path));
  write_function_rows(ctx, files, written);
}

// ---------------------------------------------------------------- symbol map

std::string get_target_container(const WriterContext& ctx, const CustomElfSymbolData& elf_function) {
  if (!elf_function.symbol || !elf_function.symbol->is_import) return ctx.elf_base_name;
  const auto* imports = ctx.deps_info.find(ctx.elf_base_name);
  if (!imports) return "";
  for (const auto& candidate : get_matching_symbol_names(elf_function.symbol->name_id)) {
    const std::string* provider = imports->find(candidate);
    if (provider && !provider->empty()) return *provider;
  }
  return "";
}

std::vector<SymbolPtr> get_all_symbols(const WriterContext& ctx, const SymbolPtr& sym) {
  std::vector<SymbolPtr> out{sym};
  if (!ctx.symbol_manager || !sym) return out;
  const SymbolPtr* primary = ctx.symbol_manager->elf_symbols.find(sym->addr);
  if (!primary || !*primary) return out;
  if ((*primary)->name != sym->name) out.push_back(*primary);
  for (const auto& alias : (*primary)->aliases)
    if (alias && alias->name != sym->name) out.push_back(alias);
  return out;
}

namespace {
std::string strip_plt(const std::string& name) {
  if (name.size() >= PLT_SUFFIX.size() &&
      name.compare(name.size() - PLT_SUFFIX.size(), PLT_SUFFIX.size(), PLT_SUFFIX) == 0)
    return name.substr(0, name.size() - PLT_SUFFIX.size());
  return name;
}
}  // namespace

namespace {

// A symbol of the map as (address, unique name): the name is the symbol's own, which
// outlives the writer, so a key costs no copy of a name however long.
using SymbolKey = std::pair<uint64_t, std::string_view>;
struct SymbolKeyHash {
  size_t operator()(const SymbolKey& k) const {
    return std::hash<std::string_view>{}(k.second) ^ (k.first * 0x9E3779B97F4A7C15ull);
  }
};

}  // namespace

void for_each_symmap_row(WriterContext& ctx, const std::function<void(const Row&)>& take) {
  if (!ctx.elf_data) return;
  const bool kessop = ctx.elf_base_name.find("kessop") != std::string::npos;
  // Only the project's own ELF takes containers from source files: for any other the
  // summaries, a line lookup of every instruction, would go unread.
  std::map<std::string, std::string> summaries;
  if (kessop) summaries = generate_dwarf_source_info(*ctx.elf_data, dwarf_of(ctx, AddressVisits::ONCE));
  std::unordered_set<SymbolKey, SymbolKeyHash> written;
  Row row(6);
  auto emit = [&](const std::string& name, const std::string& long_name, std::string start, std::string size,
                  const std::string& namespace_, const std::string& container) {
    row[0] = name;
    row[1] = long_name;
    row[2] = std::move(start);
    row[3] = std::move(size);
    row[4] = namespace_;
    row[5] = support::utf8_backslashreplace(container);
    take(row);
  };
  for (const auto& function : ctx.elf_data->get_functions()) {
    if (!function || !function->symbol) continue;
    if (function->symbol->name == NON_USER_CODE_IDENTIFIER) continue;
    std::string container = get_target_container(ctx, *function);
    if (kessop) {
      auto it = summaries.find(function->symbol->name_id);
      if (it != summaries.end()) {
        container = "3rdparty";
        size_t pos = 0;
        const std::string& text = it->second;
        while (pos <= text.size()) {
          size_t semi = text.find(';', pos);
          std::string part = text.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
          if (part.rfind("/home/devuser/projects/app_main", 0) == 0) {
            container = "kessop";
            break;
          }
          if (semi == std::string::npos) break;
          pos = semi + 1;
        }
      }
    }
    for (const auto& s : get_all_symbols(ctx, function->symbol)) {
      if (!written.emplace(s->addr, s->name_id).second) continue;
      if (s->short_name.ends_with(PLT_SUFFIX)) {
        if (!container.empty() && container != ctx.elf_base_name)
          emit(strip_plt(s->short_name), strip_plt(s->name_id), "0", "0", s->namespace_, container);
        emit(s->short_name, s->name_id, std::to_string(s->addr), std::to_string(s->size), s->namespace_,
             ctx.elf_base_name);
      } else {
        emit(s->short_name, s->name_id, std::to_string(s->addr), std::to_string(s->size), s->namespace_, container);
      }
    }
  }
}

std::vector<Row> symmap_rows(WriterContext& ctx) {
  std::vector<Row> rows;
  for_each_symmap_row(ctx, [&](const Row& row) { rows.push_back(row); });
  return rows;
}

void generate_symmap_file(WriterContext& ctx, const std::string& out_sym_map_file) {
  PELLAM_LOG_INFO(logger(), "generating symmap file");
  if (out_sym_map_file.empty()) return;
  auto out = open_writer_output(out_sym_map_file, ctx.compress_out_csv);
  support::csv::Writer writer(*out);
  writer.write_row(SYMMAP_HEADER);
  for_each_symmap_row(ctx, [&](const Row& row) { writer.write_row(row); });
  out->close();
}

// ---------------------------------------------------------------- call graph

std::string dot_quote(std::string_view name) { return support::dot_quote(name); }

void generate_callgraph_file(WriterContext& ctx, const std::string& output_dotfile_path) {
  PELLAM_LOG_INFO(logger(), "generating control flow graph");
  if (support::posixpath::splitext(output_dotfile_path).second != ".dot") return;
  auto out = open_writer_output(output_dotfile_path, false);
  // The lines go out a file buffer at a time, not one write (and one copy) each.
  std::string text;
  std::unordered_set<std::string> parsed_nodes;
  auto write_line = [&](std::string line) {
    auto [it, fresh] = parsed_nodes.insert(std::move(line));
    if (!fresh) return;
    text += *it;
    text += ";\n";
    if (text.size() >= FILE_BUFFER) {
      out->write(text);
      text.clear();
    }
  };
  const auto* imports = ctx.deps_info.find(ctx.elf_base_name);
  auto write_extra_plt = [&](const std::string& node) {
    if (!node.ends_with(PLT_SUFFIX) || !imports) return;
    std::string base = strip_plt(node);
    for (const auto& candidate : get_matching_symbol_names(base)) {
      const std::string* provider = imports->find(candidate);
      if (!candidate.empty() && provider && !provider->empty()) {
        write_line(dot_quote(base));
        write_line(dot_quote(node) + " -> " + dot_quote(base));
      }
    }
  };
  text = "digraph {\n";
  if (ctx.elf_data) {
    for (const auto& [caller, callees] : ctx.elf_data->get_callgraph()) {
      if (caller == NON_USER_CODE_IDENTIFIER) continue;
      const std::string from = dot_quote(caller);
      write_line(from);
      write_extra_plt(caller);
      for (const auto& callee : callees) {
        if (callee == NON_USER_CODE_IDENTIFIER) continue;
        std::string to = dot_quote(callee);
        write_line(to);
        write_extra_plt(callee);
        write_line(from + " -> " + to);
      }
    }
  }
  text += "}";
  out->write(text);
  out->close();
}

std::set<std::string> get_all_callees(const std::string& entry,
                                      const std::map<std::string, std::vector<std::string>>& mappings) {
  std::set<std::string> seen;
  std::vector<std::string> stack{entry};
  while (!stack.empty()) {
    std::string name = std::move(stack.back());
    stack.pop_back();
    if (!seen.insert(name).second) continue;
    auto it = mappings.find(name);
    if (it == mappings.end()) continue;
    for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) stack.push_back(*c);
  }
  return seen;
}

// ---------------------------------------------------------------- ELF facts

void generate_elf_info_file(const WriterContext& ctx, const std::string& out_elfinfo_file) {
  PELLAM_LOG_INFO(logger(), "generating elfinfo report");
  if (out_elfinfo_file.empty())
    throw VorrelException(VorrelError::INTERNAL_ERROR, "generating elf info report failed: missing elf file info path");
  auto out = open_writer_output(out_elfinfo_file, ctx.compress_out_csv);
  support::csv::Writer writer(*out);
  writer.write_row({"attribute", "value"});
  if (const ElfFileInfo* info = ctx.elffile_info.get()) {
    auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    std::string arch = info->architecture ? std::string(architecture_value(*info->architecture)) : "";
    std::vector<Row> rows = {
        {"architecture", arch},
        {"base_address", hex_text(info->base_address)},
        {"entry_address", hex_text(info->entry_address)},
        {"relocatable", flag(info->is_relocatable)},
        {"pic", flag(info->is_pic)},
        {"fatbin", flag(info->is_fatbin)},
        {"dependencies", support::utf8_backslashreplace(info->dependencies)},
        {"program_headers_count", std::to_string(info->program_header_count)},
        {"section_count", std::to_string(info->section_count)},
        {"symbol_count", std::to_string(info->function_count + info->variable_count)},
        {"function_count", std::to_string(info->function_count)},
        {"variable_count", std::to_string(info->variable_count)},
    };
    for (const auto& row : rows) writer.write_row(row);
  }
  out->close();
}

// ---------------------------------------------------------------- variable accesses

namespace {

// One function's loads and stores of constant addresses, or what stopped their search.
struct FoundAccesses {
  std::vector<ConstAccess> accesses;
  std::exception_ptr error;
};

// Those of every function, block by block, on the worker pool: a function's are its own.
std::vector<FoundAccesses> block_accesses_of(const FunctionIndex& relevant, Architecture arch, const ImageReader& image,
                                             const InsnRelocations& fields) {
  std::vector<const CustomElfSymbolData*> functions;
  functions.reserve(relevant.size());
  for (const auto& [fkey, function] : relevant) functions.push_back(function.get());
  return support::parallel_map(functions, support::default_worker_count(1), [&](const CustomElfSymbolData* function) {
    FoundAccesses found;
    try {
      for (const auto& [baddr, block] : function->blocks) {
        if (!block || block->size == 0 || block->instructions.empty()) continue;
        for (const ConstAccess& a : discover_block_accesses(*block, arch, image, fields)) found.accesses.push_back(a);
      }
    } catch (...) {
      found.error = std::current_exception();
    }
    return found;
  });
}

}  // namespace

void generate_vars_file(WriterContext& ctx, const std::string& out_file) {
  PELLAM_LOG_INFO(logger(), "generating vars file");
  if (!ctx.var_manager) {
    // An analyser without a variable store of its own gets one over its ELF.
    if (!ctx.elffile_info || !ctx.elffile_info->elf)
      throw VorrelException(VorrelError::INTERNAL_ERROR, "generating vars file failed: no elf file to read");
    ctx.var_manager =
        std::make_shared<VarManager>(ctx.elffile_info->elf, ctx.symbol_manager ? ctx.symbol_manager->symbol_prefix : "",
                                     ctx.use_gen_symbols, ctx.filter_functions, ctx.elffile_info);
  }
  VarManager& vm = *ctx.var_manager;
  FunctionIndex relevant = ctx.elf_data ? relevant_functions_of(*ctx.elf_data) : FunctionIndex{};

  if (ctx.elf_data) {
    Architecture arch = ctx.architecture();
    // A relocatable object's pool words and address fields hold their values only once
    // linked: the relocations give them.
    RelocatedImage relocated = relocated_image(ctx.elffile_info, exec_section_reader(ctx.elffile_info));
    const ImageReader& image = relocated.image;
    // Variables by address: how many start there.
    std::unordered_map<uint64_t, size_t> variable_starts;
    for (const auto& v : ctx.elf_data->get_variables())
      if (v && v->symbol) ++variable_starts[v->symbol->addr];
    // A finder of the store's own prepares every function on its pool at its first call;
    // without one, the functions' blocks are read on the worker pool here. Either way the
    // accesses are recorded in function order, which the file and the log follow.
    std::vector<FoundAccesses> found;
    if (!vm.function_accesses) found = block_accesses_of(relevant, arch, image, relocated.fields);
    std::vector<ConstAccess> accesses;
    size_t at = 0;
    for (const auto& [fkey, function] : relevant) {
      if (vm.function_accesses) {
        accesses = vm.function_accesses(*function, arch, image, relocated.fields);
      } else {
        FoundAccesses& f = found[at++];
        if (f.error) std::rethrow_exception(f.error);
        accesses = std::move(f.accesses);
      }
      for (const ConstAccess& a : accesses) {
        if (a.addr == 0) continue;
        uint64_t key = a.addr;
        if (!ctx.use_gen_symbols) {
          auto it = variable_starts.find(a.addr);
          if (it == variable_starts.end()) continue;
          if (it->second > 1)
            PELLAM_LOG_DEBUG(
                logger(),
                "Found multiple symbols (with size > 0) on same address: {}. Using first symbol for building "
                "variable access data.",
                a.addr);
          if (a.insn_addr == 0) {
            PELLAM_LOG_WARNING(logger(), "Instruction address is unavailable. Skipping variable access: {}.", key);
            continue;
          }
        }
        VarAccess* record = vm.var_accesses.find(key);
        if (!record) {
          vm.var_accesses.insert_or_assign(key, VarAccess(key));
          record = vm.var_accesses.find(key);
        }
        if (a.is_read)
          record->add_read_access(fkey, a.insn_addr);
        else
          record->add_write_access(fkey, a.insn_addr);
      }
    }
  }

  auto out = open_writer_output(out_file, ctx.compress_out_csv);
  support::csv::Writer writer(*out);
  writer.write_row({"long_name", "addr", "bind", "read_count", "read_by_long_name", "read_addrs", "write_count",
                    "write_by_long_name", "write_addrs"});
  using Accesses = support::InsertionOrderedMap<uint64_t, std::vector<uint64_t>>;
  auto cells = [&](const Accesses& acc) {
    size_t count = 0;
    std::string names, addrs;
    bool first_name = true, first_line = true;
    for (const auto& [fkey, list] : acc) {
      count += list.size();
      if (const SymbolDataPtr* f = relevant.find(fkey); f && *f && (*f)->symbol) {
        if (!first_name) names += "\n";
        names += (*f)->symbol->name;
        first_name = false;
      }
      if (!first_line) addrs += "\n";
      first_line = false;
      for (size_t i = 0; i < list.size(); ++i) {
        if (i) addrs += ";";
        addrs += std::to_string(list[i]);
      }
    }
    return std::make_tuple(std::to_string(count), names, addrs);
  };
  auto write_var = [&](const std::string& name_id, const std::string& addr, const std::string& bind,
                       const VarAccess* access) {
    static const Accesses empty;
    auto [rc, rn, ra] = cells(access ? access->read_accesses : empty);
    auto [wc, wn, wa] = cells(access ? access->write_accesses : empty);
    writer.write_row({name_id, addr, bind, rc, rn, ra, wc, wn, wa});
  };
  if (ctx.elf_data)
    for (const auto& v : ctx.elf_data->get_variables()) {
      if (!v || !v->symbol) continue;
      write_var(v->symbol->name_id, std::to_string(v->symbol->addr), v->symbol->bind,
                vm.var_accesses.find(v->symbol->addr));
    }
  if (ctx.use_gen_symbols)
    for (const auto& [key, access] : vm.var_accesses) {
      std::optional<std::string> name = vm.gen_name(key);
      if (name) write_var(*name, std::to_string(key), "", &access);
    }
  out->close();
}

}  // namespace pellam::vorrel
