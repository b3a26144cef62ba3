#pragma once
// Mnemonic tables of control-flow instructions, by category and by architecture.
// Data only: built once when the library loads and never changed afterwards, so any
// number of threads may read them without a lock.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellam::orbeck {

// Category names; each holds its own name as its text (the outer keys of INSTRUCTIONS).
inline constexpr std::string_view UNCONDITIONAL_BRANCHING_INSTRUCTIONS = "UNCONDITIONAL_BRANCHING_INSTRUCTIONS";
inline constexpr std::string_view CONDITIONAL_BRANCHING_INSTRUCTIONS = "CONDITIONAL_BRANCHING_INSTRUCTIONS";
inline constexpr std::string_view BRANCH_WITH_LINK_INSTRUCTIONS = "BRANCH_WITH_LINK_INSTRUCTIONS";
inline constexpr std::string_view RETURN_INSTRUCTIONS = "RETURN_INSTRUCTIONS";
inline constexpr std::string_view CONDITIONS = "CONDITIONS";

// Architecture keys; equal to the text values of the core's Architecture members.
inline constexpr std::string_view ARM = "arm";
inline constexpr std::string_view AARCH64 = "aarch64";
inline constexpr std::string_view CORTEXM = "armcortexm";
inline constexpr std::string_view X86 = "x86";
inline constexpr std::string_view TRICORE = "tricore";

// Typed forms of the keys, in table order.
enum class Category { UnconditionalBranching, ConditionalBranching, BranchWithLink, Return, Conditions };
enum class Arch { Arm, Aarch64, CortexM, X86, Tricore };

inline constexpr std::array<Category, 5> ALL_CATEGORIES = {Category::UnconditionalBranching,
                                                           Category::ConditionalBranching, Category::BranchWithLink,
                                                           Category::Return, Category::Conditions};
inline constexpr std::array<Arch, 5> ALL_ARCHS = {Arch::Arm, Arch::Aarch64, Arch::CortexM, Arch::X86, Arch::Tricore};

std::string_view category_name(Category category);
std::string_view arch_name(Arch arch);
// From the texts above (exact, case-sensitive); nullopt for any other text.
std::optional<Category> category_from_name(std::string_view name);
std::optional<Arch> arch_from_name(std::string_view name);

using MnemonicList = std::vector<std::string>;

// The stored list of one category and architecture (empty when the table names none).
const MnemonicList& instructions(Category category, Arch arch);
// The same by key texts; throws std::out_of_range naming the key for an unknown text.
const MnemonicList& instructions(std::string_view category, std::string_view arch);
// Whether mnemonic is in the list: exact, case-sensitive text equality.
bool contains(Category category, Arch arch, std::string_view mnemonic);

// The whole table in insertion order: category text -> (architecture text -> list).
using ArchLists = std::vector<std::pair<std::string, MnemonicList>>;
using InstructionTable = std::vector<std::pair<std::string, ArchLists>>;
const InstructionTable& INSTRUCTIONS();

}  // namespace pellam::orbeck
