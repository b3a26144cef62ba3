// The trace validator's reading of a processed trace table (header, context rows, address
// ranges), on arbitrary bytes; the trace processor's tables made from the input as the
// decoder's CSV; and the input as its trace configuration (YAML).
#include "fuzz_util.h"
#include "pellam/service/vorrel/corlath/corlath.h"
#include "pellam/service/vorrel/tresk/tresk.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pellam::fuzz::quiet();
  // A configuration may name s3:// paths: those requests fail at once, on a closed port.
  ::setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:9", 1);
  ::setenv("PELLAM_S3_ANONYMOUS", "1", 1);
  ::setenv("PELLAM_AWS_CLI", "/bin/false", 1);
  return 0;
}

namespace {

// One processor for every run, set up as a run without ELFs: the tables then hold the
// decoder's rows with names and no disassembly.
pellam::tresk::TraceDataProcessor& processor() {
  static pellam::tresk::TraceDataProcessor* tdp = [] {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(pellam::fuzz::scratch_dir()) / "tables";
    fs::create_directories(dir / "lite");
    fs::create_directories(dir / "full");
    std::ofstream(dir / "t.yaml") << "tornel: /bin/true\nbaremetal_trace: yes\nproc_map:\n  elf_dirs: []\n";
    pellam::tresk::RunParams p;
    p.config_path = (dir / "t.yaml").string();
    p.trace_file = "";
    p.out_lite = (dir / "lite").string();
    p.temp_dir = (dir / "work").string();
    auto* made = new pellam::tresk::TraceDataProcessor(p);
    made->_out_full = (dir / "full").string();
    return made;
  }();
  return *tdp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellam;
  const std::string table = fuzz::write_input(data, size, "trace.csv");
  try {
    if (corlath::TraceDataValidator::is_trace_file(table)) {
      // Rows name their ELF by file name; one that exists nowhere keeps the replay out.
      corlath::TraceDataValidator v(table, {{fuzz::scratch_dir() + "/app.elf", false}}, false, "cortexm");
      (void)v.validate();
    }
  } catch (const std::exception&) {
  }
  const std::string decoder_csv = fuzz::write_input(data, size, "decoder.csv");
  try {
    processor()._generate_output_data("t", decoder_csv);
  } catch (const std::exception&) {
  }
  const std::string config = fuzz::write_input(data, size, "config.yaml");
  for (bool traces : {false, true}) {
    try {
      (void)tresk::TraceDataProcessor::_load_config(config, traces, fuzz::scratch_dir());
    } catch (const std::exception&) {
    }
  }
  return 0;
}
