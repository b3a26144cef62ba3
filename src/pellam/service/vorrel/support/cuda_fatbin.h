#pragma once
// The one test of "this ELF is a CUDA host binary with fat binaries", shared by the ELF facts
// and the CUDA analyser.
#include <string>

#include "pellam/service/vorrel/support/elf_reader.h"

namespace pellam::support {

struct CudaFatbinTest {
  bool is_fatbin = false;
  std::string reason;  // why the answer is no, when the tool decided it
};

// A section whose name starts with ".nv_fatbin".
bool has_cuda_fatbin_section(const ElfReader& elf);

// Yes when the ELF has a fat-binary section and the CUDA object-dump tool `objdump` reads
// `tool_path` ("-all") with exit status 0. No section: no tool is started. A tool that cannot
// be started or fails answers no, with the reason. Never throws. (Each caller lists the
// needed libraries of a fat binary in its own way.)
CudaFatbinTest cuda_fatbin_test(const ElfReader& elf, const std::string& tool_path, const std::string& objdump);

}  // namespace pellam::support
