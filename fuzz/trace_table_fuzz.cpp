// The trace validator's reading of a processed trace table (header, context rows, address
// ranges), on arbitrary bytes; and the trace configuration (YAML) of the trace processor.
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
  const std::string config = fuzz::write_input(data, size, "config.yaml");
  for (bool traces : {false, true}) {
    try {
      (void)tresk::TraceDataProcessor::_load_config(config, traces, fuzz::scratch_dir());
    } catch (const std::exception&) {
    }
  }
  return 0;
}
