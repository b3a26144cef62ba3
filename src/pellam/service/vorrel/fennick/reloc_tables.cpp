/*
 * Builds one ArchTable per machine and decodes the addends that REL entries leave in the patched
 * bytes. Name maps are constructed on first use and then shared as constants, while the table
 * builders copy them and add branch types and decoders. ARM and LP64 AArch64 resolve those by name
 * through invert() and register_group(); the ILP32 and TriCore builders use the type numbers
 * directly. table_for() picks the builder, and ArchTable then answers by type number, with a
 * fallback for numbers it lacks. A branch field is decoded as stored, so its PC bias is kept apart
 * and must be added by the caller.
 */
#include "pellam/service/vorrel/fennick/reloc_tables.h"

#include <initializer_list>
#include <vector>

namespace pellam::fennick {

namespace {

// ARM relocation names of the ARM ELF ABI (AAELF32), static and dynamic types.
const std::map<uint32_t, std::string>& arm_abi_names() {
  // Built by the lambda on the first call, which is thread-safe for a local static. Numbers absent
  // from the list, such as 139, have no entry here and get a generated name from
  // ArchTable::name().
  static const std::map<uint32_t, std::string> names = [] {
    std::map<uint32_t, std::string> m;
    const std::vector<std::pair<uint32_t, const char*>> list = {
        {0, "NONE"},
        {1, "PC24"},
        {2, "ABS32"},
        {3, "REL32"},
        {4, "LDR_PC_G0"},
        {5, "ABS16"},
        {6, "ABS12"},
        {7, "THM_ABS5"},
        {8, "ABS8"},
        {9, "SBREL32"},
        {10, "THM_CALL"},
        {11, "THM_PC8"},
        {12, "BREL_ADJ"},
        {13, "TLS_DESC"},
        {14, "THM_SWI8"},
        {15, "XPC25"},
        {16, "THM_XPC22"},
        {17, "TLS_DTPMOD32"},
        {18, "TLS_DTPOFF32"},
        {19, "TLS_TPOFF32"},
        {20, "COPY"},
        {21, "GLOB_DAT"},
        {22, "JUMP_SLOT"},
        {23, "RELATIVE"},
        {24, "GOTOFF32"},
        {25, "BASE_PREL"},
        {26, "GOT_BREL"},
        {27, "PLT32"},
        {28, "CALL"},
        {29, "JUMP24"},
        {30, "THM_JUMP24"},
        {31, "BASE_ABS"},
        {32, "ALU_PCREL_7_0"},
        {33, "ALU_PCREL_15_8"},
        {34, "ALU_PCREL_23_15"},
        {35, "LDR_SBREL_11_0_NC"},
        {36, "ALU_SBREL_19_12_NC"},
        {37, "ALU_SBREL_27_20_CK"},
        {38, "TARGET1"},
        {39, "SBREL31"},
        {40, "V4BX"},
        {41, "TARGET2"},
        {42, "PREL31"},
        {43, "MOVW_ABS_NC"},
        {44, "MOVT_ABS"},
        {45, "MOVW_PREL_NC"},
        {46, "MOVT_PREL"},
        {47, "THM_MOVW_ABS_NC"},
        {48, "THM_MOVT_ABS"},
        {49, "THM_MOVW_PREL_NC"},
        {50, "THM_MOVT_PREL"},
        {51, "THM_JUMP19"},
        {52, "THM_JUMP6"},
        {53, "THM_ALU_PREL_11_0"},
        {54, "THM_PC12"},
        {55, "ABS32_NOI"},
        {56, "REL32_NOI"},
        {57, "ALU_PC_G0_NC"},
        {58, "ALU_PC_G0"},
        {59, "ALU_PC_G1_NC"},
        {60, "ALU_PC_G1"},
        {61, "ALU_PC_G2"},
        {62, "LDR_PC_G1"},
        {63, "LDR_PC_G2"},
        {64, "LDRS_PC_G0"},
        {65, "LDRS_PC_G1"},
        {66, "LDRS_PC_G2"},
        {67, "LDC_PC_G0"},
        {68, "LDC_PC_G1"},
        {69, "LDC_PC_G2"},
        {70, "ALU_SB_G0_NC"},
        {71, "ALU_SB_G0"},
        {72, "ALU_SB_G1_NC"},
        {73, "ALU_SB_G1"},
        {74, "ALU_SB_G2"},
        {75, "LDR_SB_G0"},
        {76, "LDR_SB_G1"},
        {77, "LDR_SB_G2"},
        {78, "LDRS_SB_G0"},
        {79, "LDRS_SB_G1"},
        {80, "LDRS_SB_G2"},
        {81, "LDC_SB_G0"},
        {82, "LDC_SB_G1"},
        {83, "LDC_SB_G2"},
        {84, "MOVW_BREL_NC"},
        {85, "MOVT_BREL"},
        {86, "MOVW_BREL"},
        {87, "THM_MOVW_BREL_NC"},
        {88, "THM_MOVT_BREL"},
        {89, "THM_MOVW_BREL"},
        {90, "TLS_GOTDESC"},
        {91, "TLS_CALL"},
        {92, "TLS_DESCSEQ"},
        {93, "THM_TLS_CALL"},
        {94, "PLT32_ABS"},
        {95, "GOT_ABS"},
        {96, "GOT_PREL"},
        {97, "GOT_BREL12"},
        {98, "GOTOFF12"},
        {99, "GOTRELAX"},
        {100, "GNU_VTENTRY"},
        {101, "GNU_VTINHERIT"},
        {102, "THM_JUMP11"},
        {103, "THM_JUMP8"},
        {104, "TLS_GD32"},
        {105, "TLS_LDM32"},
        {106, "TLS_LDO32"},
        {107, "TLS_IE32"},
        {108, "TLS_LE32"},
        {109, "TLS_LDO12"},
        {110, "TLS_LE12"},
        {111, "TLS_IE12GP"},
        {128, "ME_TOO"},
        {129, "THM_TLS_DESCSEQ16"},
        {130, "THM_TLS_DESCSEQ32"},
        {131, "THM_GOT_BREL12"},
        {132, "THM_ALU_ABS_G0_NC"},
        {133, "THM_ALU_ABS_G1_NC"},
        {134, "THM_ALU_ABS_G2_NC"},
        {135, "THM_ALU_ABS_G3"},
        {136, "THM_BF16"},
        {137, "THM_BF12"},
        {138, "THM_BF18"},
        {160, "IRELATIVE"},
    };
    for (const auto& [n, s] : list) m[n] = std::string("R_ARM_") + s;
    // Fills the gap the list leaves at 112 to 127, so 115 becomes R_ARM_PRIVATE_3 and 127 becomes
    // R_ARM_PRIVATE_15.
    for (uint32_t i = 0; i < 16; ++i) m[112 + i] = "R_ARM_PRIVATE_" + std::to_string(i);
    return m;
  }();
  return names;
}

// AArch64 LP64 relocation names of the AArch64 ELF ABI (AAELF64).
const std::map<uint32_t, std::string>& aarch64_abi_names() {
  // Types 0 and 256 share the name R_AARCH64_NONE, so the map can't be inverted without losing one
  // of them.
  static const std::map<uint32_t, std::string> names = [] {
    std::map<uint32_t, std::string> m;
    const std::vector<std::pair<uint32_t, const char*>> list = {
        {0, "NONE"},
        {256, "NONE"},
        {257, "ABS64"},
        {258, "ABS32"},
        {259, "ABS16"},
        {260, "PREL64"},
        {261, "PREL32"},
        {262, "PREL16"},
        {263, "MOVW_UABS_G0"},
        {264, "MOVW_UABS_G0_NC"},
        {265, "MOVW_UABS_G1"},
        {266, "MOVW_UABS_G1_NC"},
        {267, "MOVW_UABS_G2"},
        {268, "MOVW_UABS_G2_NC"},
        {269, "MOVW_UABS_G3"},
        {270, "MOVW_SABS_G0"},
        {271, "MOVW_SABS_G1"},
        {272, "MOVW_SABS_G2"},
        {273, "LD_PREL_LO19"},
        {274, "ADR_PREL_LO21"},
        {275, "ADR_PREL_PG_HI21"},
        {276, "ADR_PREL_PG_HI21_NC"},
        {277, "ADD_ABS_LO12_NC"},
        {278, "LDST8_ABS_LO12_NC"},
        {279, "TSTBR14"},
        {280, "CONDBR19"},
        {282, "JUMP26"},
        {283, "CALL26"},
        {284, "LDST16_ABS_LO12_NC"},
        {285, "LDST32_ABS_LO12_NC"},
        {286, "LDST64_ABS_LO12_NC"},
        {287, "MOVW_PREL_G0"},
        {288, "MOVW_PREL_G0_NC"},
        {289, "MOVW_PREL_G1"},
        {290, "MOVW_PREL_G1_NC"},
        {291, "MOVW_PREL_G2"},
        {292, "MOVW_PREL_G2_NC"},
        {293, "MOVW_PREL_G3"},
        {299, "LDST128_ABS_LO12_NC"},
        {300, "MOVW_GOTOFF_G0"},
        {301, "MOVW_GOTOFF_G0_NC"},
        {302, "MOVW_GOTOFF_G1"},
        {303, "MOVW_GOTOFF_G1_NC"},
        {304, "MOVW_GOTOFF_G2"},
        {305, "MOVW_GOTOFF_G2_NC"},
        {306, "MOVW_GOTOFF_G3"},
        {307, "GOTREL64"},
        {308, "GOTREL32"},
        {309, "GOT_LD_PREL19"},
        {310, "LD64_GOTOFF_LO15"},
        {311, "ADR_GOT_PAGE"},
        {312, "LD64_GOT_LO12_NC"},
        {313, "LD64_GOTPAGE_LO15"},
        {512, "TLSGD_ADR_PREL21"},
        {513, "TLSGD_ADR_PAGE21"},
        {514, "TLSGD_ADD_LO12_NC"},
        {515, "TLSGD_MOVW_G1"},
        {516, "TLSGD_MOVW_G0_NC"},
        {517, "TLSLD_ADR_PREL21"},
        {518, "TLSLD_ADR_PAGE21"},
        {519, "TLSLD_ADD_LO12_NC"},
        {520, "TLSLD_MOVW_G1"},
        {521, "TLSLD_MOVW_G0_NC"},
        {522, "TLSLD_LD_PREL19"},
        {523, "TLSLD_MOVW_DTPREL_G2"},
        {524, "TLSLD_MOVW_DTPREL_G1"},
        {525, "TLSLD_MOVW_DTPREL_G1_NC"},
        {526, "TLSLD_MOVW_DTPREL_G0"},
        {527, "TLSLD_MOVW_DTPREL_G0_NC"},
        {528, "TLSLD_ADD_DTPREL_HI12"},
        {529, "TLSLD_ADD_DTPREL_LO12"},
        {530, "TLSLD_ADD_DTPREL_LO12_NC"},
        {531, "TLSLD_LDST8_DTPREL_LO12"},
        {532, "TLSLD_LDST8_DTPREL_LO12_NC"},
        {533, "TLSLD_LDST16_DTPREL_LO12"},
        {534, "TLSLD_LDST16_DTPREL_LO12_NC"},
        {535, "TLSLD_LDST32_DTPREL_LO12"},
        {536, "TLSLD_LDST32_DTPREL_LO12_NC"},
        {537, "TLSLD_LDST64_DTPREL_LO12"},
        {538, "TLSLD_LDST64_DTPREL_LO12_NC"},
        {539, "TLSIE_MOVW_GOTTPREL_G1"},
        {540, "TLSIE_MOVW_GOTTPREL_G0_NC"},
        {541, "TLSIE_ADR_GOTTPREL_PAGE21"},
        {542, "TLSIE_LD64_GOTTPREL_LO12_NC"},
        {543, "TLSIE_LD_GOTTPREL_PREL19"},
        {544, "TLSLE_MOVW_TPREL_G2"},
        {545, "TLSLE_MOVW_TPREL_G1"},
        {546, "TLSLE_MOVW_TPREL_G1_NC"},
        {547, "TLSLE_MOVW_TPREL_G0"},
        {548, "TLSLE_MOVW_TPREL_G0_NC"},
        {549, "TLSLE_ADD_TPREL_HI12"},
        {550, "TLSLE_ADD_TPREL_LO12"},
        {551, "TLSLE_ADD_TPREL_LO12_NC"},
        {552, "TLSLE_LDST8_TPREL_LO12"},
        {553, "TLSLE_LDST8_TPREL_LO12_NC"},
        {554, "TLSLE_LDST16_TPREL_LO12"},
        {555, "TLSLE_LDST16_TPREL_LO12_NC"},
        {556, "TLSLE_LDST32_TPREL_LO12"},
        {557, "TLSLE_LDST32_TPREL_LO12_NC"},
        {558, "TLSLE_LDST64_TPREL_LO12"},
        {559, "TLSLE_LDST64_TPREL_LO12_NC"},
        {1024, "COPY"},
        {1025, "GLOB_DAT"},
        {1026, "JUMP_SLOT"},
        {1027, "RELATIVE"},
        {1028, "TLS_DTPMOD64"},
        {1029, "TLS_DTPREL64"},
        {1030, "TLS_TPREL64"},
        {1031, "TLSDESC"},
        {1032, "IRELATIVE"},
    };
    for (const auto& [n, s] : list) m[n] = std::string("R_AARCH64_") + s;
    return m;
  }();
  return names;
}

// Assembles the value byte by byte, so neither host byte order nor alignment matters. The uint8_t
// cast comes first because char may be signed: a byte 0xFE would otherwise widen to 0xFFFFFFFE.
// Nothing is checked here; the bytes up to off + 3 must exist.
uint32_t le32(std::string_view data, uint64_t off) {
  return uint32_t(uint8_t(data[off])) | uint32_t(uint8_t(data[off + 1])) << 8 | uint32_t(uint8_t(data[off + 2])) << 16 |
         uint32_t(uint8_t(data[off + 3])) << 24;
}
// A 32-bit Thumb instruction is two such halfwords with the leading one at the lower address, so
// le32() would put the leading half in the low bits.
uint32_t le16(std::string_view data, uint64_t off) {
  return uint32_t(uint8_t(data[off])) | uint32_t(uint8_t(data[off + 1])) << 8;
}

// Registers each named type that the name table holds; names it lacks are skipped.
void register_group(const std::map<std::string, uint32_t>& by_name, std::initializer_list<const char*> group,
                    std::optional<int64_t> bias, Decoder decoder, std::map<uint32_t, int64_t>& branches,
                    std::map<uint32_t, Decoder>& decoders) {
  for (const char* name : group) {
    auto it = by_name.find(name);
    if (it == by_name.end()) continue;
    // Tests that a bias was passed, not that it is non-zero; a bias of 0 still has to create the
    // key that is_branch() looks for.
    if (bias) branches[it->second] = *bias;
    if (decoder) decoders[it->second] = decoder;
  }
}

// The input is walked in ascending order and later writes win, so of two numbers with one name the
// larger remains: R_AARCH64_NONE, held by 0 and 256, gives 256.
std::map<std::string, uint32_t> invert(const std::map<uint32_t, std::string>& names) {
  std::map<std::string, uint32_t> out;
  for (const auto& [n, s] : names) out[s] = n;
  return out;
}

}  // namespace

// RelocRef::is_got_entry() looks up the finished type name here, so each entry must be spelled
// exactly as the name tables build it. R_AARCH64_ADR_GOT_PAGE is not a member, as it yields the
// page of the GOT entry and not the entry.
const std::set<std::string>& got_entry_reloc_names() {
  static const std::set<std::string> names = {"R_AARCH64_LD64_GOT_LO12_NC",     "R_AARCH64_LD64_GOTPAGE_LO15",
                                              "R_AARCH64_LD64_GOTOFF_LO15",     "R_AARCH64_GOT_LD_PREL19",
                                              "R_AARCH64_P32_LD32_GOT_LO12_NC", "R_AARCH64_P32_LD32_GOTPAGE_LO14",
                                              "R_AARCH64_P32_GOT_LD_PREL19"};
  return names;
}

// aarch64_table() merges these with emplace, so where a number is already named, as 299 and 313
// are, the existing entry stays.
const std::map<uint32_t, std::string>& aarch64_missing_reloc_names() {
  static const std::map<uint32_t, std::string> names = {
      {299, "R_AARCH64_LDST128_ABS_LO12_NC"},
      {313, "R_AARCH64_LD64_GOTPAGE_LO15"},
      {560, "R_AARCH64_TLSDESC_LD_PREL19"},
      {561, "R_AARCH64_TLSDESC_ADR_PREL21"},
      {562, "R_AARCH64_TLSDESC_ADR_PAGE21"},
      {563, "R_AARCH64_TLSDESC_LD64_LO12"},
      {564, "R_AARCH64_TLSDESC_ADD_LO12"},
      {565, "R_AARCH64_TLSDESC_OFF_G1"},
      {566, "R_AARCH64_TLSDESC_OFF_G0_NC"},
      {567, "R_AARCH64_TLSDESC_LDR"},
      {568, "R_AARCH64_TLSDESC_ADD"},
      {569, "R_AARCH64_TLSDESC_CALL"},
      {570, "R_AARCH64_TLSLE_LDST128_TPREL_LO12"},
      {571, "R_AARCH64_TLSLE_LDST128_TPREL_LO12_NC"},
      {572, "R_AARCH64_TLSLD_LDST128_DTPREL_LO12"},
      {573, "R_AARCH64_TLSLD_LDST128_DTPREL_LO12_NC"},
  };
  return names;
}

// ILP32 numbers its types apart from LP64: CALL26 is 21 here and 283 there, so a number from one
// table means nothing in the other.
const std::map<uint32_t, std::string>& aarch64_p32_reloc_names() {
  static const std::map<uint32_t, std::string> names = [] {
    std::map<uint32_t, std::string> m;
    const std::vector<std::pair<uint32_t, const char*>> list = {
        {1, "ABS32"},
        {2, "ABS16"},
        {3, "PREL32"},
        {4, "PREL16"},
        {5, "MOVW_UABS_G0"},
        {6, "MOVW_UABS_G0_NC"},
        {7, "MOVW_UABS_G1"},
        {8, "MOVW_SABS_G0"},
        {9, "LD_PREL_LO19"},
        {10, "ADR_PREL_LO21"},
        {11, "ADR_PREL_PG_HI21"},
        {12, "ADD_ABS_LO12_NC"},
        {13, "LDST8_ABS_LO12_NC"},
        {14, "LDST16_ABS_LO12_NC"},
        {15, "LDST32_ABS_LO12_NC"},
        {16, "LDST64_ABS_LO12_NC"},
        {17, "LDST128_ABS_LO12_NC"},
        {18, "TSTBR14"},
        {19, "CONDBR19"},
        {20, "JUMP26"},
        {21, "CALL26"},
        {22, "MOVW_PREL_G0"},
        {23, "MOVW_PREL_G0_NC"},
        {24, "MOVW_PREL_G1"},
        {25, "GOT_LD_PREL19"},
        {26, "ADR_GOT_PAGE"},
        {27, "LD32_GOT_LO12_NC"},
        {28, "LD32_GOTPAGE_LO14"},
        {80, "TLSGD_ADR_PREL21"},
        {81, "TLSGD_ADR_PAGE21"},
        {82, "TLSGD_ADD_LO12_NC"},
        {83, "TLSLD_ADR_PREL21"},
        {84, "TLSLD_ADR_PAGE21"},
        {85, "TLSLD_ADD_LO12_NC"},
        {87, "TLSLD_MOVW_DTPREL_G1"},
        {88, "TLSLD_MOVW_DTPREL_G0"},
        {89, "TLSLD_MOVW_DTPREL_G0_NC"},
        {90, "TLSLD_ADD_DTPREL_HI12"},
        {91, "TLSLD_ADD_DTPREL_LO12"},
        {92, "TLSLD_ADD_DTPREL_LO12_NC"},
        {103, "TLSIE_ADR_GOTTPREL_PAGE21"},
        {104, "TLSIE_LD32_GOTTPREL_LO12_NC"},
        {105, "TLSIE_LD_GOTTPREL_PREL19"},
        {106, "TLSLE_MOVW_TPREL_G1"},
        {107, "TLSLE_MOVW_TPREL_G0"},
        {108, "TLSLE_MOVW_TPREL_G0_NC"},
        {109, "TLSLE_ADD_TPREL_HI12"},
        {110, "TLSLE_ADD_TPREL_LO12"},
        {111, "TLSLE_ADD_TPREL_LO12_NC"},
        {112, "TLSLE_LDST8_TPREL_LO12"},
        {113, "TLSLE_LDST8_TPREL_LO12_NC"},
        {114, "TLSLE_LDST16_TPREL_LO12"},
        {115, "TLSLE_LDST16_TPREL_LO12_NC"},
        {116, "TLSLE_LDST32_TPREL_LO12"},
        {117, "TLSLE_LDST32_TPREL_LO12_NC"},
        {118, "TLSLE_LDST64_TPREL_LO12"},
        {119, "TLSLE_LDST64_TPREL_LO12_NC"},
        {122, "TLSDESC_LD_PREL19"},
        {123, "TLSDESC_ADR_PREL21"},
        {124, "TLSDESC_ADR_PAGE21"},
        {125, "TLSDESC_LD32_LO12_NC"},
        {126, "TLSDESC_ADD_LO12_NC"},
        {127, "TLSDESC_CALL"},
        {180, "COPY"},
        {181, "GLOB_DAT"},
        {182, "JUMP_SLOT"},
        {183, "RELATIVE"},
        {184, "TLS_DTPMOD"},
        {185, "TLS_DTPREL"},
        {186, "TLS_TPREL"},
        {187, "TLSDESC"},
        {188, "IRELATIVE"},
    };
    for (const auto& [n, s] : list) m[n] = std::string("R_AARCH64_P32_") + s;
    return m;
  }();
  return names;
}

const std::map<uint32_t, std::string>& tricore_reloc_names() {
  static const std::map<uint32_t, std::string> names = [] {
    // A name's position is its type number, so 31 is R_TRICORE_BRCC. Inserting or removing a name
    // shifts the number of each one after it.
    const char* list[] = {"NONE",    "32REL",  "32ABS",   "24REL",   "24ABS", "16SM", "HIADJ", "LO",    "LO2",
                          "18ABS",   "10SM",   "15REL",   "HI",      "16LI",  "10A8", "16A8",  "10A9",  "16A9",
                          "10OFF",   "16OFF",  "8ABS",    "16ABS",   "16BIT", "3POS", "5POS",  "PCPHI", "PCPLO",
                          "PCPPAGE", "PCPOFF", "PCPTEXT", "5POS2",   "BRCC",  "BRCZ", "BRNN",  "RRN",   "4CONST",
                          "4REL",    "4REL2",  "5REL",    "16SM2",   "5POS3", "4OFF", "4OFF2", "4OFF4", "42OFF",
                          "42OFF2",  "42OFF4", "2OFF",    "8CONST2", "4POS"};
    std::map<uint32_t, std::string> m;
    for (uint32_t i = 0; i < sizeof(list) / sizeof(list[0]); ++i) m[i] = std::string("R_TRICORE_") + list[i];
    return m;
  }();
  return names;
}

ArchTable::ArchTable(std::map<uint32_t, std::string> names, std::string prefix, std::map<uint32_t, int64_t> branches,
                     std::map<uint32_t, Decoder> decoders)
    : names_(std::move(names)),
      prefix_(std::move(prefix)),
      branches_(std::move(branches)),
      decoders_(std::move(decoders)) {}

// In the ARM table, type 2 gives the listed R_ARM_ABS32 and the unlisted 139 gives R_ARM_139.
std::string ArchTable::name(uint32_t rtype) const {
  auto it = names_.find(rtype);
  return it != names_.end() ? it->second : prefix_ + std::to_string(rtype);
}

// Goes by the presence of the key; AArch64 and TriCore branches carry a bias of 0 and must count
// too.
bool ArchTable::is_branch(uint32_t rtype) const { return branches_.count(rtype) != 0; }

// A 0 can mean a branch without bias or no branch at all; is_branch() tells the two apart.
int64_t ArchTable::pc_bias(uint32_t rtype) const {
  auto it = branches_.find(rtype);
  return it != branches_.end() ? it->second : 0;
}

std::pair<int64_t, bool> ArchTable::decode(uint32_t rtype, std::optional<std::string_view> data, uint64_t off) const {
  auto it = decoders_.find(rtype);
  // The order matters: data has to be present before it is dereferenced, and size() < 4 has to be
  // ruled out before size() - 4, which is unsigned and would wrap. This form also avoids an
  // overflow in off + 4. With 10 bytes, offset 6 is read and 7 gives (0, false).
  if (it == decoders_.end() || !data || data->size() < 4 || off > data->size() - 4) return {0, false};
  return {it->second(*data, off), true};
}

// Subtracts the weight of the sign bit. For 0xFFFC with 16 bits that bit is 0x8000, and 0x7FFC -
// 0x8000 gives -4; 0x1234 has it clear and stays 4660. Bits above the field are masked off and so
// ignored.
int64_t sign_extend(uint64_t value, int bits) {
  // At 64 the value fills the type already, and the subtraction below could overflow; beyond 64
  // the shift would be undefined.
  if (bits >= 64) return static_cast<int64_t>(value);
  const uint64_t sign = uint64_t{1} << (bits - 1);
  return int64_t(value & (sign - 1)) - int64_t(value & sign);
}

// The cast to int32_t carries the sign on to 64 bits, so a stored 0xFFFFFFFC is the addend -4.
int64_t arm_abs32(std::string_view data, uint64_t off) { return int32_t(le32(data, off)); }

// The low 24 bits count words, so they are shifted left by 2 to form a 26-bit byte offset. For
// 0xEBFFFFFE, imm is 0x3FFFFF8 and the result is -8, which the bias of 8 brings back to 0.
int64_t arm_a32_branch(std::string_view data, uint64_t off) {
  const uint32_t insn = le32(data, off);
  uint64_t imm = uint64_t(insn & 0xFFFFFF) << 2;
  // blx <label>: the H bit (24) carries bit 1 of the offset.
  if ((insn & 0xFE000000u) == 0xFA000000u) imm |= uint64_t((insn >> 24) & 1) << 1;
  return sign_extend(imm, 26);
}

// Joins the pieces of a Thumb branch into a 25-bit byte offset whose lowest bit is 0. For the
// halfwords 0xF7FF 0xFFFE, s, i1 and i2 are 1, imm10 is 0x3FF and imm11 is 0x7FE, so imm is
// 0x1FFFFFC and the result is -4.
int64_t arm_t32_branch(std::string_view data, uint64_t off) {
  const uint32_t hw1 = le16(data, off), hw2 = le16(data, off + 2);
  const uint32_t s = (hw1 >> 10) & 1, imm10 = hw1 & 0x3FF;
  const uint32_t j1 = (hw2 >> 13) & 1, j2 = (hw2 >> 11) & 1, imm11 = hw2 & 0x7FF;
  // The offset bit is 1 when the stored j bit equals the sign. A small positive offset has s = 0
  // and both j bits 1, which yields i1 = i2 = 0.
  const uint32_t i1 = 1 - (j1 ^ s), i2 = 1 - (j2 ^ s);
  const uint64_t imm =
      uint64_t(s) << 24 | uint64_t(i1) << 23 | uint64_t(i2) << 22 | uint64_t(imm10) << 12 | uint64_t(imm11) << 1;
  return sign_extend(imm, 25);
}

// Collects the 16-bit immediate from four places, imm4:i:imm3:imm8. For 0xF241 0x2334 these are 1,
// 0, 2 and 0x34, giving 0x1234. movt is treated like movw: its halfword is returned unshifted, as
// a signed 16-bit addend.
int64_t arm_t32_movw_movt(std::string_view data, uint64_t off) {
  const uint32_t hw1 = le16(data, off), hw2 = le16(data, off + 2);
  const uint32_t imm4 = hw1 & 0xF, i = (hw1 >> 10) & 1, imm3 = (hw2 >> 12) & 7, imm8 = hw2 & 0xFF;
  return sign_extend(imm4 << 12 | i << 11 | imm3 << 8 | imm8, 16);
}

// Bits 16 to 19 hold the top four bits of the immediate and move down to 12 to 15; 0xE3013234
// gives 0x1000 | 0x234 = 0x1234.
int64_t arm_a32_movw_movt(std::string_view data, uint64_t off) {
  const uint32_t insn = le32(data, off);
  return sign_extend(((insn >> 4) & 0xF000) | (insn & 0xFFF), 16);
}

// Groups are registered by name so that the type numbers need not be repeated here. names may be
// moved from only after invert() has read it.
ArchTable arm_table() {
  std::map<uint32_t, std::string> names = arm_abi_names();
  const auto by_name = invert(names);
  std::map<uint32_t, int64_t> branches;
  std::map<uint32_t, Decoder> decoders;
  // In A32 state the PC reads 8 bytes past the instruction, so a REL branch straight to its symbol
  // holds -8; in Thumb state, below, it is 4 bytes.
  register_group(by_name, {"R_ARM_PC24", "R_ARM_CALL", "R_ARM_JUMP24", "R_ARM_PLT32"}, 8, arm_a32_branch, branches,
                 decoders);
  register_group(by_name, {"R_ARM_THM_CALL", "R_ARM_THM_JUMP24"}, 4, arm_t32_branch, branches, decoders);
  // These count as branches but have no decoder, so decode() returns (0, false) and a REL target
  // stays unknown.
  register_group(by_name, {"R_ARM_THM_JUMP19", "R_ARM_THM_JUMP11", "R_ARM_THM_JUMP8", "R_ARM_THM_JUMP6"}, 4, nullptr,
                 branches, decoders);
  register_group(by_name,
                 {"R_ARM_THM_MOVW_ABS_NC", "R_ARM_THM_MOVT_ABS", "R_ARM_THM_MOVW_PREL_NC", "R_ARM_THM_MOVT_PREL"},
                 std::nullopt, arm_t32_movw_movt, branches, decoders);
  register_group(by_name, {"R_ARM_MOVW_ABS_NC", "R_ARM_MOVT_ABS", "R_ARM_MOVW_PREL_NC", "R_ARM_MOVT_PREL"},
                 std::nullopt, arm_a32_movw_movt, branches, decoders);
  register_group(by_name, {"R_ARM_ABS32"}, std::nullopt, arm_abs32, branches, decoders);
  return ArchTable(std::move(names), "R_ARM_", std::move(branches), std::move(decoders));
}

ArchTable aarch64_table() {
  std::map<uint32_t, std::string> names = aarch64_abi_names();
  for (const auto& [n, s] : aarch64_missing_reloc_names()) names.emplace(n, s);  // never replaces
  const auto by_name = invert(names);
  std::map<uint32_t, int64_t> branches;
  std::map<uint32_t, Decoder> decoders;
  // The bias is 0 because AArch64 displacements count from the branch instruction's own address.
  register_group(by_name, {"R_AARCH64_CALL26", "R_AARCH64_JUMP26", "R_AARCH64_CONDBR19", "R_AARCH64_TSTBR14"}, 0,
                 nullptr, branches, decoders);
  // With no decoders, decode() gives (0, false) for each type; addends are known only from RELA
  // entries.
  return ArchTable(std::move(names), "R_AARCH64_", std::move(branches), {});
}

// Fallback names take the plain R_AARCH64_ prefix, so the unlisted type 29 becomes R_AARCH64_29.
ArchTable aarch64_p32_table() {
  std::map<uint32_t, int64_t> branches;
  for (uint32_t n : {18u, 19u, 20u, 21u}) branches[n] = 0;
  return ArchTable(aarch64_p32_reloc_names(), "R_AARCH64_", std::move(branches), {});
}

ArchTable tricore_table() {
  std::map<uint32_t, int64_t> branches;
  // Positions in tricore_reloc_names(), for example 11 for 15REL and 32 for BRCZ; they have to
  // follow any change of order there.
  for (uint32_t n : {1u, 3u, 4u, 11u, 31u, 32u, 33u, 36u, 37u, 38u}) branches[n] = 0;
  return ArchTable(tricore_reloc_names(), "R_TRICORE_", std::move(branches), {});
}

// Each call fills new maps, so callers with many relocations should fetch the table once, as
// RelocationIndex::build() does.
ArchTable table_for(const std::string& machine, int elfclass) {
  // Has to come before the plain EM_AARCH64 test, which would otherwise take ILP32 files too. For
  // other machines elfclass has no effect.
  if (machine == "EM_AARCH64" && elfclass == 32) return aarch64_p32_table();
  if (machine == "EM_ARM") return arm_table();
  if (machine == "EM_AARCH64") return aarch64_table();
  if (machine == "EM_TRICORE") return tricore_table();
  // An unknown machine has no branches and no decoders, and its type 5 is named R_5.
  return ArchTable({}, "R_", {}, {});
}

}  // namespace pellam::fennick
