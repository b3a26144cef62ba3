// The seam below the analyser: a ModelInputs made from the readers alone, without an
// analyser, is all either model path needs; each gives the model the analyser gives.
#include "pellam/service/vorrel/vorrel/modelpath/model_inputs.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/test_util.h"
#include "pellam/service/vorrel/support/cache_file.h"
#include "pellam/service/vorrel/support/posixpath.h"
#include "pellam/service/vorrel/vorrel/analysis/analyser.h"
#include "pellam/service/vorrel/vorrel/cfgpath/cfg_path.h"
#include "pellam/service/vorrel/vorrel/modelpath/vars.h"

using namespace pellam::vorrel;
using pellam::test::fixture;
namespace support = pellam::support;

namespace {

// Everything a path reads, made by hand from the file; `cfg_file` is where the CFG path
// would find a cache (nothing there: it recovers the graph).
ModelInputs inputs_of(const std::string& path, const std::string& cfg_file) {
  ModelInputs in;
  in.elf = support::ElfReader::open(path);
  in.elf_file_path = path;
  in.elf_base_name = support::posixpath::basename(path);
  in.elf_hash = support::xxh128_hex(in.elf->bytes());
  in.elffile_info = std::make_shared<ElfFileInfo>(in.elf, path, "");
  in.symbol_manager = std::make_shared<SymbolManager>(in.elf, nullptr, "", in.elffile_info);
  in.var_manager = std::make_shared<VarManager>(in.elf, "", false, false, in.elffile_info);
  in.jump_targets = std::make_shared<JumpTargetClassifier>(in.elf, in.elffile_info);
  in.options.cfg_file = cfg_file;
  return in;
}

// The model as text: functions with their blocks and instructions, variables, calls.
std::string text(const CustomElfData& m) {
  std::string out;
  for (const auto& f : m.functions) {
    out += f->symbol->name_id + "\n";
    for (const auto& [addr, b] : f->blocks) {
      out += " " + std::to_string(addr) + "+" + std::to_string(b->size) + ":";
      for (const auto& insn : b->instructions) out += " " + std::to_string(insn->address) + std::string(insn->mnemonic);
      out += "\n";
    }
  }
  for (const auto& v : m.variables) out += "var " + v->symbol->name_id + "\n";
  for (const auto& [caller, callees] : m.call_graph)
    for (const auto& callee : callees) out += "call " + caller + " " + callee + "\n";
  return out;
}

bool has_function(const CustomElfData& m, const std::string& name_id) {
  for (const auto& f : m.functions)
    if (f->symbol->name_id == name_id) return true;
  return false;
}

std::string analyser_model(const std::string& path, bool use_angr) {
  ElfAnalyser::Params p;
  p.elf_file_path = path;
  p.use_angr = use_angr;
  auto a = ElfAnalyser::create(p);
  EXPECT_EQ(a->on_angr_path(), use_angr);
  return text(*a->get_elf_data());
}

TEST(ModelInputs, CapstonePathBuildsFromTheInputsAlone) {
  const std::string elf = fixture("cortexm/app.elf");
  pellam::test::TempDir dir("model-inputs");
  auto model = capstone::build(inputs_of(elf, dir / "unused.cfg"));
  ASSERT_NE(model, nullptr);
  EXPECT_GT(model->functions.size(), 3u);
  EXPECT_TRUE(has_function(*model, "main"));
  EXPECT_TRUE(text(*model) == analyser_model(elf, false));
}

TEST(ModelInputs, CfgPathBuildsFromTheInputsAlone) {
  const std::string elf = fixture("aarch64/app.elf");
  pellam::test::TempDir dir("model-inputs");
  const ModelInputs in = inputs_of(elf, dir / "graph.cfg");
  auto project = cfgpath::set_up_project(in.elf, nullptr, in.architecture());
  auto model = cfgpath::build(in, *project);
  ASSERT_NE(model, nullptr);
  EXPECT_GT(model->functions.size(), 3u);
  EXPECT_TRUE(has_function(*model, "main"));
  EXPECT_TRUE(text(*model) == analyser_model(elf, true));
}

}  // namespace
