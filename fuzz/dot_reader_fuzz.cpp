// pettrice's DOT reader and the basic-block graph built from it, with its label decoding.
#include "fuzz_util.h"
#include "pellam/service/vorrel/pettrice/dot_reader.h"
#include "pellam/service/vorrel/pettrice/pettrice.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pellam::fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(pellam::fuzz::view(data, size));
  try {
    (void)pellam::pettrice::dot::parse(text);
  } catch (const std::exception&) {
  }
  try {
    // A one-line text is first looked up as a local or S3 path (an S3 look-up starts the aws
    // tool); the line break keeps the run on the parser.
    auto g = pellam::pettrice::CudaAnalyser::parse_cubin_bbcfg(text + "\n");
    for (const auto& [id, attrs] : g.nodes) (void)id;
  } catch (const std::exception&) {
  }
  try {
    (void)pellam::pettrice::CudaAnalyser::parse_bbcfg_block_instructions(text);
  } catch (const std::exception&) {
  }
  return 0;
}
