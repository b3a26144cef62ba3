/*
 * Answers whether an ELF is a CUDA host binary in two stages: a look at section names, then a run
 * of the object-dump tool, whose exit status alone decides.
 */
#include "pellam/service/vorrel/support/cuda_fatbin.h"

#include <algorithm>

#include "pellam/service/vorrel/support/process.h"

namespace pellam::support {

bool has_cuda_fatbin_section(const ElfReader& elf) {
  // rfind with position 0 tests the prefix only: ".nv_fatbin_x" matches, ".rela.nv_fatbin" does
  // not.
  return std::any_of(elf.sections().begin(), elf.sections().end(),
                     [](const ElfSection& s) { return s.name.rfind(".nv_fatbin", 0) == 0; });
}

CudaFatbinTest cuda_fatbin_test(const ElfReader& elf, const std::string& tool_path, const std::string& objdump) {
  CudaFatbinTest out;
  try {
    if (!has_cuda_fatbin_section(elf)) return out;
    if (objdump.empty()) {
      out.reason = "no CUDA object-dump tool";
      return out;
    }
    ProcessResult res = run_process({objdump, "-all", tool_path});
    if (!res.started) {
      out.reason = "CUDA object-dump tool " + objdump + " not available: " + res.err;
      return out;
    }
    if (!res.ok()) {
      out.reason = "CUDA object-dump tool " + objdump + " failed on " + tool_path;
      return out;
    }
    out.is_fatbin = true;
  } catch (const std::exception& e) {
    // Starts again from a plain no, so nothing set before the exception survives.
    out = CudaFatbinTest{};
    out.reason = e.what();
  }
  return out;
}

}  // namespace pellam::support
