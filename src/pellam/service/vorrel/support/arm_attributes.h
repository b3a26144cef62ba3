#pragma once
// The architecture an Arm image was built for, as its build attributes say (Tag_CPU_arch of
// the "aeabi" part of .ARM.attributes, which the compiler writes and the linker merges): the
// one fact that tells an Armv6-M image (no 32-bit branches but bl) from an Armv7-M or
// Armv8-M one, where the ELF header says only EM_ARM.
//
//   if (auto a = support::arm_cpu_arch(elf)) ... *a == ArmCpuArch::v6M
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellam::support {

class ElfReader;

// Tag_CPU_arch's values for the M profile and its neighbours (the others keep their number).
enum class ArmCpuArch : uint8_t {
  v7 = 10,
  v6M = 11,
  v6SM = 12,
  v7EM = 13,
  v8MBase = 16,
  v8MMain = 17,
  v81MMain = 21,
};

// Tag_CPU_arch of the file, read from the bytes of .ARM.attributes; none when the file has no
// such section, or it names no architecture, or it cannot be read.
std::optional<ArmCpuArch> arm_cpu_arch(std::string_view attributes);
std::optional<ArmCpuArch> arm_cpu_arch(const ElfReader& elf);

// The architecture as far as .ARM.attributes can be read. A section cut short (its header
// claims more bytes than the file holds, a part or subsection more than the section) still
// says what its bytes say: Tag_CPU_arch where it is there, else the architecture that
// Tag_CPU_name names. `problem` says why the section could not be read whole (empty: it
// could, or there is none).
struct ArmAttributes {
  std::optional<ArmCpuArch> arch;
  std::string problem;
};
ArmAttributes read_arm_attributes(const ElfReader& elf);
ArmAttributes read_arm_attributes(std::string_view attributes);

// Armv6-M (v6-M or v6S-M).
inline bool is_armv6m(std::optional<ArmCpuArch> a) { return a == ArmCpuArch::v6M || a == ArmCpuArch::v6SM; }

// Thumb without table branches and IT blocks: Thumb-1 alone (Armv6-M and the cores before
// Thumb-2) or Armv8-M Baseline. Compilers write far jumps with bl, switches through ldr and
// mov pc, add pc or libgcc's case helpers, and computed gotos through mov pc there.
bool lacks_table_branch(std::optional<ArmCpuArch> a);

// Whether the architecture may have the Security Extension, whose secure gateways (sg) are
// ways in from the other security state: Armv8-M and later; an unknown one may.
bool may_have_security_extension(std::optional<ArmCpuArch> a);

// The architecture's name as GCC's -march spells it ("armv6-m", "armv7e-m", "armv8-m.main",
// ...); empty for one that is no M profile.
std::string_view m_profile_name(ArmCpuArch a);

}  // namespace pellam::support
