/*
 * Tests the binary comparison from single steps up to whole runs. Instructions are decoded or
 * built by hand, a register tracker and, for relocatable input, a RefResolver work out which
 * symbol an operand reaches, and the results are stored by instruction address. Masking then
 * replaces addresses with those names, so that code which merely moved still compares equal. The
 * later tests check ratios and reasons on masked lists, and finally run Bindiff and the process
 * driver on fixture pairs, comparing the written files exactly.
 */
#include "common/test_util.h"
#include "pellam/service/vorrel/vorrel/diff/bindiff.h"

#include <capstone/capstone.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "pellam/service/vorrel/support/csv.h"
#include "pellam/service/vorrel/vorrel/analysis/analyser.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"
#include "pellam/service/vorrel/vorrel/disasm/instruction.h"
#include "pellam/service/vorrel/vorrel/run/process.h"

namespace fs = std::filesystem;
using namespace pellam::vorrel;
using pellam::fennick::RelocationIndex;
using pellam::fennick::RelocRef;
using pellam::fennick::SectionBases;

namespace {

// The one given name serves as each of the symbol's names and as name_id, which is the field the
// address table reports back.
SymbolPtr sym(const std::string& name, uint64_t addr, uint64_t size = 4, const std::string& type = "STT_OBJECT") {
  auto s = std::make_shared<ELFSymbol>(name, name, name, addr, size, "STB_GLOBAL", type, std::string("STV_DEFAULT"), "",
                                       "", false, false, false);
  s->name_id = name;
  return s;
}

// The handle is destroyed on return, while the decoded instructions go on being used by the tests.
std::vector<InsnPtr> decode(int arch, int mode, std::string_view bytes, uint64_t addr) {
  CsHandle cs(arch, mode, false);
  return cs.disasm(bytes, addr);
}
// Byte literals hold NULs: their length comes from the array.
template <size_t N>
InsnPtr a64(const char (&b)[N], uint64_t addr = 0x1000) {
  // N counts the terminating NUL of the literal, which is not part of the instruction, hence N -
  // 1.
  auto v = decode(CS_ARCH_ARM64, CS_MODE_LITTLE_ENDIAN, std::string_view(b, N - 1), addr);
  EXPECT_EQ(v.size(), 1u);
  // EXPECT does not stop the helper, so at() is what turns an empty decode into an exception
  // instead of a read past the end.
  return v.at(0);
}
template <size_t N>
InsnPtr thumb(const char (&b)[N], uint64_t addr = 0x1000) {
  auto v = decode(CS_ARCH_ARM, CS_MODE_THUMB | CS_MODE_MCLASS, std::string_view(b, N - 1), addr);
  EXPECT_EQ(v.size(), 1u);
  return v.at(0);
}

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Clears what an earlier run left behind, because some tests count the files in the directory or
// expect it to be empty. Each test needs a name of its own, or it would delete another's output.
fs::path fresh_dir(const std::string& name) {
  fs::path d = fs::path(PELLAM_BUILD_DIR) / "test_out" / "bindiff" / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

}  // namespace

// ---------------------------------------------------------------- masking

struct MaskCase {
  const char* what;
  InsnPtr insn;
  Architecture arch;
  // What the tracker would have found for this instruction; nullopt means that it found nothing
  // and masking has just the operands and the symbol maps.
  std::optional<ResolvedData> record;
  const char* expected;
};

TEST(BindiffMask, WorkedExamples) {
  // The branch in "jump to a function" sits at 0x1000 and jumps 0x100 ahead, which is exactly this
  // start address. The b.ne goes back 8 bytes to 0xff8, where no function starts, and so stays an
  // <imm>.
  FunctionMap functions{{0x1100, sym("uart_init", 0x1100, 8, "STT_FUNC")}};
  VariableMap variables = variable_map({{0x1040, sym("cfg", 0x1040)}});
  // Builds operand shapes that the decoded examples do not supply, such as ldrb with a plain
  // immediate or an operand of invalid type.
  auto handmade = [](const char* mnemonic, std::vector<InsnOperand> ops) {
    InsnBuilder i;
    i.address = 0x1000;
    i.size = 4;
    i.id = 1;
    i.arch = CS_ARCH_ARM64;
    i.mnemonic = mnemonic;
    i.operands = std::move(ops);
    return i.build();
  };
  InsnOperand w1;
  w1.type = CS_OP_REG;
  w1.reg = ARM64_REG_W1;
  InsnOperand imm_cfg;
  imm_cfg.type = CS_OP_IMM;
  // The address of cfg. An ldr with this immediate prints the name, so the ldrb row proves that
  // the mnemonic decides, not the value.
  imm_cfg.imm = 0x1040;
  InsnOperand bad;
  bad.type = CS_OP_INVALID;
  auto data_word = make_data_word(CS_ARCH_ARM, 0x1000, 4, "0x01, 0x02");

  const auto A = Architecture::AARCH64;
  const auto T = Architecture::ARM_CORTEXM;
  // Target and type stay the same in each record; the rows differ in symbol, offset and the flag
  // for a relocation.
  auto rec = [](const char* s, int64_t off, bool reloc) { return ResolvedData{s, off, 0x2000, InsnType::LOAD, reloc}; };
  // A record overrides what the operand itself says. An offset of 0 adds nothing, 4 prints as
  // "+0x4" and -8 as "+-0x8". The relocation flag changes the outcome for register jumps: "br
  // handler" without it, but "bx r3" with it. An empty symbol on a relocated instruction falls
  // back to <imm>.
  std::vector<MaskCase> cases = {
      {"no operands", a64("\x1f\x20\x03\xd5"), A, std::nullopt, "nop"},
      {"immediate", a64("\x1f\x14\x00\xf1"), A, std::nullopt, "cmp x0 <imm>"},
      {"jump to a function", a64("\x40\x00\x00\x14"), A, std::nullopt, "b uart_init"},
      {"jump elsewhere", a64("\xc1\xff\xff\x54", 0x1000), A, std::nullopt, "b.ne <imm>"},
      {"ldr literal names a variable", a64("\x01\x02\x00\x18"), A, std::nullopt, "ldr w1 cfg"},
      {"ldrb never names a variable", handmade("ldrb", {w1, imm_cfg}), A, std::nullopt, "ldrb w1 <imm>"},
      {"memory without index", a64("\xe0\x0b\x40\xf9"), A, std::nullopt, "ldr x0 <mem: sp, <ind>, <dis>>"},
      {"memory with index", a64("\x43\x68\x61\xf8"), A, std::nullopt, "ldr x3 <mem: x2, x1, <dis>>"},
      {"named memory", a64("\x43\x68\x61\xf8"), A, rec("tick_count", 0, false), "ldr x3 <mem: tick_count>"},
      {"named memory with offset", a64("\x43\x68\x61\xf8"), A, rec("lut", 4, false), "ldr x3 <mem: lut+0x4>"},
      {"negative offset", a64("\x43\x68\x61\xf8"), A, rec("lut", -8, false), "ldr x3 <mem: lut+-0x8>"},
      {"offset 255", a64("\x43\x68\x61\xf8"), A, rec("lut", 255, false), "ldr x3 <mem: lut+0xff>"},
      {"register jump named", a64("\x00\x02\x1f\xd6"), A, rec("handler", 0, false), "br handler"},
      {"register move keeps registers", a64("\xe0\x03\x03\xaa"), A, rec("handler", 0, false), "mov x0 x3"},
      {"relocated register jump keeps the register", thumb("\x18\x47"), T, rec("handler", 0, true), "bx r3"},
      {"relocated call", thumb("\x00\xf0\x00\xf8"), T, rec("memcpy", 0, true), "bl memcpy"},
      {"relocated materialisation", thumb("\x40\xf2\x00\x00"), T, rec("table", 8, true), "movw r0 table+0x8"},
      {"relocation naming nothing", thumb("\x40\xf2\x00\x00"), T, rec("", 0, true), "movw r0 <imm>"},
      {"relocated load names the memory", thumb("\x08\x68"), T, rec("settings", 0, true), "ldr r0 <mem: settings>"},
      {"register allocation shows", thumb("\x40\x1a"), T, std::nullopt, "subs r0 r0 r1"},
      {"invalid operand adds two tokens", handmade("foo", {bad}), A, std::nullopt, "foo <inv> <oth>"},
      {"data word", data_word, T, rec("x", 0, false), ""},
  };
  for (const auto& c : cases) {
    // A fresh map per case, keyed by the instruction's own address, since that is how masking
    // finds the record.
    RegisterTracker::ResolvedMap resolved;
    if (c.record) resolved[c.insn->address] = *c.record;
    EXPECT_EQ(Bindiff::_mask_instruction(*c.insn, c.arch, functions, variables, resolved), c.expected) << c.what;
  }
  // With no functions at all every instruction masks to the empty text.
  EXPECT_EQ(Bindiff::_mask_instruction(*a64("\x1f\x20\x03\xd5"), A, {}, variables, {}), "");
}

TEST(BindiffMask, RelocatedJumpNamesOnlyItsLastImmediate) {
  // jeq d15, #0, #0 on TriCore: a jump with two immediates.
  InsnBuilder i;
  i.address = 0x40;
  i.size = 4;
  i.id = 1;
  i.arch = CS_ARCH_TRICORE;
  i.mnemonic = "jeq";
  InsnOperand d15;
  d15.type = CS_OP_REG;
  d15.reg = TRICORE_REG_D15;
  InsnOperand zero;
  zero.type = CS_OP_IMM;
  i.operands = {d15, zero, zero};
  i.groups = {CS_GRP_JUMP};
  // This function keeps the map from being empty, because with no functions the masked text would
  // be empty too.
  FunctionMap functions{{0x40, sym("f", 0x40, 8, "STT_FUNC")}};
  // The last immediate of a jump is its target, so the relocation's name belongs there; the other
  // one is a compared value and remains <imm>.
  RegisterTracker::ResolvedMap resolved{{0x40, ResolvedData{"exit_path", 0, 0x80, InsnType::CALL, true}}};
  EXPECT_EQ(Bindiff::_mask_instruction(*i.build(), Architecture::TRICORE, functions, {}, resolved),
            "jeq d15 <imm> exit_path");
  i.groups.clear();
  i.mnemonic = "mov";  // the same record on a non-jump names every immediate
  EXPECT_EQ(Bindiff::_mask_instruction(*i.build(), Architecture::TRICORE, functions, {}, resolved),
            "mov d15 exit_path exit_path");
}

// ---------------------------------------------------------------- address table

TEST(BindiffAddressTable, NestedOverlappingAndEmptyRanges) {
  // S lies inside T, so 0x114 reports the outer T+0x14. A covers 0x200 to 0x21f and B starts at
  // 0x210: the shared address 0x218 goes to A, and 0x225, past the end of A, becomes B+0x15. Z has
  // no size and matches at 0x300 alone.
  VariableMap vars = variable_map({{0x100, sym("T", 0x100, 0x40)},
                                   {0x110, sym("S", 0x110, 8)},
                                   {0x200, sym("A", 0x200, 0x20)},
                                   {0x210, sym("B", 0x210, 0x20)},
                                   {0x300, sym("Z", 0x300, 0)},
                                   {0x400, sym("V", 0x400, 4)}});
  // Functions match at their start address and nowhere else, which is why 0x504 finds nothing
  // although F is 8 bytes long.
  FunctionMap funcs{{0x500, sym("F", 0x500, 8, "STT_FUNC")}, {0x400, sym("G", 0x400, 8, "STT_FUNC")}};
  AddressTable t(funcs, vars);
  struct C {
    uint64_t a;
    // A null name marks an address that must not resolve.
    const char* name;
    int64_t off;
  };
  for (auto c : std::vector<C>{{0xff, nullptr, 0},
                               {0x100, "T", 0},
                               {0x114, "T", 0x14},
                               {0x13f, "T", 0x3f},
                               {0x140, nullptr, 0},
                               {0x218, "A", 0x18},
                               {0x225, "B", 0x15},
                               {0x300, "Z", 0},
                               {0x301, nullptr, 0},
                               {0x400, "V", 0},  // a variable wins over a function at its start
                               {0x500, "F", 0},
                               {0x504, nullptr, 0}}) {
    auto hit = t.lookup(c.a);
    if (!c.name) {
      EXPECT_FALSE(hit) << std::hex << c.a;
      continue;
    }
    ASSERT_TRUE(hit) << std::hex << c.a;
    EXPECT_EQ(hit->name_id, c.name) << std::hex << c.a;
    EXPECT_EQ(hit->offset, c.off) << std::hex << c.a;
  }
  // Tracked values are signed, and a negative one must count as no address rather than wrap round
  // to a huge one.
  EXPECT_FALSE(t.lookup_value(-4));
}

// ---------------------------------------------------------------- register tracker

TEST(BindiffRegisterTracker, AliasesStackSlotsAndRecords) {
  VariableMap vars = variable_map({{0x2000, sym("obj", 0x2000, 0x10)}});
  // Without the last constructor argument, w3 and x3 are separate names.
  RegisterTracker plain({}, vars);
  plain.track("w3", 0x2000);
  EXPECT_FALSE(plain.is_tracking("x3"));

  // With aliasing on, a w register shares the entry of its x register. Names that are no numbered
  // register, such as wzr or w123, come back unchanged.
  RegisterTracker rt({}, vars, nullptr, true);
  EXPECT_EQ(rt.canonical("wzr"), "wzr");
  EXPECT_EQ(rt.canonical("w123"), "w123");
  EXPECT_EQ(rt.canonical("w30"), "x30");
  rt.track("w3", 0x2000);
  EXPECT_EQ(rt.get_value("x3"), TrackedValue{0x2000});
  rt.stop_tracking("x3");
  EXPECT_FALSE(rt.is_tracking("w3"));

  // A store from an untracked register leaves the slot's value.
  rt.track("x1", 0x2004);
  rt.track_stack_store("x1", 8);
  rt.track_stack_store("x9", 8);
  // The slot at sp+8 still holds 0x2004 from x1, and a load from it returns that value.
  EXPECT_EQ(rt.resolve(0x10, "sp", InsnType::LOAD, 8), 0x2004u);
  EXPECT_TRUE(rt.resolved_data.empty());  // stack accesses are not recorded
  EXPECT_FALSE(rt.resolve(0x14, "sp", InsnType::LOAD, 16));

  // An untracked index fails even with a tracked base; an empty index is no index.
  rt.track("x5", 4);
  EXPECT_FALSE(rt.resolve(0x18, "x1", InsnType::LOAD, 0, "x6"));
  // 0x2004 from x1 plus 4 from x5 gives 0x2008, which is obj+8. This is also what gets recorded
  // for address 0x18.
  EXPECT_EQ(rt.resolve(0x18, "x1", InsnType::LOAD, 0, "x5"), 0x2008u);
  rt.track("x1", 0x9000);  // the record stands, whatever the registers hold later
  EXPECT_EQ(rt.resolve(0x18, "x1", InsnType::LOAD, 0), 0x2008u);
  EXPECT_EQ(rt.resolved_data.at(0x18), (ResolvedData{"obj", 8, 0x2008, InsnType::LOAD, false}));
  // A different instruction address has no record yet, so the new value 0x9000 of x1 is used here.
  EXPECT_FALSE(rt.resolve(0x1c, "x1", InsnType::LOAD, 0));  // nothing at 0x9000
  EXPECT_EQ(rt.resolved_data.count(0x1c), 0u);
}

// ---------------------------------------------------------------- walk

TEST(BindiffWalk, Aarch64LinkedFollowsAdrpLoadsAndStackSlots) {
  // adrp x1, 0x10000; ldr x0, [x1, #16]; str x1, [sp, #8]; ldr x2, [sp, #8]; br x2;
  // mov x3, x1; ldr x4, [x3]
  auto insns = decode(CS_ARCH_ARM64, CS_MODE_LITTLE_ENDIAN,
                      std::string_view("\x81\x00\x00\x90\x20\x08\x40\xf9\xe1\x07\x00\xf9\xe2\x07\x40\xf9"
                                       "\x40\x00\x1f\xd6\xe3\x03\x01\xaa\x64\x00\x40\xf9",
                                       28),
                      0);
  // Instructions are 4 bytes each, so the keys looked up below are four times the position: 16 is
  // the br x2.
  ASSERT_EQ(insns.size(), 7u);
  FunctionMap funcs{{0x10000, sym("handler", 0x10000, 8, "STT_FUNC")}};
  // adrp leaves 0x10000 in x1, the start of handler. The first load adds 16 and reaches 0x10010,
  // which is 8 bytes into cfg.
  VariableMap vars = variable_map({{0x10008, sym("cfg", 0x10008, 0x10)}});
  auto r = Bindiff::_resolve_addresses(insns, funcs, vars, Architecture::AARCH64);
  ASSERT_EQ(r.count(4), 1u);
  EXPECT_EQ(r.at(4), (ResolvedData{"cfg", 8, 0x10010, InsnType::LOAD, false}));
  EXPECT_EQ(r.count(8), 0u);   // the stack store
  EXPECT_EQ(r.count(12), 0u);  // the stack load
  ASSERT_EQ(r.count(16), 1u);
  // The value came to x2 through the stack: stored from x1 at sp+8, then loaded back. The jump is
  // recorded as a CALL even though the slot accesses leave no record.
  EXPECT_EQ(r.at(16), (ResolvedData{"handler", 0, 0x10000, InsnType::CALL, false}));
  EXPECT_EQ(r.count(24), 0u);  // a move copies no tracked value
  // Closes the loop between the two steps: the map made by the walk is what masking reads to print
  // the name instead of x2.
  EXPECT_EQ(Bindiff::_mask_instruction(*insns[4], Architecture::AARCH64, funcs, vars, r), "br handler");

  // Linked Cortex-M input has no adrp: nothing is ever tracked.
  auto t = decode(CS_ARCH_ARM, CS_MODE_THUMB | CS_MODE_MCLASS, std::string_view("\x02\x4b\x18\x68\x18\x47", 6), 0);
  EXPECT_TRUE(Bindiff::_resolve_addresses(t, funcs, vars, Architecture::ARM_CORTEXM).empty());
}

// ---------------------------------------------------------------- relocations

namespace {
RelocRef ref(uint64_t field, const std::string& name, const std::string& type, const std::string& bind,
             pellam::fennick::SectionRef shndx, uint64_t value = 0, uint64_t size = 0, int64_t addend = 0,
             bool branch = false) {
  RelocRef r;
  r.field_addr = field;
  // A default that suits the 32-bit ARM cases; the AArch64 walk below overwrites it with its own
  // relocation types.
  r.rtype_name = branch ? "R_ARM_THM_CALL" : "R_ARM_ABS32";
  r.sym_name = name;
  r.sym_type = type;
  r.sym_bind = bind;
  r.sym_shndx = shndx;
  r.sym_value = value;
  r.sym_size = size;
  r.addend = addend;
  r.addend_known = true;
  r.is_branch = branch;
  return r;
}
}  // namespace

TEST(BindiffRefResolver, ExternSlotsAndNames) {
  using pellam::fennick::SectionRef;
  std::vector<RelocRef> refs = {
      ref(0x10, "memcpy", "STT_NOTYPE", "STB_GLOBAL", SectionRef(std::string("SHN_UNDEF")), 0, 0, -4, true),
      ref(0x14, "shared", "STT_OBJECT", "STB_GLOBAL", SectionRef(std::string("SHN_COMMON")), 0, 24, 8),
      ref(0x18, "memcpy", "STT_NOTYPE", "STB_GLOBAL", SectionRef(std::string("SHN_UNDEF"))),
      ref(0x1c, ".bss", "STT_SECTION", "STB_LOCAL", SectionRef(uint32_t{3}), 0, 0, 0x14),
      ref(0x20, ".bss", "STT_SECTION", "STB_LOCAL", SectionRef(uint32_t{3}), 0, 0, 0x80),
      ref(0x24, "asm_routine", "STT_NOTYPE", "STB_GLOBAL", SectionRef(uint32_t{3}), 0x90),
      ref(0x28, "abs_label", "STT_NOTYPE", "STB_LOCAL", SectionRef(std::string("SHN_ABS")), 0x10),
      ref(0x2c, "", "STT_NOTYPE", "STB_GLOBAL", SectionRef(std::string("SHN_UNDEF"))),
      ref(0x30, ".bss", "STT_SECTION", "STB_LOCAL", SectionRef(uint32_t{3}), 0, 0, 0x40),
  };
  // Section 3 starts at 0x1000, so a section symbol's target is that base plus the addend: 0x14
  // leads to 0x1014, inside state, 0x40 to the private string at 0x1040, and 0x80 to nothing.
  RelocationIndex index(refs, {{1, 0x0}, {3, 0x1000}});
  VariableMap vars = variable_map({{0x1010, sym("state", 0x1010, 0x10)}});
  vars[0x1040] = TableSymbol{sym(".L.str.1", 0x1040, 8), nullptr};
  RefResolver r({}, vars, index, 0x100001);

  // The two references to memcpy share one slot, and the undefined symbol with an empty name gets
  // none.
  ASSERT_EQ(r.extern_slots.size(), 2u);  // one slot per extern, numbered by first use
  // An extern of unknown size is given 4096 bytes, while the common symbol keeps its own 24.
  EXPECT_EQ(*r.extern_slots[0].second, (ExternSlot{"memcpy", "memcpy", 0x300000, 4096}));
  EXPECT_EQ(*r.extern_slots[1].second, (ExternSlot{"shared", "shared", 0x400000, 24}));

  auto hit = [&](size_t i) { return r.resolve_ref(refs[i]); };
  ASSERT_TRUE(hit(0));  // a branch's addend never becomes an offset
  EXPECT_EQ(hit(0)->symbol, "memcpy");
  EXPECT_EQ(hit(0)->offset, 0);
  EXPECT_EQ(hit(0)->target, 0x300000u);
  EXPECT_EQ(hit(1)->offset, 8);
  // The slot of shared starts at 0x400000, and the addend 8 is added to both the offset and the
  // target.
  EXPECT_EQ(hit(1)->target, 0x400008u);
  ASSERT_TRUE(hit(3));  // a section symbol reaching into an object: the object, flagged anchor
  EXPECT_EQ(hit(3)->symbol, "state");
  EXPECT_EQ(hit(3)->offset, 4);
  EXPECT_TRUE(hit(3)->anchor);
  EXPECT_FALSE(hit(4));  // ... reaching nothing named
  ASSERT_TRUE(hit(5));   // a global without type falls back to its own name
  EXPECT_EQ(hit(5)->symbol, "asm_routine");
  // A local label without a type gets no such fallback to its own name, and neither does an empty
  // name.
  EXPECT_FALSE(hit(6));
  EXPECT_FALSE(hit(7));
  ASSERT_TRUE(hit(8));  // a compiler-private object is unnamed
  EXPECT_TRUE(hit(8)->unnamed);
  EXPECT_EQ(hit(8)->symbol, "");
  EXPECT_FALSE(r.resolve_word(0x12));  // only a field that starts there counts
  // Slots are entered in the table like real symbols, so an address inside one leads back to the
  // extern's name.
  EXPECT_EQ(r.table->lookup(0x300010)->name_id, "memcpy");

  // The first slot lies one step of 0x100000 above the ceiling rounded up to that step: 0x2345
  // rounds to 0x100000 and gives 0x200000. The 0x100001 used above rounds to 0x200000 and gives
  // 0x300000. This keeps the made-up addresses clear of the real ones.
  for (auto [ceiling, first] :
       std::vector<std::pair<uint64_t, uint64_t>>{{0, 0x100000}, {0x100000, 0x200000}, {0x2345, 0x200000}}) {
    RefResolver rr({}, {}, index, ceiling);
    EXPECT_EQ(rr.extern_slots[0].second->addr, first) << ceiling;
  }
}

TEST(BindiffRefResolver, PoolWordNamesTheLoadOrTracksTheAnchor) {
  using pellam::fennick::SectionRef;
  // ldr r3, [pc, #8] at 0x102 reads the word at 0x10c.
  auto load = thumb("\x02\x4b", 0x102);
  VariableMap vars = variable_map({{0x2000, sym("settings", 0x2000, 8)}});
  InsnInfo ii = *ElfInstruction::parse_memory_access(*load, std::nullopt, false);
  {
    // A named object does two things at once: it labels the load itself, and it puts the object's
    // address in r3 for the accesses that follow.
    RelocationIndex index({ref(0x10c, "settings", "STT_OBJECT", "STB_GLOBAL", SectionRef(uint32_t{3}))},
                          {{1, 0}, {3, 0x2000}});
    RefResolver r({}, vars, index, 0x2010);
    RegisterTracker rt({}, r.tracker_variables, r.table, true);
    EXPECT_TRUE(Bindiff::_apply_pool_word(*load, Architecture::ARM_CORTEXM, ii, r, rt));
    EXPECT_EQ(rt.resolved_data.at(0x102), (ResolvedData{"settings", 0, 0x2000, InsnType::LOAD, true}));
    EXPECT_EQ(rt.get_value("r3"), TrackedValue{0x2000});
  }
  {
    // A section symbol with addend 4 yields 0x2004, inside settings. The load is not labelled,
    // since the section name says little; r3 is tracked so that a later access can be named.
    RelocationIndex index({ref(0x10c, ".data", "STT_SECTION", "STB_LOCAL", SectionRef(uint32_t{3}), 0, 0, 4)},
                          {{1, 0}, {3, 0x2000}});
    RefResolver r({}, vars, index, 0x2010);
    RegisterTracker rt({}, r.tracker_variables, r.table, true);
    EXPECT_TRUE(Bindiff::_apply_pool_word(*load, Architecture::ARM_CORTEXM, ii, r, rt));
    EXPECT_TRUE(rt.resolved_data.empty());
    EXPECT_EQ(rt.get_value("r3"), TrackedValue{0x2004});
  }
  {
    // With no relocation at the pool word the function returns false and leaves the load
    // unclaimed.
    RelocationIndex index({}, {{1, 0}});
    RefResolver r({}, vars, index, 0x2010);
    RegisterTracker rt({}, r.tracker_variables, r.table, true);
    EXPECT_FALSE(Bindiff::_apply_pool_word(*load, Architecture::ARM_CORTEXM, ii, r, rt));
  }
}

TEST(BindiffRefResolver, RelocatableWalkNamesMaterialisationsAndAnchors) {
  using pellam::fennick::SectionRef;
  // adrp x0, sym; add x0, x0, :lo12:sym; ldr w1, [x0, #4]; ldr x2, [x0]
  auto insns = decode(CS_ARCH_ARM64, CS_MODE_LITTLE_ENDIAN,
                      std::string_view("\x00\x00\x00\x90\x00\x00\x00\x91\x01\x04\x40\xb9\x02\x00\x40\xf9", 16), 0);
  ASSERT_EQ(insns.size(), 4u);
  FunctionMap funcs{{0x0, sym("f", 0x0, 16, "STT_FUNC")}};
  VariableMap vars = variable_map({{0x1000, sym("obj", 0x1000, 0x10)}});
  const SectionBases bases{{1, 0x0}, {3, 0x1000}};
  // Both references arrive by value, so setting their types here does not change the caller's
  // copies. The first belongs to the adrp at 0, the second to the add at 4.
  auto run = [&](RelocRef page, RelocRef lo) {
    page.rtype_name = "R_AARCH64_ADR_PREL_PG_HI21";
    lo.rtype_name = "R_AARCH64_ADD_ABS_LO12_NC";
    RefResolver r(funcs, vars, RelocationIndex({page, lo}, bases), 0x1010);
    return Bindiff::_resolve_addresses(insns, funcs, r.tracker_variables, Architecture::AARCH64, &r);
  };
  {
    auto global = ref(0, "obj", "STT_OBJECT", "STB_GLOBAL", SectionRef(uint32_t{3}));
    auto lo = global;
    lo.field_addr = 4;
    auto res = run(global, lo);
    // Materialisations carry the relocation flag, because their names come straight from it. The
    // loads after them are resolved from the tracked x0, so their flag is false.
    EXPECT_EQ(res.at(0), (ResolvedData{"obj", 0, 0x1000, InsnType::ADDRESS, true}));
    EXPECT_EQ(res.at(4), (ResolvedData{"obj", 0, 0x1000, InsnType::ADDRESS, true}));
    EXPECT_EQ(res.at(8), (ResolvedData{"obj", 4, 0x1004, InsnType::LOAD, false}));
    // The first load is not a GOT load, so x0 stays but w1 is not tracked; x0 still names obj.
    EXPECT_EQ(res.at(12), (ResolvedData{"obj", 0, 0x1000, InsnType::LOAD, false}));
  }
  {
    auto anchor = ref(0, ".bss", "STT_SECTION", "STB_LOCAL", SectionRef(uint32_t{3}), 0, 0, 0);
    auto lo = anchor;
    lo.field_addr = 4;
    auto res = run(anchor, lo);
    EXPECT_EQ(res.count(0), 0u);  // an anchor is tracked, not printed
    EXPECT_EQ(res.count(4), 0u);
    // This matches the load in the block above, so the access reads the same whether the object
    // was reached by its own symbol or through its section.
    EXPECT_EQ(res.at(8), (ResolvedData{"obj", 4, 0x1004, InsnType::LOAD, false}));
  }
  {
    auto nothing = ref(0, "", "STT_NOTYPE", "STB_GLOBAL", SectionRef(std::string("SHN_UNDEF")));
    auto lo = nothing;
    lo.field_addr = 4;
    auto res = run(nothing, lo);
    // The record stays although it has no name. Masking takes such a record as a relocated operand
    // and prints <imm>.
    EXPECT_EQ(res.at(0), (ResolvedData{"", 0, 0, InsnType::ADDRESS, true}));
    EXPECT_EQ(res.count(8), 0u);  // x0 stopped being tracked
  }
}

// ---------------------------------------------------------------- comparison

TEST(BindiffCompare, ReasonsRatiosDigestsAndSyntheticNames) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Bindiff::_hash_instructions({"mov r0, r1", "bx lr"}),
            "7d843c247183808c50fbf36cc86683a05b7274313d892e3d854c22e5e66173ec");
  // An empty list still yields a digest, so a function without instructions has something to
  // compare.
  EXPECT_EQ(Bindiff::_hash_instructions({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  struct C {
    V a, b;
    bool mnem;
    const char* ratio;
    const char* reason;
  };
  // The ratio is the number of aligned instructions divided by the longer length. Inserting X into
  // a, b, c, d leaves four aligned out of five, hence 0.8; comparing position by position would
  // find just two. When the mnemonics agree, differing lengths give the size reason and equal
  // lengths the masking reason.
  for (const auto& c : std::vector<C>{
           {{}, {}, true, "0.0", "-"},
           {{"a", "b", "c"}, {"a", "x", "c"}, false, "0.6666667", "INSTRUCTION_MNEMONIC_MISMATCH"},
           {{"a", "b", "c", "d", "e", "f", "g"},
            {"a", "b", "c", "X", "e", "f", "g"},
            true,
            "0.8571429",
            "MASKING_MISMATCH"},
           {{"a", "b", "c", "d"}, {"a", "b", "X", "c", "d"}, true, "0.8000000", "FUNCTION_SIZE_MISMATCH"},
           {{"a", "b", "c"}, {"a", "x", "y"}, false, "0.3333333", "INSTRUCTION_MNEMONIC_MISMATCH"},
       }) {
    auto [name, type, ratio, reason] = Bindiff::_calculate_similarity_ratio_ext("f", "STT_FUNC", c.a, c.b, c.mnem);
    EXPECT_EQ(ratio, c.ratio);
    EXPECT_EQ(reason, c.reason);
  }
  // This variant works on words, finds 6 of 7 equal and prints six decimals where the other prints
  // seven.
  EXPECT_EQ(
      std::get<2>(Bindiff::_calculate_similarity_ratio("f", "STT_FUNC", {"a b c d e f g"}, {"a b c x e f g"}, true)),
      "0.857143");

  // Six hex digits are enough and thirteen are too many. There must be a single "@" with an
  // underscore after it, but the groups around that underscore may be empty, as in "1a2b3c@_".
  for (auto [name, synthetic] : std::vector<std::pair<const char*, bool>>{{"1a2b3c@4_5", true},
                                                                          {"1A2B3C@4_5", false},
                                                                          {"1a2b3@4_5", false},
                                                                          {"1a2b3c4d5e6f7@4_5", false},
                                                                          {"1a2b3c@45", false},
                                                                          {"1a2b3c@_", true},
                                                                          {"1a2b3c@4_5@6", false},
                                                                          {"main", false}})
    EXPECT_EQ(Bindiff::_looks_synthetic(name), synthetic) << name;
  // The names that remain keep their order.
  EXPECT_EQ(Bindiff::_filter_synthetic_symbols({"main", "1a2b3c@4_5", "1a2b3c@45", "1A2B3C@4_5", "1a2b3c@_"}),
            (V{"main", "1a2b3c@45", "1A2B3C@4_5"}));
  EXPECT_GE(Bindiff::scoring_workers(), 1u);
}

// ---------------------------------------------------------------- whole runs on the fixture pairs

namespace {

std::shared_ptr<ElfAnalyser> analyser(const std::string& path, bool compress = false) {
  ElfAnalyser::Params p;
  p.elf_file_path = path;
  p.use_angr = false;
  // Each side carries its own wish to compress; the comparison later weighs the two against each
  // other.
  p.compress_out_csv = compress;
  return ElfAnalyser::create(p);
}

using Rows = std::vector<std::vector<std::string>>;

Rows run_diff(const std::string& a, const std::string& b, const fs::path& out, bool verbose = false) {
  Bindiff diff(analyser(a), analyser(b), out.string(), verbose);
  diff.analyse();
  // The report is named after the file names of both inputs without their directories, base first.
  return pellam::support::csv::read_file(
      (out / (fs::path(a).filename().string() + "~" + fs::path(b).filename().string() + ".diff.csv")).string());
}

// Shared by the linked and the relocatable pair. Rows come in the order added, removed, modified.
// A symbol found on one side has nothing to be compared with and so gets ratio 0.0 and the reason
// "-".
const Rows EXPECTED = {
    {"status", "symbol", "stt_type", "similarity_ratio", "reason"},
    {"added", "added_fn", "STT_FUNC", "0.0", "-"},
    {"added", "added_var", "STT_OBJECT", "0.0", "-"},
    {"removed", "removed_fn", "STT_FUNC", "0.0", "-"},
    {"modified", "changed_fn", "STT_FUNC", "0.6666667", "INSTRUCTION_MNEMONIC_MISMATCH"},
    {"modified", "regalloc_fn", "STT_FUNC", "0.5000000", "MASKING_MISMATCH"},
};

}  // namespace

// The whole table is compared, so an extra row for an unchanged function fails just like a lost
// one.
TEST(BindiffRun, LinkedPairListsExactlyTheChangedFunctions) {
  auto out = fresh_dir("linked");
  EXPECT_EQ(run_diff(pellam::test::fixture("diff/app_v1.elf"), pellam::test::fixture("diff/app_v2.elf"), out),
            EXPECTED);
}

// In object files the names have to come from relocations instead of final addresses, yet the rows
// must be the same as for the linked pair.
TEST(BindiffRun, RelocatablePairBehavesTheSame) {
  auto out = fresh_dir("relocatable");
  EXPECT_EQ(run_diff(pellam::test::fixture("diff/app_v1.o"), pellam::test::fixture("diff/app_v2.o"), out), EXPECTED);
}

TEST(BindiffRun, IdenticalBuildsGiveTheHeaderOnlyAndRunsRepeatExactly) {
  auto out = fresh_dir("same");
  auto rows = run_diff(pellam::test::fixture("diff/app_v1.elf"), pellam::test::fixture("diff/app_v1.elf"), out, true);
  EXPECT_EQ(rows, Rows{EXPECTED[0]});
  // The verbose flag brings the summary, which is written even when there is nothing to report,
  // with each empty list as "[]" on one line.
  EXPECT_EQ(read((out / "bindiff_analysis_app_v1.elf~app_v1.elf_summary.json").string()),
            "{\n  \"added_symbols\": [],\n  \"removed_symbols\": [],\n  \"modified_symbols\": []\n}");

  auto out2 = fresh_dir("repeat");
  run_diff(pellam::test::fixture("diff/app_v1.elf"), pellam::test::fixture("diff/app_v2.elf"), out2, true);
  std::string first = read((out2 / "app_v1.elf~app_v2.elf.diff.csv").string());
  std::string summary = read((out2 / "bindiff_analysis_app_v1.elf~app_v2.elf_summary.json").string());
  // The second run goes to the same directory and has to replace the report with identical bytes,
  // so neither row order nor ratios may vary between runs.
  run_diff(pellam::test::fixture("diff/app_v1.elf"), pellam::test::fixture("diff/app_v2.elf"), out2, true);
  EXPECT_EQ(read((out2 / "app_v1.elf~app_v2.elf.diff.csv").string()), first);
  EXPECT_EQ(summary,
            "{\n  \"added_symbols\": [\n    \"added_fn\",\n    \"added_var\"\n  ],\n  \"removed_symbols\": [\n    "
            "\"removed_fn\"\n  ],\n  \"modified_symbols\": [\n    \"changed_fn\",\n    \"regalloc_fn\"\n  ]\n}");
  auto base_csv = pellam::support::csv::read_file((out2 / "bindiff_analysis_base_app_v1.elf.csv").string());
  // Requires at least one data row, and also guards the access to the first row below.
  ASSERT_GT(base_csv.size(), 1u);
  EXPECT_EQ(base_csv[0], (std::vector<std::string>{"elf_name", "elf_hash", "elf_symbols_count", "symbol_name",
                                                   "symbol_size", "op_hash", "op_masked_hash"}));
  EXPECT_TRUE(fs::exists(out2 / "bindiff_analysis_comparing_app_v2.elf.csv"));
  // Nothing but the outputs is left behind by the temporary files.
  size_t files = 0;
  for (auto& e : fs::directory_iterator(out2)) files += e.is_regular_file();
  // The four are the report, the summary and one CSV for each of the two inputs.
  EXPECT_EQ(files, 4u);
}

TEST(BindiffRun, CompressesOnlyWhenBothAsk) {
  auto out = fresh_dir("gz");
  Bindiff both(analyser(pellam::test::fixture("diff/app_v1.elf"), true),
               analyser(pellam::test::fixture("diff/app_v2.elf"), true), out.string());
  both.analyse();
  EXPECT_TRUE(fs::exists(out / "app_v1.elf~app_v2.elf.diff.csv.gz"));
  EXPECT_FALSE(fs::exists(out / "app_v1.elf~app_v2.elf.diff.csv"));
  // Writes to the same directory as the run before. The plain report was just shown to be absent,
  // so finding it afterwards proves that this second run made it.
  Bindiff one(analyser(pellam::test::fixture("diff/app_v1.elf"), true),
              analyser(pellam::test::fixture("diff/app_v2.elf"), false), out.string());
  one.analyse();
  EXPECT_TRUE(fs::exists(out / "app_v1.elf~app_v2.elf.diff.csv"));
}

TEST(BindiffRun, BadInputThroughTheRunDriver) {
  auto out = fresh_dir("bad");
  struct C {
    std::string base, comparing;
    VorrelError code;
  };
  for (const auto& c : std::vector<C>{
           {pellam::test::fixture("diff/app_v1.elf"), pellam::test::fixture("aarch64/app.elf"),
            VorrelError::BAD_INPUT_ERROR},
           {pellam::test::fixture("aarch64/app.elf"), pellam::test::fixture("aarch64/app.stripped"),
            VorrelError::ELF_STRIPPED},
           {pellam::test::fixture("diff/app_v1.elf"), pellam::test::fixture("diff/missing.elf"),
            VorrelError::BAD_INPUT_ERROR},
       }) {
    ProcessParams p;
    p.elf_file_path = c.base;
    p.comparing_elf_file_path = c.comparing;
    p.compare_out = out.string();
    try {
      process(p);
      // Records the failure and goes on, so that the remaining cases still run; FAIL would leave
      // the test at the first one.
      ADD_FAILURE() << c.comparing;
    } catch (const VorrelException& e) {
      EXPECT_EQ(e.error_code(), c.code) << c.comparing << ": " << e.what();
    }
  }
  // The directory is shared by the three cases, so none of the rejected runs may have left a file,
  // not even a partial one.
  EXPECT_TRUE(fs::is_empty(out));
}

TEST(BindiffRun, RunDriverWritesTheReport) {
  auto out = fresh_dir("driver");
  ProcessParams p;
  p.elf_file_path = pellam::test::fixture("diff/app_v1.o");
  // Setting a second ELF path, together with the output directory, is what makes the driver
  // produce a comparison report.
  p.comparing_elf_file_path = pellam::test::fixture("diff/app_v2.o");
  p.compare_out = out.string();
  process(p);
  EXPECT_EQ(pellam::support::csv::read_file((out / "app_v1.o~app_v2.o.diff.csv").string()), EXPECTED);
}
