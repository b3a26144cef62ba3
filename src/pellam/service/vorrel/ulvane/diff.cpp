// The diff sub-command: two ELFs compared by the core in a work directory; only the diff
// reports are delivered (moved to a local directory or uploaded to an S3 prefix).
#include <algorithm>
#include <filesystem>

#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/ulvane/internal.h"
#include "pellam/service/vorrel/ulvane/ulvane.h"
#include "pellam/service/vorrel/vorrel/run/process.h"

namespace fs = std::filesystem;

namespace pellam::ulvane {

void do_diff(const DiffArgs& a) {
  try {
    auto log = logger();
    PELLAM_LOG_INFO(log, "diff: {} vs {}", a.elf1, a.elf2);
    PELLAM_LOG_INFO(log, "out: {}", a.out);

    // One work directory per input, so that two inputs of the same name do not collide.
    detail::WorkDir temp_dir_o;
    detail::WorkDir temp_dir_c;
    const std::string out_dir = (fs::path(temp_dir_o.path()) / "output").string();
    fs::create_directory(out_dir);

    drisket::LocalFile file_1 = download_file(a.elf1, temp_dir_o.path(), a.wex_mode);
    drisket::LocalFile file_2 = download_file(a.elf2, temp_dir_c.path(), a.wex_mode);
    file_1 = preprocess_elf(file_1, a.wex_mode, a.arc, a.filter_functions, a.show_progress, a.elf1);
    file_2 = preprocess_elf(file_2, a.wex_mode, a.arc, a.filter_functions, a.show_progress, a.elf2);
    ensure_elf_exists(file_1.path, a.elf1);
    ensure_elf_exists(file_2.path, a.elf2);

    vorrel::ProcessParams p;
    p.elf_file_path = file_1.path;
    p.comparing_elf_file_path = file_2.path;
    p.compare_out = out_dir;
    p.filter_functions = a.filter_functions;
    p.compress_out_csv = a.compress_out_csv;
    p.show_progress = a.show_progress;
    p.log = log;
    vorrel::process(p);

    for (const auto& e : fs::directory_iterator(out_dir)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".diff.csv") || name.ends_with(".diff.csv.gz")) continue;
      fs::remove_all(e.path());
    }
    upload_files(out_dir, a.out, true, {file_1, file_2});
  } catch (...) {
    detail::rethrow_guarded("diff failed: ");
  }
}

}  // namespace pellam::ulvane
