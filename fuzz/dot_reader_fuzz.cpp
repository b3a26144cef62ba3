// pettrice's DOT reader and the basic-block graph built from it, with its label decoding.
// Bad text raises ParseError, NoGraphsFound (a text without a graph) or LabelDecodeError (a
// label escape that does not decode), nothing else.
#include "fuzz_util.h"
#include "pellam/service/vorrel/pettrice/dot_reader.h"
#include "pellam/service/vorrel/pettrice/pettrice.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pellam::fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pettrice = pellam::pettrice;
  namespace fuzz = pellam::fuzz;
  const std::string text(fuzz::view(data, size));
  fuzz::tolerate<pettrice::dot::ParseError>([&] { (void)pettrice::dot::parse(text); });
  fuzz::tolerate<pettrice::dot::ParseError, pettrice::NoGraphsFound>([&] {
    // A one-line text is first looked up as a local or S3 path (an S3 look-up starts the aws
    // tool); the line break keeps the run on the parser.
    auto g = pettrice::CudaAnalyser::parse_cubin_bbcfg(text + "\n");
    for (const auto& [id, attrs] : g.nodes) (void)id;
  });
  fuzz::tolerate<pettrice::LabelDecodeError>(
      [&] { (void)pettrice::CudaAnalyser::parse_bbcfg_block_instructions(text); });
  return 0;
}
