// The argparse-compatible option parser, through the vorrel program's own parser: the input
// is the argument list, NUL-separated. Help and usage errors raise ParseExit, nothing else.
#include "fuzz_util.h"
#include "pellam/service/vorrel/vorrel/run/cli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  if (!cur.empty()) args.push_back(std::move(cur));
  pellam::fuzz::tolerate<pellam::support::ParseExit>([&] { (void)pellam::vorrel::parse_args(args); });
  return 0;
}
