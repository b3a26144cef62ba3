// The trace validator's reading of a processed trace table (header, context rows, address
// ranges), on arbitrary bytes; the trace processor's tables made from the input as the
// decoder's CSV; and the input as its trace configuration (YAML). Each may raise what its
// Part of the run documents for bad input: the validator RuntimeError, the tables and the
// configuration std::runtime_error (YAML, "symbol not found", the Python-named errors) and
// std::invalid_argument ("Invalid csv", a bad address); nothing else.
#include "fuzz_util.h"
#include "pellam/service/vorrel/corlath/corlath.h"
#include "pellam/service/vorrel/tresk/tresk.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pellam::fuzz::quiet();
  // A configuration may name s3:// paths: with no credentials anywhere and no AWS tool, every
  // S3 step fails at once, before a request or a process start (a request to a closed port
  // is tried three times, 0.6 s in all).
  for (const char* name : {"PELLAM_S3_ANONYMOUS", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                           "AWS_PROFILE", "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3"})
    ::unsetenv(name);
  const std::string none = pellam::fuzz::scratch_dir() + "/none";
  ::setenv("HOME", none.c_str(), 1);
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", none.c_str(), 1);
  ::setenv("AWS_CONFIG_FILE", none.c_str(), 1);
  ::setenv("PELLAM_AWS_CLI", none.c_str(), 1);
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
  fuzz::tolerate<support::RuntimeError>([&] {
    if (corlath::TraceDataValidator::is_trace_file(table)) {
      // Rows name their ELF by file name; one that exists nowhere keeps the replay out.
      corlath::TraceDataValidator v(table, {{fuzz::scratch_dir() + "/app.elf", false}}, false, "cortexm");
      (void)v.validate();
    }
  });
  // The same bytes as the decoder's CSV and as a configuration.
  fuzz::tolerate<std::runtime_error, std::invalid_argument>([&] { processor()._generate_output_data("t", table); });
  for (bool traces : {false, true})
    fuzz::tolerate<std::runtime_error, std::invalid_argument>(
        [&] { (void)tresk::TraceDataProcessor::_load_config(table, traces, fuzz::scratch_dir()); });
  return 0;
}
