#include "pellam/service/vorrel/support/text_input.h"
#include "pellam/service/vorrel/quillet/elf_run.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include "pellam/service/vorrel/vorrel/core/errors.h"
#include "pellam/service/vorrel/vorrel/run/process.h"

namespace pellam::quillet {

namespace {

// A directory of our own under the system's temporary location, removed with everything
// in it when the run leaves, however it leaves.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "stackdepth_XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
      int err = errno;
      throw FileError(err, pattern, std::string("could not create a temporary directory: ") + std::strerror(err));
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

Report analyze_quillet(const ElfRunArgs& args) {
  std::string arch;
  if (args.architecture && !args.architecture->empty()) arch = normalize_architecture(args.architecture);
  check_options(args.options);
  {
    std::ifstream probe(args.elf_path, std::ios::binary);
    if (!probe) {
      int err = errno;
      throw FileError(err, args.elf_path, support::os_error_text(err, args.elf_path));
    }
  }
  // The ELF's facts are read from one copy of it, on every thread of the run.
  const detail::SharedElf elf(args.elf_path);
  // The machine is read before the core runs, so an ELF no analysis here supports (or no
  // ELF at all) is refused without a core run.
  std::string machine = _detect_arch_from_elf(args.elf_path);
  if (arch.empty()) {
    arch = machine;
    if (!SUPPORTED_ARCHS.count(arch)) throw std::invalid_argument(unsupported_architecture_message(arch));
  }

  TempDir dir;
  std::string base = std::filesystem::path(args.elf_path).filename().string();
  std::string asm_path = (dir.path() / (base + ".asm")).string();
  std::string dot_path = (dir.path() / (base + ".callgraph.dot")).string();

  vorrel::ProcessParams p;
  p.elf_file_path = args.elf_path;
  p.out_asm_file = asm_path;
  p.out_plot_file = dot_path;
  if (args.architecture && !args.architecture->empty()) {
    auto it = _PROCESS_ARCH_MAP.find(arch);
    p.architecture = it == _PROCESS_ARCH_MAP.end() ? arch : it->second;
  }
  p.show_progress = false;
  p.log = args.log ? args.log : logger();
  p.caller_demangles = args.caller_demangles;
  // The ELF's symbols do not depend on the core run: they are read while it runs. (A failing
  // core run waits for them as the future goes; the readers answer empty, never throw.)
  struct Symbols {
    StbLocals locals;
    FunctionSymbols all;
    AddrToName func_names;
  };
  std::future<Symbols> symbols = std::async(std::launch::async, [&elf = args.elf_path] {
    Symbols s{_stb_local_functions(elf), _function_symbols(elf), {}};
    s.func_names = _first_names(s.all);
    return s;
  });
  // The listing is read as soon as the core run has written it, and the report made once the
  // call graph is written too, while the core run frees its models. The steps' failures are
  // told in the order a run after the core run would meet them, and only when the core run
  // itself succeeds; on every way out the steps end before the directory goes.
  detail::ListingRun run(arch, args.elf_path, true);
  std::future<void> listing_read;
  std::future<Report> report;
  p.listing_written = [&] {
    listing_read = std::async(std::launch::async, [&] {
      // The listing is ours alone, in our own directory: it can be mapped.
      const detail::MappedListing listing(asm_path);
      Symbols read = symbols.get();
      run.read(listing.text(), &read.locals, &read.func_names, &read.all);
    });
  };
  p.outputs_written = [&] {
    if (!listing_read.valid()) p.listing_written();
    report = std::async(std::launch::async, [&] {
      std::future<std::optional<CallGraph>> dot =
          std::async(std::launch::async, [&] { return detail::read_dot_graph(dot_path); });
      listing_read.get();
      return run.report(dot.get(), args.options);
    });
  };
  vorrel::process(p);
  if (!report.valid()) p.outputs_written();
  return report.get();
}

}  // namespace pellam::quillet

extern "C" void pellam_quillet_analyze_elf(const pellam::quillet::ElfRunArgs* args, pellam::quillet::Report* report) {
  try {
    *report = pellam::quillet::analyze_quillet(*args);
  } catch (const pellam::vorrel::VorrelException& e) {
    throw pellam::quillet::CoreError(e.code(), e.message());
  }
}
