#pragma once
// Classification of one instruction line of a block listing ("mnemonic operands", as the
// blocks file writes it) into the kind of control transfer it makes, from the text alone.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pellam::tolvary {

enum class InstructionType {
  OTHER = 1,
  RETURN = 2,
  CALL = 3,
  CALL_REGISTER = 4,
  BRANCH = 5,
  BRANCH_REGISTER = 6,
  CALL_CONDITIONAL = 7,
  CALL_REGISTER_CONDITIONAL = 8,
};

// The member's name ("OTHER", "CALL_REGISTER", ...).
std::string_view to_string(InstructionType type);

bool is_call(InstructionType type);  // any of the four call kinds

using MnemonicList = std::vector<std::string>;

// Base of the per-architecture handlers; holds their mnemonic lists. A handler is immutable
// after construction, so one handler may classify from any number of threads.
class InstructionHandler {
 public:
  InstructionHandler() = default;
  virtual ~InstructionHandler() = default;

  // The kind of one instruction line; never fails.
  virtual InstructionType get_instruction_type(std::string_view instruction) const;
  // The text that is classified (the base keeps it unchanged).
  virtual std::string _preprocess_instruction(std::string_view instruction) const;
  // parts: the preprocessed instruction split at its first blank (one or two pieces).
  virtual bool _is_return_instruction(std::string_view mnemonic, const std::vector<std::string_view>& parts) const;
  // Whether the line carries a condition suffix that makes it conditional (Cortex-M "bxeq lr").
  virtual bool has_condition(std::string_view instruction) const;

  const MnemonicList& call_instructions() const { return call_instructions_; }
  const MnemonicList& branch_instructions() const { return branch_instructions_; }
  const MnemonicList& return_instructions() const { return return_instructions_; }
  const MnemonicList& register_instructions() const { return register_instructions_; }
  // "tricore", "aarch64", "cortexm", or "" for the bare base.
  virtual std::string_view architecture() const { return ""; }

 protected:
  // The pieces of a preprocessed line: mnemonic, its suffix after the first '.', operands.
  struct Split {
    std::vector<std::string_view> parts;
    std::string_view mnemonic;
    std::string_view condition;
  };
  static Split split(std::string_view text);
  InstructionType classify_call_or_branch(const Split& s) const;

  MnemonicList call_instructions_;
  MnemonicList branch_instructions_;
  MnemonicList return_instructions_;
  MnemonicList register_instructions_;
};

class TricoreInstructionHandler : public InstructionHandler {
 public:
  TricoreInstructionHandler();
  std::string_view architecture() const override { return "tricore"; }
};

class Aarch64InstructionHandler : public InstructionHandler {
 public:
  Aarch64InstructionHandler();
  std::string_view architecture() const override { return "aarch64"; }
};

class CortexMInstructionHandler : public InstructionHandler {
 public:
  // Matches a line's mnemonic, keeping its last two characters apart so that a condition
  // suffix ("bxeq", "popne") can be split off.
  static constexpr std::string_view normalization_pattern = R"((^|\n)([^\s\.]*)([^\s\.]{2})(\b|\.))";

  CortexMInstructionHandler();
  ~CortexMInstructionHandler() override;

  InstructionType get_instruction_type(std::string_view instruction) const override;
  std::string _preprocess_instruction(std::string_view instruction) const override;
  bool _is_return_instruction(std::string_view mnemonic, const std::vector<std::string_view>& parts) const override;
  bool has_condition(std::string_view instruction) const override;
  std::string_view architecture() const override { return "cortexm"; }

  const MnemonicList& conditions() const { return conditions_; }

 private:
  struct Pattern;
  std::unique_ptr<Pattern> pattern_;
  MnemonicList conditions_;
  bool is_known_mnemonic(std::string_view m) const;
};

// "tricore", "aarch64" or "cortexm" (exact); any other text throws std::invalid_argument
// "Unsupported architecture: <text>. Supported: tricore, aarch64, cortexm".
std::unique_ptr<InstructionHandler> create_instruction_handler(const std::string& architecture);

}  // namespace pellam::tolvary
