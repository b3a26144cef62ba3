#pragma once
// The architecture an Arm image was built for, as its build attributes say (Tag_CPU_arch of
// the "aeabi" part of .ARM.attributes, which the compiler writes and the linker merges): the
// one fact that tells an Armv6-M image (no 32-bit branches but bl) from an Armv7-M or
// Armv8-M one, where the ELF header says only EM_ARM.
//
//   if (auto a = support::arm_cpu_arch(elf)) ... *a == ArmCpuArch::v6M
#include <cstdint>
#include <optional>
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

// Armv6-M (v6-M or v6S-M).
inline bool is_armv6m(std::optional<ArmCpuArch> a) { return a == ArmCpuArch::v6M || a == ArmCpuArch::v6SM; }

// The architecture's name as GCC's -march spells it ("armv6-m", "armv7e-m", "armv8-m.main",
// ...); empty for one that is no M profile.
std::string_view m_profile_name(ArmCpuArch a);

}  // namespace pellam::support
