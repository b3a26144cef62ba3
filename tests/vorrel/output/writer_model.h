#pragma once
// Hand-made models for the writer tests: instructions, blocks and functions built
// directly, so that rows and files can be checked without an analyser.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "pellam/service/vorrel/vorrel/model/model.h"

namespace writer_model {
using namespace pellam::vorrel;

inline InsnPtr insn(uint64_t addr, uint16_t size, std::string mnemonic, std::string op_str = "", unsigned id = 1) {
  InsnBuilder i;
  i.address = addr;
  i.size = size;
  i.id = id;
  i.mnemonic = std::move(mnemonic);
  i.op_str = std::move(op_str);
  return i.build();
}
inline InsnPtr data_word(uint64_t addr) { return insn(addr, 4, ".byte", "0x00, 0x00, 0x00, 0x00", 0); }
inline InsnPtr undecodable(uint64_t addr) { return insn(addr, 2, "udf", "", 0); }

inline BlockPtr block(uint64_t start, std::vector<InsnPtr> insns, std::string fn = "f") {
  uint64_t size = 0;
  for (const auto& i : insns) size += i->size;
  return make_block(start, start + size, size, true, std::move(insns), std::move(fn));
}

inline SymbolPtr symbol(const std::string& name, uint64_t addr, uint64_t size = 0, bool is_import = false,
                        const std::string& type = "STT_FUNC", const std::string& bind = "STB_GLOBAL") {
  return std::make_shared<ELFSymbol>(name, name, name, addr, size, bind, type, std::string("STV_DEFAULT"), "", "",
                                     false, is_import, false);
}

inline SymbolDataPtr function(SymbolPtr sym) { return std::make_shared<CustomElfSymbolData>(std::move(sym)); }

// Adds a block to the function with its node in both graphs.
inline void add_block(CustomElfSymbolData& f, const BlockPtr& b) {
  f.blocks.insert_or_assign(b->start_addr, b);
  f.local_transition_graph.add_node(b);
  f.control_flow_graph.add_node(b->start_addr);
}
inline void add_edge(CustomElfSymbolData& f, const BlockPtr& from, const BlockPtr& to) {
  f.local_transition_graph.add_edge(from, to);
  f.control_flow_graph.add_edge(from->start_addr, to->start_addr);
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh directory for one test, inside one directory per process that goes at exit, so a
// test that stops at a failed assertion, or never removes its own, leaves nothing behind.
inline std::string temp_dir(const std::string& tag) {
  static pellam::test::TempDir root("pellam-writers");
  static int made = 0;
  std::string dir = root / (tag + "-" + std::to_string(made++));
  std::filesystem::create_directory(dir);
  return dir;
}

}  // namespace writer_model
