/*
 * Checks RelocationIndex, the sorted list of relocations that apply to executable sections of a
 * relocatable object. Some tests build the index from hand-made RelocRef records; others open a
 * fixture with ElfReader, derive section bases with layout, and call RelocationIndex::build. The
 * results are compared with fixed values or with the output of readelf and objdump, which print
 * section offsets, so the tests add the section's base before looking an address up. Data words
 * depend on state: mark_instructions must be called first, and each call replaces the ranges of
 * the one before.
 */
#include "common/test_util.h"
#include "pellam/service/vorrel/fennick/relocation_index.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <regex>
#include <sstream>

#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/process.h"

using namespace pellam::fennick;
using pellam::support::ElfReader;

namespace {

// Section bases of a relocatable object as the core lays them out: contents at their file
// offsets, NOBITS sections after the end of all contents, each in a 16-byte aligned slot.
SectionBases layout(const ElfReader& elf) {
  SectionBases bases;
  uint64_t end = 0;
  // NOBITS sections count here too, though they take no file space; that can only move the end
  // further out, never into the contents.
  for (const auto& s : elf.sections()) end = std::max(end, s.offset + s.size);
  // Rounds up to the next 4 KiB boundary, for example 0x1234 to 0x2000.
  uint64_t next = (end + 0xFFF) & ~uint64_t{0xFFF};
  for (const auto& s : elf.sections()) {
    if (s.type == SHT_NOBITS) {
      bases[s.index] = next;
      // An empty section is treated as one byte long, so it still takes 16 bytes and no two NOBITS
      // sections share a base. A size of 0x11 advances by 0x20.
      next = (next + std::max<uint64_t>(s.size, 1) + 15) & ~uint64_t{15};
    } else {
      bases[s.index] = s.offset;
    }
  }
  return bases;
}

RelocationIndex index_of(const std::string& path) {
  auto elf = ElfReader::open(path);
  // The second argument tells build whether the input is relocatable. For a linked file it is
  // false, and the index comes out empty.
  return RelocationIndex::build(*elf, elf->type() == ET_REL, layout(*elf));
}

// Makes a defined global function symbol by default. The name carries the address in decimal
// (0x100 gives s256), section_idx keeps its default of 0, and shndx takes either a section number
// or a reserved name such as SHN_ABS.
RelocRef ref(uint64_t addr, uint32_t rtype, SectionRef shndx = uint32_t{1}) {
  RelocRef r;
  r.field_addr = addr;
  r.rtype = rtype;
  r.rtype_name = "R_" + std::to_string(rtype);
  r.sym_name = "s" + std::to_string(addr);
  r.sym_type = "STT_FUNC";
  r.sym_bind = "STB_GLOBAL";
  r.sym_shndx = std::move(shndx);
  return r;
}

std::string run(const std::vector<std::string>& argv) {
  auto r = pellam::support::run_process(argv);
  // A failing tool is recorded without stopping the test, so callers go on with whatever output
  // there was.
  EXPECT_TRUE(r.ok()) << argv[0] << ": " << r.err;
  return r.out;
}

const std::vector<std::string> kRelocatables = {"cortexm/startup.o",    "cortexm/main.o",    "cortexm/util.o",
                                                "cortexm/rust_names.o", "arm/refs_a32.o",    "arm/refs_t32.o",
                                                "aarch64/main.o",       "aarch64/compute.o", "aarch64/names.o"};

}  // namespace

TEST(RelocationIndex, SortsByAddressThenTypeKeepingInputOrder) {
  // c and d tie on address and type; only the name set on d tells them apart, which lets the test
  // see that the sort is stable.
  RelocRef a = ref(0x104, 2), b = ref(0x100, 10), c = ref(0x100, 2), d = ref(0x100, 2);
  d.sym_name = "later";
  RelocationIndex ix({a, b, c, d}, {});
  ASSERT_EQ(ix.size(), 4u);
  std::vector<std::pair<uint64_t, uint32_t>> keys;
  for (const auto& r : ix) keys.emplace_back(r.field_addr, r.rtype);
  EXPECT_EQ(keys, (std::vector<std::pair<uint64_t, uint32_t>>{{0x100, 2}, {0x100, 2}, {0x100, 10}, {0x104, 2}}));
  EXPECT_EQ(ix.refs()[1].sym_name, "later");
  ASSERT_NE(ix.at(0x100), nullptr);
  // With several records at an address, at returns the first in sort order, here the lowest type.
  // It matches field starts only, so 0x102 finds nothing.
  EXPECT_EQ(ix.at(0x100)->rtype, 2u);
  EXPECT_EQ(ix.at(0x102), nullptr);
  EXPECT_EQ(ix.at(0x200), nullptr);
}

TEST(RelocationIndex, ForInstructionTakesFieldStartsInsideTheRange) {
  RelocationIndex ix({ref(0xFE, 1), ref(0x100, 1), ref(0x103, 1), ref(0x104, 1)}, {});
  // The range is half open, [0x100, 0x104). The record at 0xFE is left out because its start lies
  // before the range, however far its field reaches, and the one at 0x104 belongs to the next
  // instruction.
  auto hits = ix.for_instruction(0x100, 4);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].field_addr, 0x100u);
  EXPECT_EQ(hits[1].field_addr, 0x103u);
  EXPECT_TRUE(ix.for_instruction(0x100, 0).empty());
  EXPECT_EQ(ix.in_section(1).size(), 0u);  // section_idx is 0 in these records
  EXPECT_EQ(ix.in_section(0).size(), 4u);
}

TEST(RelocationIndex, MarkedInstructionsDecideDataWords) {
  RelocationIndex ix({ref(0xFC, 1), ref(0x104, 1), ref(0x106, 1)}, {});
  // Without marks, every relocation counts as a data word.
  EXPECT_EQ(ix.data_words().size(), 3u);  // nothing marked yet
  // The first two ranges overlap and together cover [0x100, 0x106); the range of size 0 covers
  // nothing.
  ix.mark_instructions({{0x100, 4}, {0x104, 2}, {0x200, 0}});
  EXPECT_TRUE(ix.is_data_word(ix.refs()[0]));   // 0xFC
  EXPECT_FALSE(ix.is_data_word(ix.refs()[1]));  // 0x104 inside [0x100, 0x106)
  EXPECT_TRUE(ix.is_data_word(ix.refs()[2]));   // 0x106 at the end: outside
  ASSERT_EQ(ix.data_words().size(), 2u);
  // The second range lies inside the first and ends earlier. The covered end must stay at 0x108
  // and not fall back to 0x104, or 0x106 would look like data.
  ix.mark_instructions({{0x100, 8}, {0x102, 2}});
  EXPECT_FALSE(ix.is_data_word(ix.refs()[2]));  // [0x100, 0x108)
  // A negative size is ignored, so this call leaves no ranges at all and the earlier marks are
  // gone too.
  ix.mark_instructions({{0x100, -4}});
  EXPECT_EQ(ix.data_words().size(), 3u);  // marking cleared
}

TEST(RelocationIndex, SymbolAndTargetAddresses) {
  RelocationIndex ix({}, {{2, 0x1000}});
  RelocRef r = ref(0x10, 28, uint32_t{2});
  r.sym_value = 0x10;
  r.addend = -8;
  r.pc_bias = 8;
  r.addend_known = true;
  // Section 2 starts at 0x1000 and the symbol value is 0x10. The target adds addend and bias:
  // 0x1010 - 8 + 8 = 0x1010, and further down 0x1010 + 4 + 0 = 0x1014.
  EXPECT_EQ(ix.symbol_address(r), 0x1010u);
  EXPECT_EQ(ix.target_address(r), 0x1010u);
  r.addend = 4;
  r.pc_bias = 0;
  EXPECT_EQ(ix.target_address(r), 0x1014u);
  // The addend field still holds 4, but with the flag off it must not be used, so there is no
  // target.
  r.addend_known = false;
  EXPECT_EQ(ix.target_address(r), std::nullopt);
  // Symbols with these reserved indexes belong to no section, so there is no base to add and
  // neither address exists, even with a known addend.
  for (const char* reserved : {"SHN_UNDEF", "SHN_COMMON", "SHN_ABS"}) {
    RelocRef u = ref(0x10, 2, std::string(reserved));
    u.addend_known = true;
    EXPECT_EQ(ix.symbol_address(u), std::nullopt) << reserved;
    EXPECT_EQ(ix.target_address(u), std::nullopt) << reserved;
  }
  EXPECT_EQ(ix.symbol_address(ref(0x10, 2, uint32_t{3})), std::nullopt);  // no base for section 3
}

TEST(RelocationIndex, RecordProperties) {
  RelocRef label = ref(0, 2);
  label.sym_type = "STT_NOTYPE";
  label.sym_bind = "STB_LOCAL";
  EXPECT_TRUE(label.is_local_label());
  RelocRef global = label;
  global.sym_bind = "STB_GLOBAL";
  EXPECT_FALSE(global.is_local_label());
  RelocRef abs = label;
  abs.sym_shndx = std::string("SHN_ABS");
  // An absolute symbol has no section, so it is no local label, yet it does have a value and is
  // not undefined. A common symbol counts as undefined.
  EXPECT_FALSE(abs.is_local_label());
  EXPECT_FALSE(abs.is_undefined());
  EXPECT_TRUE(ref(0, 2, std::string("SHN_COMMON")).is_undefined());
  RelocRef got = ref(0, 312);
  got.rtype_name = "R_AARCH64_LD64_GOT_LO12_NC";
  EXPECT_TRUE(got.is_got_entry());
  // Equal records must hash alike, or unordered containers would fail to find them.
  EXPECT_EQ(RelocRefHash()(label), RelocRefHash()(RelocRef(label)));
  EXPECT_EQ(label, RelocRef(label));
  EXPECT_FALSE(label == global);
}

TEST(RelocationIndex, LinkedInputGivesTheEmptyIndex) {
  for (const char* file : {"cortexm/app.elf", "aarch64/app.elf"}) {
    auto ix = index_of(pellam::test::fixture(file));
    EXPECT_TRUE(ix.is_empty()) << file;
    EXPECT_EQ(ix.at(0), nullptr);
    // The range is wide on purpose: a single stray record at a low address would show up.
    EXPECT_TRUE(ix.for_instruction(0, 0x100000).empty());
    EXPECT_TRUE(ix.data_words().empty());
  }
  auto elf = ElfReader::open(pellam::test::fixture("cortexm/main.o"));
  EXPECT_TRUE(RelocationIndex::build(*elf, true, {}).is_empty());  // no section bases
  EXPECT_TRUE(RelocationIndex::build(*elf, false, layout(*elf)).is_empty());
}

// Every relocation that readelf lists for an executable section is indexed at base + offset.
TEST(RelocationIndex, MatchesReadelfOnTheRelocatableFixtures) {
  std::vector<std::string> files;
  for (const auto& f : kRelocatables) files.push_back(pellam::test::fixture(f));
  files.push_back(pellam::test::built_fixture("tricore_obj.elf"));
  // The header pattern captures the relocation section's name; the row pattern captures the offset
  // and info columns, both in hexadecimal.
  const std::regex header(R"(^Relocation section '([^']+)')");
  const std::regex row(R"(^\s*([0-9a-f]+)\s+([0-9a-f]+)\s)");
  size_t total = 0;
  for (const auto& file : files) {
    auto elf = ElfReader::open(file);
    const auto bases = layout(*elf);
    auto ix = RelocationIndex::build(*elf, true, bases);
    std::istringstream out(run({"readelf", "-rW", file}));
    std::string line;
    const pellam::support::ElfSection* target = nullptr;
    size_t expected = 0;
    while (std::getline(out, line)) {
      std::smatch m;
      if (std::regex_search(line, m, header)) {
        const auto* rsec = elf->section(m[1].str());
        ASSERT_NE(rsec, nullptr) << m[1];
        // In a relocation section, sh_info is the index of the section being patched. When that
        // one is not executable, target becomes null and its rows are passed over until the next
        // header.
        target = elf->section(static_cast<size_t>(rsec->info));
        if (target && !(target->flags & SHF_EXECINSTR)) target = nullptr;
        continue;
      }
      if (!target || !std::regex_search(line, m, row)) continue;
      const uint64_t offset = std::stoull(m[1], nullptr, 16), info = std::stoull(m[2], nullptr, 16);
      // ELF64 keeps the type in the low 32 bits of info and the symbol above them. ELF32 keeps the
      // type in the low 8 bits: 0x230a is type 10 against symbol 0x23.
      const uint32_t type = elf->is_64() ? uint32_t(info & 0xffffffff) : uint32_t(info & 0xff);
      const uint64_t sym = elf->is_64() ? info >> 32 : info >> 8;
      // The index holds no records for type 0 or for symbol 0, so these rows must not count
      // towards the expected size.
      if (type == 0 || sym == 0) continue;
      ++expected;
      const uint64_t addr = bases.at(target->index) + offset;
      bool found = false;
      // A range of one byte yields all records that start at addr. Several relocations may share
      // an address, and at would show only the first.
      for (const auto& r : ix.for_instruction(addr, 1)) found |= r.rtype == type && r.section_idx == target->index;
      EXPECT_TRUE(found) << file << " " << target->name << "+0x" << std::hex << offset;
    }
    // Together with the lookup of each row, the equal count shows that the index holds nothing
    // extra.
    EXPECT_EQ(ix.size(), expected) << file;
    total += expected;
  }
  EXPECT_GT(total, 50u);
}

// ARM REL addends agree with what arm-none-eabi-objdump -dr prints for each relocated field:
// the .word value, the movw/movt immediate, or a branch target (symbol + addend + bias, the
// symbol counting as 0 unless it lies in the branch's own section).
TEST(RelocationIndex, ArmRelAddendsMatchObjdump) {
  // Captures address, encoding, mnemonic and operands. The encoding may be two groups of four
  // digits, as for a 32-bit Thumb instruction. Relocation lines do not match, since their type
  // name is not hexadecimal.
  const std::regex insn(R"(^\s*([0-9a-f]+):\s+([0-9a-f]{4,8}(?: [0-9a-f]{4})?)\s+(\S+)\s*(.*)$)");
  const std::regex section_hdr(R"(^Disassembly of section (\S+):)");
  size_t checked_branch = 0, checked_word = 0, checked_movw = 0;
  for (std::string rel : {"cortexm/main.o", "cortexm/util.o", "cortexm/startup.o", "cortexm/rust_names.o",
                          "arm/refs_a32.o", "arm/refs_t32.o"}) {
    const std::string file = pellam::test::fixture(rel);
    auto elf = ElfReader::open(file);
    const auto bases = layout(*elf);
    auto ix = RelocationIndex::build(*elf, true, bases);
    std::istringstream out(run({"arm-none-eabi-objdump", "-dr", file}));
    std::string line;
    const pellam::support::ElfSection* sec = nullptr;
    while (std::getline(out, line)) {
      std::smatch m;
      if (std::regex_search(line, m, section_hdr)) {
        sec = elf->section(m[1].str());
        continue;
      }
      if (!sec || !std::regex_match(line, m, insn)) continue;
      const uint64_t off = std::stoull(m[1], nullptr, 16);
      // Sections of these objects are disassembled from address 0, so the printed address is an
      // offset into the section.
      const RelocRef* r = ix.at(bases.at(sec->index) + off);
      if (!r) continue;
      const std::string mnem = m[3], ops = m[4];
      // REL records carry no addend of their own, so the values compared below were decoded from
      // the section's bytes.
      ASSERT_FALSE(r->is_rela);
      if (mnem == ".word") {
        ASSERT_TRUE(r->addend_known) << rel << " " << line;
        // Both sides are cut to 32 bits because objdump prints the word unsigned: an addend of -4
        // must equal fffffffc.
        EXPECT_EQ(uint32_t(r->addend), uint32_t(std::stoul(ops, nullptr, 16))) << rel << " " << line;
        ++checked_word;
      } else if (r->is_branch) {
        ASSERT_TRUE(r->addend_known) << rel << " " << line;
        std::smatch t;
        ASSERT_TRUE(std::regex_search(ops, t, std::regex(R"(^([0-9a-f]+) <)"))) << line;
        const auto* shndx = std::get_if<uint32_t>(&r->sym_shndx);
        // For a symbol outside this section the sum starts from 0: with addend -4 and bias 4 the
        // printed target is 0.
        const uint64_t s = (shndx && *shndx == sec->index) ? r->sym_value : 0;
        EXPECT_EQ(s + r->addend + r->pc_bias, std::stoull(t[1], nullptr, 16)) << rel << " " << line;
        ++checked_branch;
      } else if (mnem.rfind("movw", 0) == 0 || mnem.rfind("movt", 0) == 0) {
        ASSERT_TRUE(r->addend_known) << rel << " " << line;
        std::smatch t;
        ASSERT_TRUE(std::regex_search(ops, t, std::regex(R"(#(\d+))"))) << line;
        // objdump prints the immediate unsigned while the addend is sign-extended, so only the low
        // 16 bits are compared: -32768 becomes 32768.
        EXPECT_EQ(uint64_t(r->addend) & 0xFFFF, std::stoull(t[1])) << rel << " " << line;
        ++checked_movw;
      }
    }
  }
  // These minimums keep the test from passing emptily if the patterns stop matching objdump's
  // output.
  EXPECT_GT(checked_branch, 8u);
  EXPECT_GE(checked_word, 5u);
  EXPECT_GT(checked_movw, 10u);
}

TEST(RelocationIndex, SymbolFactsOnACortexMObject) {
  auto elf = ElfReader::open(pellam::test::fixture("cortexm/main.o"));
  const auto bases = layout(*elf);
  auto ix = RelocationIndex::build(*elf, true, bases);
  bool saw_helper = false, saw_section_symbol = false;
  for (const auto& r : ix) {
    if (r.sym_name == "helper") {
      saw_helper = true;
      EXPECT_EQ(r.sym_type, "STT_FUNC");
      EXPECT_EQ(r.sym_bind, "STB_LOCAL");
      // An odd value would put the target one byte past the start of the function, since the
      // address check below expects an exact match.
      EXPECT_EQ(r.sym_value % 2, 0u);  // Thumb bit cleared
      EXPECT_EQ(r.rtype_name, "R_ARM_THM_CALL");
      EXPECT_EQ(r.pc_bias, 4);
      // helper lives in .text at offset 0: the call is meant for it exactly.
      EXPECT_EQ(ix.target_address(r), bases.at(elf->section(".text")->index) + r.sym_value);
    }
    if (r.is_section_symbol()) {
      saw_section_symbol = true;
      // A relocation against a section symbol is expected to carry the name of that section.
      EXPECT_TRUE(r.sym_name == ".data" || r.sym_name == ".bss") << r.sym_name;
      EXPECT_EQ(r.rtype_name, "R_ARM_ABS32");
    }
    if (r.sym_name == "read_sensor") {
      EXPECT_TRUE(r.is_undefined());
      EXPECT_EQ(ix.symbol_address(r), std::nullopt);
    }
  }
  EXPECT_TRUE(saw_helper);
  EXPECT_TRUE(saw_section_symbol);
  // The literal-pool words are data words once the instructions around them are marked.
  const auto* text = elf->section(".text.startup");
  ASSERT_NE(text, nullptr);
  const uint64_t base = bases.at(text->index);
  // Marks only [base, base + 0x5c), which leaves the literal pool behind it outside.
  ix.mark_instructions({{base, 0x5c}});  // main's code ends where its literal pool starts
  size_t words = 0;
  // Counts within this section only: nothing is marked in the others, so their relocations are
  // still in data_words.
  for (const auto& r : ix.data_words()) words += r.section_idx == text->index;
  EXPECT_EQ(words, 3u);
}

TEST(RelocationIndex, TriCoreRelaObject) {
  auto elf = ElfReader::open(pellam::test::built_fixture("tricore_obj.elf"));
  const auto bases = layout(*elf);
  auto ix = RelocationIndex::build(*elf, true, bases);
  ASSERT_EQ(ix.size(), 3u);  // .rela.data is not indexed
  const uint64_t base = bases.at(elf->section(".text")->index);
  struct Expect {
    uint64_t off;
    const char* name;
    const char* sym;
    int64_t addend;
    bool branch;
  };
  // The addend of 4 comes from the RELA record itself and points 4 bytes into ext_var; the high
  // and low halves of the address must both carry it.
  const Expect expected[] = {{0, "R_TRICORE_HIADJ", "ext_var", 4, false},
                             {4, "R_TRICORE_LO2", "ext_var", 4, false},
                             {8, "R_TRICORE_24REL", "ext_func", 0, true}};
  for (const auto& e : expected) {
    const RelocRef* r = ix.at(base + e.off);
    ASSERT_NE(r, nullptr) << e.name;
    EXPECT_EQ(r->rtype_name, e.name);
    EXPECT_EQ(r->sym_name, e.sym);
    EXPECT_EQ(r->addend, e.addend);
    EXPECT_TRUE(r->addend_known);
    EXPECT_TRUE(r->is_rela);
    EXPECT_EQ(r->is_branch, e.branch);
    EXPECT_EQ(r->pc_bias, 0);
    EXPECT_TRUE(r->is_undefined());
  }
}

TEST(RelocationIndex, AArch64RelaObjectCarriesExplicitAddends) {
  auto elf = ElfReader::open(pellam::test::fixture("aarch64/main.o"));
  auto ix = RelocationIndex::build(*elf, true, layout(*elf));
  bool saw_call = false, saw_page = false;
  for (const auto& r : ix) {
    EXPECT_TRUE(r.is_rela);
    EXPECT_TRUE(r.addend_known);
    EXPECT_EQ(r.pc_bias, 0);
    // Takes over the branch flag, so the check after the loop fails both when no such relocation
    // exists and when its flag is wrong. The page relocation below is the reverse case.
    if (r.rtype_name == "R_AARCH64_CALL26") saw_call = r.is_branch;
    if (r.rtype_name == "R_AARCH64_ADR_PREL_PG_HI21") saw_page = !r.is_branch;
  }
  EXPECT_TRUE(saw_call);
  EXPECT_TRUE(saw_page);
}

// Relocations pointing outside their section or at a missing symbol are skipped with a warning.
TEST(RelocationIndex, BadRelocationsAreSkippedWithAWarning) {
  std::ostringstream captured;
  auto log = pellam::support::get_logger("fennick");
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  // The sink writes into the local stream, so it has to leave the logger again before this test
  // returns. pop_back takes off the last sink, which is this one as long as nothing else is added
  // in between.
  log->sinks().push_back(sink);
  const auto old_level = log->level();
  log->set_level(spdlog::level::warn);
  auto ix = index_of(pellam::test::built_fixture("bad_relocs.elf"));
  log->sinks().pop_back();
  log->set_level(old_level);
  // Only the intact call survives; its -8 is the addend of a plain bl, read from the instruction.
  ASSERT_EQ(ix.size(), 1u);
  EXPECT_EQ(ix.refs()[0].rtype_name, "R_ARM_CALL");
  EXPECT_EQ(ix.refs()[0].addend, -8);
  EXPECT_NE(captured.str().find("offset lies outside .text"), std::string::npos) << captured.str();
  EXPECT_NE(captured.str().find("symbol index lies outside .symtab"), std::string::npos) << captured.str();
}

TEST(RelocationIndex, MalformedObjectsRaiseReaderErrors) {
  auto elf = ElfReader::open(pellam::test::built_fixture("bad_symtab_link.elf"));
  // No relocation sections at all: nothing to read, empty index.
  EXPECT_TRUE(RelocationIndex::build(*elf, true, layout(*elf)).is_empty());
  for (size_t cut : {200u, 1000u, 2000u, 3000u}) {
    // Works on a copy and flips bits in one byte, counted back from the end. The remainder keeps
    // the position inside the file, and an XOR with a nonzero value is certain to change the byte.
    auto bytes = std::string(ElfReader::open(pellam::test::fixture("cortexm/main.o"))->bytes());
    // A damaged copy either fails to open or builds; it never reads out of bounds.
    bytes[bytes.size() - 1 - cut % bytes.size()] ^= 0x5a;
    // Only ElfError is an accepted failure; an exception of another type leaves the test and fails
    // it.
    try {
      auto damaged = ElfReader::from_memory(bytes, "damaged");
      (void)RelocationIndex::build(*damaged, true, layout(*damaged));
    } catch (const pellam::support::ElfError&) {
    }
  }
}

TEST(RelocationIndex, BigEndianRelAddendsAreNotDecoded) {
  auto ix = index_of(pellam::test::built_fixture("armbe_rel.elf"));
  ASSERT_EQ(ix.size(), 1u);
  const RelocRef& r = ix.refs()[0];
  EXPECT_EQ(r.rtype_name, "R_ARM_CALL");
  EXPECT_TRUE(r.is_branch);
  EXPECT_EQ(r.pc_bias, 8);
  // Name, branch flag and bias depend on the type alone and are still filled in. Only the addend
  // needs the instruction bytes, so it stays 0 and is flagged unknown.
  EXPECT_FALSE(r.addend_known);
  EXPECT_EQ(r.addend, 0);
}
