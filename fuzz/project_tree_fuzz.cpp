// The project-tree scan of the trace pipeline (projects, versions, architectures, bundles,
// traces and their config.ini) on a tree made from the input: one entry per line, a path
// relative to the root, a directory when it ends with "/", else a file whose text follows a
// tab (with "\\n" for a line break). The tree lies in the scratch directory, in memory where
// the system has a tmpfs. The scan raises the Python-named failures, nothing else.
#include <filesystem>

#include "fuzz_util.h"
#include "pellam/service/vorrel/wendrel/wendrel.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pellam::fuzz::quiet();
  return 0;
}

namespace {

namespace fs = std::filesystem;

// The path's components, or an empty path for one that would leave the root.
fs::path inside(std::string_view rel) {
  fs::path out;
  size_t depth = 0;
  for (const auto& part : fs::path(std::string(rel)).relative_path()) {
    if (part.empty() || part == "." || part == ".." || ++depth > 8) return {};
    out /= part;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellam;
  const fs::path root = fs::path(fuzz::scratch_dir()) / "tree";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root, ec);
  size_t entries = 0;
  for (const std::string& line : fuzz::lines_with_ends(fuzz::view(data, size))) {
    if (++entries > 64) break;
    std::string_view l(line);
    if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
    size_t tab = l.find('\t');
    std::string_view rel = l.substr(0, tab), text = tab == std::string_view::npos ? "" : l.substr(tab + 1);
    fs::path p = inside(rel);
    if (p.empty()) continue;
    if (rel.ends_with('/')) {
      fs::create_directories(root / p, ec);
    } else {
      fs::create_directories((root / p).parent_path(), ec);
      std::string body(text);
      for (size_t at = 0; (at = body.find("\\n", at)) != std::string::npos; ++at) body.replace(at, 2, "\n");
      std::ofstream(root / p, std::ios::binary) << body;
    }
  }
  fuzz::tolerate<support::PythonError>([&] { (void)wendrel::scan(root.string(), true); });
  return 0;
}
