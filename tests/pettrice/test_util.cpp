#include "test_util.h"

#include <sys/stat.h>

namespace pettrice_test {

std::string fixture(const std::string& name) { return std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/cuda/" + name; }

pellam::pettrice::ToolPaths standin_tools() {
  std::string tools = std::string(PELLAM_SOURCE_DIR) + "/tools/";
  // Values go by position: cufilt, cuobjdump, then nvdisasm.
  return {tools + "cufilt-standin", tools + "cuobjdump-standin", tools + "nvdisasm-standin"};
}

std::string write_script(const std::string& path, const std::string& body) {
  write_file(path, "#!/usr/bin/python3\nimport os, sys\n" + body);
  chmod(path.c_str(), 0755);
  return path;
}

}  // namespace pettrice_test
