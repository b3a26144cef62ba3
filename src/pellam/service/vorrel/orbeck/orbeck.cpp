#include "pellam/service/vorrel/orbeck/orbeck.h"

#include <stdexcept>

namespace pellam::orbeck {
namespace {

constexpr size_t kCategories = ALL_CATEGORIES.size();
constexpr size_t kArchs = ALL_ARCHS.size();

using Grid = std::array<std::array<MnemonicList, kArchs>, kCategories>;

size_t index_of(Category c) { return static_cast<size_t>(c); }
size_t index_of(Arch a) { return static_cast<size_t>(a); }

Grid build_grid() {
  Grid g;
  auto set = [&](Category c, Arch a, MnemonicList list) { g[index_of(c)][index_of(a)] = std::move(list); };

  // Plain "b" is recognised by the classifier itself; "mov" counts only when it writes pc.
  set(Category::UnconditionalBranching, Arch::CortexM, {"mov", "bkpt"});
  // TriCore lists calls and returns among the unconditional transfers as well.
  set(Category::UnconditionalBranching, Arch::Tricore,
      {"call", "calla", "calli", "fcall", "fcalla", "fcalli", "j", "ja", "ji", "jl", "jla", "jli", "ret", "fret", "rfe",
       "rfm"});

  // Other architectures' conditional branches are known from capstone's condition code;
  // Armv8.1-M's loop branches have none: taken or not as lr counts down.
  set(Category::ConditionalBranching, Arch::CortexM,
      {"le", "letp", "wls", "wlstp.8", "wlstp.16", "wlstp.32", "wlstp.64"});
  set(Category::ConditionalBranching, Arch::Tricore,
      {"jeq.a", "jne.a", "jnz.a", "jz.a", "loop", "loopu", "jeq",  "jge", "jge.u", "jgez", "jgtz",
       "jlez",  "jlt",   "jlt.u", "jltz", "jne",  "jned",  "jnei", "jnz", "jnz.t", "jz",   "jz.t"});

  set(Category::BranchWithLink, Arch::Tricore,
      {"call", "calla", "calli", "fcall", "fcalla", "fcalli", "jl", "jla", "jli"});

  // Plain AArch64 "ret" is in capstone's return group; only the authenticated forms are listed.
  set(Category::Return, Arch::Aarch64, {"retaa", "retab"});
  // Cortex-M forms return only with particular operands (bx lr, a load or pop into pc, ...).
  set(Category::Return, Arch::CortexM, {"bx", "ldr", "mov", "movs", "pop", "ldm", "ldmia", "ldmfd"});
  set(Category::Return, Arch::Tricore, {"ret", "fret", "rfe", "rfm"});

  set(Category::Conditions, Arch::CortexM,
      {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le", "al", "nv", "hs", "lo"});
  return g;
}

const Grid& grid() {
  static const Grid g = build_grid();
  return g;
}

}  // namespace

std::string_view category_name(Category category) {
  switch (category) {
    case Category::UnconditionalBranching:
      return UNCONDITIONAL_BRANCHING_INSTRUCTIONS;
    case Category::ConditionalBranching:
      return CONDITIONAL_BRANCHING_INSTRUCTIONS;
    case Category::BranchWithLink:
      return BRANCH_WITH_LINK_INSTRUCTIONS;
    case Category::Return:
      return RETURN_INSTRUCTIONS;
    case Category::Conditions:
      return CONDITIONS;
  }
  return {};
}

std::string_view arch_name(Arch arch) {
  switch (arch) {
    case Arch::Arm:
      return ARM;
    case Arch::Aarch64:
      return AARCH64;
    case Arch::CortexM:
      return CORTEXM;
    case Arch::X86:
      return X86;
    case Arch::Tricore:
      return TRICORE;
  }
  return {};
}

std::optional<Category> category_from_name(std::string_view name) {
  for (Category c : ALL_CATEGORIES)
    if (category_name(c) == name) return c;
  return std::nullopt;
}

std::optional<Arch> arch_from_name(std::string_view name) {
  for (Arch a : ALL_ARCHS)
    if (arch_name(a) == name) return a;
  return std::nullopt;
}

const MnemonicList& instructions(Category category, Arch arch) { return grid()[index_of(category)][index_of(arch)]; }

const MnemonicList& instructions(std::string_view category, std::string_view arch) {
  auto c = category_from_name(category);
  if (!c) throw std::out_of_range("unknown instruction category: " + std::string(category));
  auto a = arch_from_name(arch);
  if (!a) throw std::out_of_range("unknown architecture: " + std::string(arch));
  return instructions(*c, *a);
}

bool contains(Category category, Arch arch, std::string_view mnemonic) {
  for (const auto& m : instructions(category, arch))
    if (m == mnemonic) return true;
  return false;
}

const InstructionTable& INSTRUCTIONS() {
  static const InstructionTable table = [] {
    InstructionTable t;
    for (Category c : ALL_CATEGORIES) {
      ArchLists lists;
      for (Arch a : ALL_ARCHS) lists.emplace_back(std::string(arch_name(a)), instructions(c, a));
      t.emplace_back(std::string(category_name(c)), std::move(lists));
    }
    return t;
  }();
  return table;
}

}  // namespace pellam::orbeck
