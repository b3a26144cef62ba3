// The argparse-compatible option parser, through the vorrel program's own parser: the input
// is the argument list, NUL-separated.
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
  try {
    (void)pellam::vorrel::parse_args(args);
  } catch (const pellam::support::ParseExit&) {
  } catch (const std::exception&) {
  }
  return 0;
}
