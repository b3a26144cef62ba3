// The sub-commands that hand one call to a neighbouring analysis: the memory report, the
// dependency resolution and the worst-case stack depth.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/json_text.h"
#include "pellam/service/vorrel/support/memory.h"
#include "pellam/service/vorrel/support/posixpath.h"
#include "pellam/service/vorrel/support/standard_output.h"
#include "pellam/service/vorrel/support/text.h"
#include "pellam/service/vorrel/support/text_input.h"
#include "pellam/service/vorrel/ulvane/internal.h"
#include "pellam/service/vorrel/ulvane/ulvane.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"
#include "pellam/service/vorrel/vorrel/run/process.h"

namespace pellam::ulvane {

using vorrel::VorrelError;
using vorrel::VorrelException;

namespace {

std::mutex neighbours_mu;
Neighbours& current_neighbours() {
  static Neighbours n = default_neighbours();
  return n;
}

}  // namespace

const Neighbours& neighbours() {
  std::lock_guard lock(neighbours_mu);
  return current_neighbours();
}

void set_neighbours(Neighbours n) {
  std::lock_guard lock(neighbours_mu);
  current_neighbours() = std::move(n);
}

void print_report(const Json& report) {
  try {
    support::write_stdout(support::json_dumps(report, 2, /*ensure_ascii=*/true) + '\n');
  } catch (const support::OutputError& e) {
    // An output that cannot be written, with the run's status for one, as every output.
    throw VorrelException(VorrelError::IO_ERROR_ON_OUTPUT_FILE, e.what(), std::current_exception());
  }
}

namespace {

// The faults of an input the user named, in one form and with one status whichever
// sub-command meets them: a missing file, one that cannot be read (the shared check, which
// the analyses make before they open any input), and a file the ELF reader refuses.
template <typename F>
auto with_input_faults(F&& analysis) {
  try {
    return analysis();
  } catch (const support::InputOpenError& e) {
    throw VorrelException(VorrelError::BAD_INPUT_ERROR,
                          std::string(e.err == ENOENT ? "file not found: " : "cannot read input: ") + e.what(),
                          std::current_exception());
  } catch (const FileNotFoundError& e) {
    throw VorrelException(VorrelError::BAD_INPUT_ERROR, std::string("file not found: ") + e.what(),
                          std::current_exception());
  } catch (const support::ElfError& e) {
    throw VorrelException(VorrelError::BAD_INPUT_ERROR, std::string("invalid elf file: ") + e.what(),
                          std::current_exception());
  }
}

}  // namespace

void do_ostrell(const std::string& elf_path, const std::optional<std::string>& comparing_elf_path,
                const std::optional<std::string>& map_file, int64_t top_n) {
  try {
    Json report = with_input_faults([&] {
      return neighbours().ostrell(OstrellCall{elf_path, comparing_elf_path, map_file, top_n});
    });
    print_report(report);
  } catch (const VorrelException&) {
    throw;
  } catch (const support::StdoutClosed&) {
    throw;
  } catch (...) {
    vorrel::rethrow_wrapped("ostrell failed: ");
  }
}

std::string deps_output_path(std::string output) {
  while (!output.empty() && (output.back() == '/' || output.back() == '\\')) output.pop_back();
  const std::string name = support::posixpath::basename(output);
  const size_t dot = name.rfind('.');
  std::string ext;
  if (dot != std::string::npos && dot != 0 && dot + 1 != name.size()) ext = name.substr(dot);
  if (support::lower(ext) != ".json") output = support::posixpath::join(output, {DEPS_INFO_JSON_FILE_NAME});
  return output;
}

void do_deps(const std::string& input_path, const std::string& output, const std::string& pregenerated) {
  const std::string out_file = deps_output_path(output);
  // The resolver reads a missing input as no ELFs and writes "{}"; a mistyped path must not
  // pass for an empty project.
  if (!drisket::Path::is_s3(input_path)) {
    try {
      support::require_input(input_path, support::InputKind::FileOrDirectory);
    } catch (const support::InputOpenError& e) {
      const std::string why =
          e.err == ENOENT ? "deps input not found: " + input_path : std::string("cannot read input: ") + e.what();
      throw VorrelException(VorrelError::BAD_INPUT_ERROR, why);
    }
  }
  try {
    neighbours().kelbrin_process(input_path, out_file, pregenerated);
  } catch (const FileNotFoundError& e) {
    throw VorrelException(VorrelError::IO_ERROR_ON_OUTPUT_FILE, std::string("writing to file failed: ") + e.what(),
                          std::current_exception());
  }
}

std::optional<std::vector<std::string>> entry_list(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = text->find(',', start);
    out.emplace_back(
        support::strip(text->substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

namespace {
std::atomic<bool> allocator_sized_to_elf{false};
}  // namespace

void size_allocator_to_elf(bool size) { allocator_sized_to_elf.store(size); }

void do_stack_depth(const StackDepthArgs& a) {
  std::optional<std::vector<std::string>> entries = entry_list(a.entry_functions);
  Json report;
  if (a.asm_path && !a.asm_path->empty()) {
    if (!a.architecture || a.architecture->empty())
      throw VorrelException(VorrelError::BAD_INPUT_ERROR, "--architecture is required when using --asm-path");
    report = with_input_faults([&] {
      std::optional<std::string> elf;
      if (a.elf && !a.elf->empty()) elf = a.elf;
      return neighbours().analyze_from_files(StackDepthListingCall{*a.asm_path, *a.architecture, a.callgraph_dot, elf,
                                                                   entries, a.stack_budget, a.threshold,
                                                                   a.max_recursion_depth, a.unknown_callee_size});
    });
  } else if (a.elf && !a.elf->empty()) {
    if (allocator_sized_to_elf.load()) {
      // Before the core's threads start: glibc fixes its arena limit once another thread
      // allocates. The analysis after the core's run allocates on every thread.
      struct stat st {};
      support::size_allocator_to_input(
          ::stat(a.elf->c_str(), &st) == 0 ? std::optional<uint64_t>(st.st_size) : std::nullopt,
          support::AllocatorUse::ManyThreaded);
    }
    report = with_input_faults([&] {
      return neighbours().analyze_quillet(StackDepthElfCall{*a.elf, a.architecture, entries, a.stack_budget,
                                                            a.threshold, a.max_recursion_depth, a.unknown_callee_size});
    });
  } else {
    throw VorrelException(VorrelError::BAD_INPUT_ERROR, "provide either an ELF file or --asm-path");
  }
  print_report(report);
  // Freeing a report of hundreds of thousands of nodes is work a program's exit does at no cost.
  vorrel::leave_to_process_exit(std::make_shared<Json>(std::move(report)));
}

}  // namespace pellam::ulvane
