// The readers of the assembly listing and call-graph DOT file that the core writes: the stack
// depth's function, data-byte and frame-size readers and callee extraction, the DOT reader,
// and the heap scanner's per-function look-back, on arbitrary text. The first byte picks the
// architecture. A listing that is not UTF-8 raises UnicodeDecodeError; nothing else may
// escape: these readers take any other text as it comes.
#include "fuzz_util.h"
#include "pellam/service/vorrel/heap/heap.h"
#include "pellam/service/vorrel/quillet/quillet.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pellam::fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellam;
  if (size == 0) return 0;
  const std::string arch = data[0] % 2 ? "aarch64" : "cortexm";
  const std::string text(fuzz::view(data + 1, size - 1));
  fuzz::tolerate<support::UnicodeDecodeError>([&] {
    (void)quillet::parse_data_bytes(text);
    (void)quillet::parse_functions_from_asm(text);
    quillet::FuncAsm funcs = quillet::parse_functions_with_addrs(text);
    for (const auto& [name, body] : funcs) {
      std::vector<std::string> texts;
      std::vector<uint64_t> addrs;
      for (const auto& [addr, insn] : body) {
        addrs.push_back(addr);
        texts.push_back(insn);
      }
      (void)quillet::compute_frame_size(texts, arch, &addrs);
      (void)quillet::extract_callees(texts, arch);
      (void)heap::scan_function_insns(name, texts, arch, heap::default_allocators());
    }
  });
  fuzz::tolerate<support::UnicodeDecodeError>([&] { (void)quillet::parse_callgraph_dot_text(text); });
  return 0;
}
