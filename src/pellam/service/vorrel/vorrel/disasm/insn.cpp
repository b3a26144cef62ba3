#include "pellam/service/vorrel/vorrel/disasm/insn.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <array>
#include <mutex>

namespace pellam::vorrel {

bool Insn::in_group(uint8_t group) const { return std::find(groups.begin(), groups.end(), group) != groups.end(); }
bool Insn::reads_reg(uint16_t reg) const {
  return std::find(regs_read.begin(), regs_read.end(), reg) != regs_read.end();
}
bool Insn::writes_reg(uint16_t reg) const {
  return std::find(regs_write.begin(), regs_write.end(), reg) != regs_write.end();
}

bool insn_is_invalid(const Insn* insn) {
  return insn == nullptr || insn->id == 0 || insn->mnemonic == ".byte" || insn->in_group(CS_GRP_INVALID);
}

std::string_view insn_reg_name(int arch, unsigned reg) {
  if (reg == 0 || arch < 0 || arch >= CS_ARCH_MAX) return "";
  // One handle per architecture, opened once; name look-ups only read it.
  static std::array<csh, CS_ARCH_MAX> handles{};
  static std::array<std::once_flag, CS_ARCH_MAX> opened;
  std::call_once(opened[arch], [arch] {
    csh h = 0;
    cs_mode mode = arch == CS_ARCH_X86 ? CS_MODE_64 : CS_MODE_LITTLE_ENDIAN;
    if (cs_open(static_cast<cs_arch>(arch), mode, &h) == CS_ERR_OK) handles[arch] = h;
  });
  csh h = handles[arch];
  if (!h) return "";
  const char* name = cs_reg_name(h, reg);
  return name ? std::string_view(name) : std::string_view();
}

}  // namespace pellam::vorrel
