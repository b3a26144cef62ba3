#pragma once
// The resolver's fixture project (tests/fixtures/kelbrin/build.sh) and readelf's view of it.
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pellam/service/vorrel/support/process.h"

namespace pellam::test::kelbrin {

// Built for this host by the test build; AArch64 committed prebuilt.
inline std::string native_dir() { return std::string(PELLAM_BUILD_DIR) + "/fixtures/kelbrin/x86_64"; }
inline std::string aarch64_dir() { return std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/kelbrin/aarch64"; }
inline const std::vector<std::string>& project_files() {
  static const std::vector<std::string> names{"app", "liba.so", "libb.so", "libbase.so", "libcyc1.so", "libcyc2.so"};
  return names;
}

inline std::string plain_name(const std::string& name) { return name.substr(0, name.find('@')); }

// What `readelf -d --dyn-syms -W` says of one ELF: DT_NEEDED names, and the names (version
// suffix removed) of undefined and of defined non-absolute GLOBAL/WEAK dynamic symbols.
struct ReadelfView {
  std::vector<std::string> needed;
  std::set<std::string> imports;
  std::set<std::string> exports;
  std::set<std::string> absolute;  // defined GLOBAL/WEAK symbols of SHN_ABS (version names)
};

inline ReadelfView readelf_view(const std::string& path) {
  auto r = support::run_process({"readelf", "-d", "--dyn-syms", "-W", path});
  ReadelfView v;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    auto lib = line.find("Shared library: [");
    if (line.find("(NEEDED)") != std::string::npos && lib != std::string::npos) {
      auto start = lib + 17;
      v.needed.push_back(line.substr(start, line.find(']', start) - start));
      continue;
    }
    std::istringstream f(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    if (!(f >> num >> value >> size >> type >> bind >> vis >> ndx) || num.empty() || num.back() != ':') continue;
    f >> name;
    if (name.empty() || (bind != "GLOBAL" && bind != "WEAK")) continue;
    if (ndx == "UND")
      v.imports.insert(plain_name(name));
    else if (ndx == "ABS")
      v.absolute.insert(plain_name(name));
    else
      v.exports.insert(plain_name(name));
  }
  return v;
}

template <class Range>
std::set<std::string> plain_names(const Range& names) {
  std::set<std::string> out;
  for (const auto& n : names) out.insert(plain_name(n));
  return out;
}

}  // namespace pellam::test::kelbrin
