/*
 * Turns numeric ELF codes into their symbolic names through constant tables and two lookup
 * overloads. The sixteen-slot tables are indexed directly by the code, while the sparse machine
 * and section-type lists are value and name pairs found by binary search. Both overloads fall back
 * to the decimal number, so a caller gets text for any input and has no error to handle. The
 * public functions only pair a table with its overload. The tables are compile-time constants and
 * results are fresh strings, so calls from several threads need no lock.
 */
#include "pellam/service/vorrel/support/elf_names.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>
#include <utility>

namespace pellam::support {

namespace {

// Indexed by value; an empty entry has no name.
constexpr std::array<std::string_view, 16> SYMBOL_TYPES = {
    "STT_NOTYPE",   // 0
    "STT_OBJECT",   // 1
    "STT_FUNC",     // 2
    "STT_SECTION",  // 3
    "STT_FILE",     // 4
    "STT_COMMON",   // 5
    "STT_TLS",      // 6
    "STT_NUM",      // 7
    "STT_RELC",     // 8
    "STT_SRELC",    // 9
    "STT_LOOS",     // 10
    "",             // 11
    "STT_HIOS",     // 12
    "STT_LOPROC",   // 13
    "",             // 14
    "STT_HIPROC",   // 15
};
// Position is value here, so the empty slots must stay. Dropping the one for 4 would make 9 read
// as STB_LOOS and shift every later entry down by one. Sixteen slots cover all that a four-bit
// field can hold.
constexpr std::array<std::string_view, 16> SYMBOL_BINDS = {
    "STB_LOCAL",   // 0
    "STB_GLOBAL",  // 1
    "STB_WEAK",    // 2
    "STB_NUM",     // 3
    "",            // 4
    "",            // 5
    "",            // 6
    "",            // 7
    "",            // 8
    "",            // 9
    "STB_LOOS",    // 10
    "",            // 11
    "STB_HIOS",    // 12
    "STB_LOPROC",  // 13
    "",            // 14
    "STB_HIPROC",  // 15
};

// Sorted by value, for a binary search.
constexpr std::pair<uint16_t, std::string_view> MACHINES[] = {
    {0, "EM_NONE"},
    {1, "EM_M32"},
    {2, "EM_SPARC"},
    {3, "EM_386"},
    {4, "EM_68K"},
    {5, "EM_88K"},
    {6, "EM_IAMCU"},
    {7, "EM_860"},
    {8, "EM_MIPS"},
    {9, "EM_S370"},
    {10, "EM_MIPS_RS3_LE"},
    {15, "EM_PARISC"},
    {17, "EM_VPP500"},
    {18, "EM_SPARC32PLUS"},
    {19, "EM_960"},
    {20, "EM_PPC"},
    {21, "EM_PPC64"},
    {22, "EM_S390"},
    {23, "EM_SPU"},
    {36, "EM_V800"},
    {37, "EM_FR20"},
    {38, "EM_RH32"},
    {39, "EM_RCE"},
    {40, "EM_ARM"},
    {41, "EM_ALPHA"},
    {42, "EM_SH"},
    {43, "EM_SPARCV9"},
    {44, "EM_TRICORE"},
    {45, "EM_ARC"},
    {46, "EM_H8_300"},
    {47, "EM_H8_300H"},
    {48, "EM_H8S"},
    {49, "EM_H8_500"},
    {50, "EM_IA_64"},
    {51, "EM_MIPS_X"},
    {52, "EM_COLDFIRE"},
    {53, "EM_68HC12"},
    {54, "EM_MMA"},
    {55, "EM_PCP"},
    {56, "EM_NCPU"},
    {57, "EM_NDR1"},
    {58, "EM_STARCORE"},
    {59, "EM_ME16"},
    {60, "EM_ST100"},
    {61, "EM_TINYJ"},
    {62, "EM_X86_64"},
    {63, "EM_PDSP"},
    {64, "EM_PDP10"},
    {65, "EM_PDP11"},
    {66, "EM_FX66"},
    {67, "EM_ST9PLUS"},
    {68, "EM_ST7"},
    {69, "EM_68HC16"},
    {70, "EM_68HC11"},
    {71, "EM_68HC08"},
    {72, "EM_68HC05"},
    {73, "EM_SVX"},
    {74, "EM_ST19"},
    {75, "EM_VAX"},
    {76, "EM_CRIS"},
    {77, "EM_JAVELIN"},
    {78, "EM_FIREPATH"},
    {79, "EM_ZSP"},
    {80, "EM_MMIX"},
    {81, "EM_HUANY"},
    {82, "EM_PRISM"},
    {83, "EM_AVR"},
    {84, "EM_FR30"},
    {85, "EM_D10V"},
    {86, "EM_D30V"},
    {87, "EM_V850"},
    {88, "EM_M32R"},
    {89, "EM_MN10300"},
    {90, "EM_MN10200"},
    {91, "EM_PJ"},
    {92, "EM_OPENRISC"},
    {93, "EM_ARC_COMPACT"},
    {94, "EM_XTENSA"},
    {95, "EM_VIDEOCORE"},
    {96, "EM_TMM_GPP"},
    {97, "EM_NS32K"},
    {98, "EM_TPC"},
    {99, "EM_SNP1K"},
    {100, "EM_ST200"},
    {101, "EM_IP2K"},
    {102, "EM_MAX"},
    {103, "EM_CR"},
    {104, "EM_F2MC16"},
    {105, "EM_MSP430"},
    {106, "EM_BLACKFIN"},
    {107, "EM_SE_C33"},
    {108, "EM_SEP"},
    {109, "EM_ARCA"},
    {110, "EM_UNICORE"},
    {111, "EM_EXCESS"},
    {112, "EM_DXP"},
    {113, "EM_ALTERA_NIOS2"},
    {114, "EM_CRX"},
    {115, "EM_XGATE"},
    {116, "EM_C166"},
    {117, "EM_M16C"},
    {118, "EM_DSPIC30F"},
    {119, "EM_CE"},
    {120, "EM_M32C"},
    {131, "EM_TSK3000"},
    {132, "EM_RS08"},
    {133, "EM_SHARC"},
    {134, "EM_ECOG2"},
    {135, "EM_SCORE7"},
    {136, "EM_DSP24"},
    {137, "EM_VIDEOCORE3"},
    {138, "EM_LATTICEMICO32"},
    {139, "EM_SE_C17"},
    {140, "EM_TI_C6000"},
    {141, "EM_TI_C2000"},
    {142, "EM_TI_C5500"},
    {143, "EM_TI_ARP32"},
    {144, "EM_TI_PRU"},
    {160, "EM_MMDSP_PLUS"},
    {161, "EM_CYPRESS_M8C"},
    {162, "EM_R32C"},
    {163, "EM_TRIMEDIA"},
    {164, "EM_QDSP6"},
    {165, "EM_8051"},
    {166, "EM_STXP7X"},
    {167, "EM_NDS32"},
    {168, "EM_ECOG1X"},
    {169, "EM_MAXQ30"},
    {170, "EM_XIMO16"},
    {171, "EM_MANIK"},
    {172, "EM_CRAYNV2"},
    {173, "EM_RX"},
    {174, "EM_METAG"},
    {175, "EM_MCST_ELBRUS"},
    {176, "EM_ECOG16"},
    {177, "EM_CR16"},
    {178, "EM_ETPU"},
    {179, "EM_SLE9X"},
    {180, "EM_L10M"},
    {181, "EM_K10M"},
    {183, "EM_AARCH64"},
    {185, "EM_AVR32"},
    {186, "EM_STM8"},
    {187, "EM_TILE64"},
    {188, "EM_TILEPRO"},
    {189, "EM_MICROBLAZE"},
    {190, "EM_CUDA"},
    {191, "EM_TILEGX"},
    {192, "EM_CLOUDSHIELD"},
    {193, "EM_COREA_1ST"},
    {194, "EM_COREA_2ND"},
    {195, "EM_ARC_COMPACT2"},
    {196, "EM_OPEN8"},
    {197, "EM_RL78"},
    {198, "EM_VIDEOCORE5"},
    {199, "EM_78KOR"},
    {200, "EM_56800EX"},
    {201, "EM_BA1"},
    {202, "EM_BA2"},
    {203, "EM_XCORE"},
    {204, "EM_MCHP_PIC"},
    {205, "EM_INTEL205"},
    {206, "EM_INTEL206"},
    {207, "EM_INTEL207"},
    {208, "EM_INTEL208"},
    {209, "EM_INTEL209"},
    {210, "EM_KM32"},
    {211, "EM_KMX32"},
    {212, "EM_KMX16"},
    {213, "EM_KMX8"},
    {214, "EM_KVARC"},
    {215, "EM_CDP"},
    {216, "EM_COGE"},
    {217, "EM_COOL"},
    {218, "EM_NORC"},
    {219, "EM_CSR_KALIMBA"},
    {220, "EM_Z80"},
    {221, "EM_VISIUM"},
    {222, "EM_FT32"},
    {223, "EM_MOXIE"},
    {224, "EM_AMDGPU"},
    {243, "EM_RISCV"},
    {247, "EM_BPF"},
    {252, "EM_CSKY"},
    {258, "EM_LOONGARCH"},
    {0x5441, "EM_FRV"},
};
// A row added out of order stops the build here; without this check the binary search could miss
// entries that are present. Pairs compare by value first and then by name, so a duplicate value is
// not caught as long as its names are in order, and the lookup would return the first of them.
static_assert(std::is_sorted(std::begin(MACHINES), std::end(MACHINES)));

// Sorted by value, for a binary search.
constexpr std::pair<uint32_t, std::string_view> SECTION_TYPES[] = {
    {0, "SHT_NULL"},
    {1, "SHT_PROGBITS"},
    {2, "SHT_SYMTAB"},
    {3, "SHT_STRTAB"},
    {4, "SHT_RELA"},
    {5, "SHT_HASH"},
    {6, "SHT_DYNAMIC"},
    {7, "SHT_NOTE"},
    {8, "SHT_NOBITS"},
    {9, "SHT_REL"},
    {10, "SHT_SHLIB"},
    {11, "SHT_DYNSYM"},
    {14, "SHT_INIT_ARRAY"},
    {15, "SHT_FINI_ARRAY"},
    {16, "SHT_PREINIT_ARRAY"},
    {17, "SHT_GROUP"},
    {18, "SHT_SYMTAB_SHNDX"},
    {0x6ffffff5, "SHT_GNU_ATTRIBUTES"},
    {0x6ffffff6, "SHT_GNU_HASH"},
    {0x6ffffffd, "SHT_GNU_verdef"},
    {0x6ffffffe, "SHT_GNU_verneed"},
    {0x6fffffff, "SHT_GNU_versym"},
    {0x70000001, "SHT_ARM_EXIDX"},
    {0x70000003, "SHT_ARM_ATTRIBUTES"},
};
// The same guard as for the machines. It matters most around the jump from the small generic
// values to the 0x6ffffff5 range, where a new row is easily put on the wrong side.
static_assert(std::is_sorted(std::begin(SECTION_TYPES), std::end(SECTION_TYPES)));

// The size test has to come first, since it keeps the index inside the array. With the symbol
// types, 2 gives "STT_FUNC", 11 finds an empty slot and gives "11", and 16 is past the end and
// gives "16".
std::string name_of(const std::array<std::string_view, 16>& names, uint8_t value) {
  if (value < names.size() && !names[value].empty()) return std::string(names[value]);
  return std::to_string(value);
}

// Value is deduced from both the table and the argument, so the two types must match exactly: a
// uint16_t for the machines, a uint32_t for the section types. A plain int argument would not
// compile.
template <class Value, size_t N>
std::string name_of(const std::pair<Value, std::string_view> (&names)[N], Value value) {
  // Finds the first row whose value is not below the one asked for, which is either the match or
  // the next larger row. Asking the machines for 182 lands on the row for 183.
  auto it = std::lower_bound(std::begin(names), std::end(names), value,
                             [](const auto& entry, Value v) { return entry.first < v; });
  // A value above the last row yields the end iterator, which must not be dereferenced, so that
  // test stands first. The equality test then rejects a neighbour: 182 landed on 183 and comes
  // back as "182".
  if (it != std::end(names) && it->first == value) return std::string(it->second);
  return std::to_string(value);
}

}  // namespace

// Expects the type already cut out of st_info. A whole st_info byte of 0x12 (global function) lies
// past the table and would read as "18".
std::string symbol_type_name(uint8_t type) { return name_of(SYMBOL_TYPES, type); }
std::string symbol_bind_name(uint8_t bind) { return name_of(SYMBOL_BINDS, bind); }

std::string machine_name(uint16_t machine) { return name_of(MACHINES, machine); }
// The fallback is decimal even for the high ranges usually written in hex: 0x70000002 has no row
// and comes back as "1879048194".
std::string section_type_name(uint32_t type) { return name_of(SECTION_TYPES, type); }

}  // namespace pellam::support
