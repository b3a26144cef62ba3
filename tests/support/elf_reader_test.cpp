/*
 * These tests open ELF files from disk, from a pipe and from memory, and check what the reader
 * reports about headers, sections, symbols, relocations and dynamic entries. Broken headers are
 * refused on opening, while damage confined to one section surfaces as ElfError when that section
 * is read. Damaged and truncated copies go through a helper that touches the reader's accessors
 * and lets nothing but ElfError pass. Later tests cover state held by a reader: facts worked out
 * once, symbol tables shared until forgotten, and file bytes that stay as they were at opening.
 */
#include "common/test_util.h"
#include "pellam/service/vorrel/support/elf_reader.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

using pellam::support::ElfError;
using pellam::support::ElfFact;
using pellam::support::ElfReader;
using pellam::support::ElfSection;
using pellam::support::ElfSymbolEntry;

namespace {

// Reads up to end of file and does not rely on the reported size, which the kernel attribute test
// below depends on. A file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The pointers point into syms, so the vector must outlive them and not be resized. No match gives
// an empty list, on which the callers' at(0) throws and fails the test.
std::vector<const ElfSymbolEntry*> named(const std::vector<ElfSymbolEntry>& syms, const std::string& name) {
  std::vector<const ElfSymbolEntry*> out;
  for (const auto& s : syms)
    if (s.name == name) out.push_back(&s);
  return out;
}

// Touches everything the reader offers; only ElfError may come out.
void exercise(const ElfReader& r) {
  // Each section has its own try block, so an error in one does not keep the later ones from being
  // touched.
  for (const auto& s : r.sections()) {
    try {
      auto d = r.section_data(s);
      // Reading the last byte makes a range that runs past the buffer show up here as a fault.
      if (!d.empty()) (void)d.back();
      if (s.type == SHT_SYMTAB || s.type == SHT_DYNSYM) (void)r.symbols(s);
      if (s.type == SHT_REL || s.type == SHT_RELA) (void)r.relocations(s);
      (void)r.string_at(s.index, 1);
    } catch (const ElfError&) {
    }
  }
  // The table-wide queries are tried one by one, because a throw from one inside a shared block
  // would skip the rest.
  try {
    (void)r.symtab();
  } catch (const ElfError&) {
  }
  try {
    (void)r.dynsym();
  } catch (const ElfError&) {
  }
  try {
    (void)r.needed();
  } catch (const ElfError&) {
  }
  try {
    (void)r.soname();
  } catch (const ElfError&) {
  }
  try {
    (void)r.build_id();
  } catch (const ElfError&) {
  }
  (void)r.machine_name();
  (void)r.segments();
}

}  // namespace

TEST(ElfReader, CortexMExecutable) {
  auto r = ElfReader::open(pellam::test::fixture("cortexm/app.elf"));
  EXPECT_EQ(r->machine(), EM_ARM);
  EXPECT_EQ(r->machine_name(), "EM_ARM");
  EXPECT_FALSE(r->is_64());
  EXPECT_TRUE(r->is_little_endian());
  EXPECT_EQ(r->type(), ET_EXEC);
  // Bit 0 of an ARM entry address marks Thumb state and is not part of the address, so it is
  // masked off.
  EXPECT_EQ(r->entry() & ~1ull, 0x08000038u);
  ASSERT_EQ(r->sections().at(0).type, uint32_t(SHT_NULL));
  const auto* text = r->section(".text");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(r->section(text->index), text);
  // An index past the table gives null, so callers can look up an unchecked number.
  EXPECT_EQ(r->section(size_t(10000)), nullptr);
  EXPECT_EQ(r->section_data(*text).size(), text->size);
  EXPECT_EQ(r->section_data(*r->section(".bss")).size(), 0u);  // NOBITS

  auto syms = r->symtab();
  ASSERT_FALSE(syms.empty());
  // A symbol's index equals its position, which is what lets a relocation's sym be used directly
  // as a subscript.
  for (size_t i = 0; i < syms.size(); ++i) EXPECT_EQ(syms[i].index, i);
  auto helpers = named(syms, "helper");
  // Local symbols may share a name, so a look-up by name has to allow for several results.
  ASSERT_EQ(helpers.size(), 2u);
  for (auto* h : helpers) {
    EXPECT_EQ(h->type, STT_FUNC);
    EXPECT_EQ(h->bind, STB_LOCAL);
    EXPECT_EQ(h->shndx, text->index);
    EXPECT_GT(h->size, 0u);
  }
  EXPECT_EQ(named(syms, "_RNvCs15kwKAN7aLs_7mycrate6helper").size(), 1u);
  EXPECT_EQ(named(syms, "tick_count").at(0)->type, STT_OBJECT);
  EXPECT_TRUE(r->dynsym().empty());
  EXPECT_TRUE(r->needed().empty());

  auto id = r->build_id();
  // Two hex digits for each byte: 40 characters are a 20-byte id.
  EXPECT_EQ(id.size(), 40u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  int loads = 0;
  for (const auto& g : r->segments()) loads += g.type == PT_LOAD;
  EXPECT_EQ(loads, 2);
}

TEST(ElfReader, ArmObjectRelocations) {
  auto r = ElfReader::open(pellam::test::fixture("cortexm/main.o"));
  EXPECT_EQ(r->type(), ET_REL);
  const auto* rel = r->section(".rel.text.startup");
  ASSERT_NE(rel, nullptr);
  auto relocs = r->relocations(*rel);
  auto syms = r->symtab();
  ASSERT_FALSE(relocs.empty());
  // The first call in main goes to read_sensor (readelf -r: offset 0xa, R_ARM_THM_CALL).
  EXPECT_EQ(relocs[0].offset, 0xau);
  EXPECT_EQ(relocs[0].type, uint32_t(10) /* R_ARM_THM_CALL */);
  // A REL entry has no addend field. The reader reports 0 and leaves whatever addend the patched
  // instruction holds to the caller.
  EXPECT_FALSE(relocs[0].rela);
  EXPECT_EQ(relocs[0].addend, 0);
  ASSERT_LT(relocs[0].sym, syms.size());
  EXPECT_EQ(syms[relocs[0].sym].name, "read_sensor");
  // Asking for the wrong kind of table is an error, not an empty result, so a mix-up of sections
  // cannot pass for a file without relocations or symbols.
  EXPECT_THROW(r->relocations(*r->section(".symtab")), ElfError);
  EXPECT_THROW(r->symbols(*rel), ElfError);
}

TEST(ElfReader, AArch64PieDynamicSymbolsAndVersions) {
  auto r = ElfReader::open(pellam::test::fixture("aarch64/app.elf"));
  EXPECT_EQ(r->machine_name(), "EM_AARCH64");
  EXPECT_TRUE(r->is_64());
  EXPECT_EQ(r->type(), ET_DYN);
  EXPECT_EQ(r->needed(), std::vector<std::string>{"libc.so.6"});
  // A file without a soname gives an empty string, not an error.
  EXPECT_EQ(r->soname(), "");
  auto dyn = r->dynsym();
  EXPECT_EQ(named(dyn, "printf").at(0)->version, "GLIBC_2.17");
  EXPECT_EQ(named(dyn, "__libc_start_main").at(0)->version, "GLIBC_2.34");
  // A dynamic symbol without a version has an empty version string.
  EXPECT_EQ(named(dyn, "__gmon_start__").at(0)->version, "");
  const auto* plt = r->section(".rela.plt");
  ASSERT_NE(plt, nullptr);
  auto relocs = r->relocations(*plt);
  ASSERT_EQ(relocs.size(), 9u);
  for (const auto& rl : relocs) {
    EXPECT_TRUE(rl.rela);
    EXPECT_EQ(rl.type, uint32_t(R_AARCH64_JUMP_SLOT));
    // Relocations in .rela.plt number their symbols within the dynamic symbol table, so the bound
    // and the look-up below use dyn and not symtab().
    EXPECT_LT(rl.sym, dyn.size());
  }
  EXPECT_EQ(dyn[relocs[0].sym].name, "strlen");
  EXPECT_EQ(relocs[0].offset, 0x2000u);

  // The stripped copy keeps the build id of the full one.
  auto stripped = ElfReader::open(pellam::test::fixture("aarch64/app.stripped"));
  // A missing symbol table reads as empty; only one that is present but unreadable throws.
  EXPECT_TRUE(stripped->symtab().empty());
  EXPECT_EQ(stripped->build_id(), r->build_id());
  EXPECT_FALSE(r->build_id().empty());
}

TEST(ElfReader, BigEndianSharedObjectWithVersionDefinitions) {
  auto r = ElfReader::open(pellam::test::built_fixture("versions_be.elf"));
  EXPECT_FALSE(r->is_little_endian());
  EXPECT_EQ(r->needed(), std::vector<std::string>{"libc.so.6"});
  EXPECT_EQ(r->soname(), "libvers.so");
  auto dyn = r->dynsym();
  struct Case {
    const char* name;
    const char* version;
    bool hidden;
  };
  for (const Case& c : {Case{"old_api", "VERS_1.0", false}, Case{"new_api", "VERS_2.0", true},
                        Case{"malloc", "GLIBC_2.17", false}, Case{"unversioned", "", false}}) {
    auto found = named(dyn, c.name);
    ASSERT_EQ(found.size(), 1u) << c.name;
    EXPECT_EQ(found[0]->version, c.version) << c.name;
    // The top bit of a GNU version entry is the hidden flag and the low 15 bits are the index. The
    // flag has to be split off before the look-up, or new_api would not find VERS_2.0.
    EXPECT_EQ(found[0]->version_hidden, c.hidden) << c.name;
  }
  EXPECT_EQ(named(dyn, "new_api").at(0)->value, 4u);  // converted from big-endian
  auto entries = r->dynamic();
  ASSERT_EQ(entries.size(), 2u);  // DT_NULL ends the list and is not part of it
  EXPECT_EQ(entries[0].tag, DT_NEEDED);
  EXPECT_EQ(entries[1].tag, DT_SONAME);
}

TEST(ElfReader, ExtendedSectionIndexIsResolved) {
  auto r = ElfReader::open(pellam::test::built_fixture("xindex.elf"));
  auto syms = r->symtab();
  auto v = named(syms, "far_var");
  ASSERT_EQ(v.size(), 1u);
  // A section index too large for the 16-bit field is stored as SHN_XINDEX, with the real one in a
  // separate table. Symbols must show the real index, so that it can be passed straight to
  // section().
  EXPECT_EQ(v[0]->shndx, r->section(".data")->index);
  EXPECT_EQ(named(syms, "f").at(0)->shndx, r->section(".text")->index);
}

TEST(ElfReader, MachineNames) {
  struct Case {
    const char* file;
    const char* name;
  };
  for (const Case& c : {Case{"x86_64/app.elf", "EM_X86_64"}, Case{"aarch64/main.o", "EM_AARCH64"}})
    EXPECT_EQ(ElfReader::open(pellam::test::fixture(c.file))->machine_name(), c.name) << c.file;
  EXPECT_EQ(ElfReader::open(pellam::test::built_fixture("tricore_app.elf"))->machine_name(), "EM_TRICORE");
  EXPECT_EQ(ElfReader::open(pellam::test::built_fixture("tricore_app.elf"))->flags(), 0x00100000u);

  // Patch e_machine (offset 18, little-endian here) to other numbers.
  std::string bytes = slurp(pellam::test::fixture("cortexm/main.o"));
  struct Num {
    uint16_t value;
    const char* name;
  };
  // Values without a name come back in decimal: 0x1234 is 4660.
  for (const Num& n : {Num{3, "EM_386"}, Num{0, "EM_NONE"}, Num{168, "EM_ECOG1X"}, Num{0x5441, "EM_FRV"},
                       Num{0x1234, "4660"}, Num{182, "182"}}) {
    // Each number is patched into a new copy, so no earlier patch remains.
    std::string b = bytes;
    // Low byte first: 0x5441 is stored as 0x41, then 0x54.
    b[18] = char(n.value & 0xff);
    b[19] = char(n.value >> 8);
    EXPECT_EQ(ElfReader::from_memory(b, "patched")->machine_name(), n.name) << n.value;
  }
}

TEST(ElfReader, RefusesNonElfAndMissingFiles) {
  // The inputs are an empty file, plain text, the magic alone, and a header whose class byte is 3,
  // where ELF defines 1 and 2. The literal is split after \x7f because the E of ELF is a hex digit
  // and would be taken into the escape.
  for (const std::string& bytes : {std::string(), std::string("hello world"),
                                   std::string("\x7f"
                                               "ELF",
                                               4),
                                   std::string("\x7f"
                                               "ELF\x03\x01",
                                               6) +
                                       std::string(60, '\0')}) {
    try {
      ElfReader::from_memory(bytes, "input.bin");
      ADD_FAILURE() << "accepted " << bytes.size() << " bytes";
    } catch (const ElfError& e) {
      // The label given to from_memory must appear in the message, as a path does for open.
      EXPECT_NE(std::string(e.what()).find("input.bin"), std::string::npos) << e.what();
    }
  }
  try {
    ElfReader::open("/nonexistent/dir/file.elf");
    ADD_FAILURE();
  } catch (const ElfError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/dir/file.elf"), std::string::npos);
  }
}

TEST(ElfReader, MalformedHeadersAreRefused) {
  // These faults lie in the tables that the rest of the file is found through, so opening itself
  // must fail.
  for (const char* name : {"bad_shoff", "bad_phoff", "bad_shstrndx", "bad_shnum_count"}) {
    const std::string path = pellam::test::built_fixture(std::string(name) + ".elf");
    try {
      ElfReader::open(path);
      ADD_FAILURE() << name;
    } catch (const ElfError& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
}

TEST(ElfReader, SectionOutsideFileFailsOnlyWhenRead) {
  const std::string path = pellam::test::built_fixture("bad_section_offset.elf");
  auto r = ElfReader::open(path);
  const auto* text = r->section(".text");
  ASSERT_NE(text, nullptr);
  try {
    // The range is checked when the data is asked for. Opening succeeded above, and the reads
    // below show that other sections stay usable.
    r->section_data(*text);
    ADD_FAILURE();
  } catch (const ElfError& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
  EXPECT_EQ(r->section_data(*r->section(".data")), std::string_view("\x01\x02\x03\x04", 4));
  EXPECT_EQ(named(r->symtab(), "f").size(), 1u);
}

TEST(ElfReader, SymbolTableWithMissingStringTable) {
  auto r = ElfReader::open(pellam::test::built_fixture("bad_symtab_link.elf"));
  EXPECT_THROW(r->symtab(), ElfError);
  // string_at answers a bad section or offset with an empty optional, unlike symtab(), which
  // throws.
  EXPECT_FALSE(r->string_at(0x40, 0).has_value());
  // The offset of 2^30 lies far past any string table here; section 0 stands in if there is no
  // .strtab.
  EXPECT_FALSE(r->string_at(r->section(".strtab") ? r->section(".strtab")->index : 0, 1u << 30).has_value());
}

// Every prefix of a file either opens or gives ElfError; nothing reads outside the buffer.
TEST(ElfReader, TruncatedCopiesNeverCrash) {
  for (const std::string& file :
       {pellam::test::fixture("cortexm/app.elf"), pellam::test::fixture("cortexm/main.o"),
        pellam::test::fixture("aarch64/app.elf"), pellam::test::built_fixture("versions_be.elf")}) {
    const std::string bytes = slurp(file);
    // The size check also keeps bytes.size() - back below from wrapping, since back reaches 199.
    ASSERT_GT(bytes.size(), 1000u) << file;
    std::vector<size_t> lengths;
    // Cuts fall at each of the first 300 lengths, where the headers start, then at every 37th
    // length, then at each of the last 199. The odd step makes the middle cuts land at varying
    // alignments.
    for (size_t n = 0; n < 300; ++n) lengths.push_back(n);
    for (size_t n = 300; n < bytes.size(); n += 37) lengths.push_back(n);
    for (size_t back = 1; back < 200; ++back) lengths.push_back(bytes.size() - back);
    size_t opened = 0;
    for (size_t n : lengths) {
      try {
        auto r = ElfReader::from_memory(bytes.substr(0, n), "cut");
        // Counted before the reader is exercised, so a copy that opens and then throws still
        // counts as opened.
        ++opened;
        exercise(*r);
      } catch (const ElfError&) {
      }
    }
    // Section headers sit at the end: cutting anything off loses them.
    EXPECT_EQ(opened, 0u) << file;
  }
}

// Random damage to the header and the section header table gives ElfError or a usable reader.
TEST(ElfReader, CorruptedHeadersNeverCrash) {
  for (const std::string& file : {pellam::test::fixture("cortexm/main.o"), pellam::test::fixture("aarch64/app.elf"),
                                  pellam::test::built_fixture("versions_be.elf")}) {
    const std::string bytes = slurp(file);
    // The undamaged reader supplies the class, byte order and section count needed to aim the
    // damage.
    auto clean = ElfReader::from_memory(bytes, "clean");
    const bool is64 = clean->is_64();
    const auto& secs = clean->sections();
    const size_t shsize = is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    // e_shoff from the ELF header, in the file's byte order.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const bool le = clean->is_little_endian();
    // Reads n bytes at an offset as one number, with i counting from the least significant byte.
    // For big-endian 00 00 12 34, i = 0 takes 0x34 and i = 1 takes 0x12, giving 0x1234.
    auto rd = [&](size_t at, int n) {
      uint64_t v = 0;
      for (int i = 0; i < n; ++i) v |= uint64_t(p[at + (le ? i : n - 1 - i)]) << (8 * i);
      return v;
    };
    // e_shoff is 8 bytes at 0x28 in a 64-bit header and 4 bytes at 0x20 in a 32-bit one.
    const uint64_t table = is64 ? rd(0x28, 8) : rd(0x20, 4);
    // The fixed seed gives the same damage on each run, so a failure can be repeated.
    std::mt19937 rng(12345);
    for (int round = 0; round < 3000; ++round) {
      std::string b = bytes;
      const int flips = 1 + int(rng() % 4);
      for (int k = 0; k < flips; ++k) {
        size_t at;
        // About a third of the writes hit the first 64 bytes; the others fall somewhere in the
        // section header table.
        if (rng() % 3 == 0)
          at = rng() % 64;  // ELF header
        else
          at = table + rng() % (secs.size() * shsize);
        if (at >= b.size()) continue;
        // A quarter of the writes store 0xff, which tends to make sizes and offsets huge and so
        // tests the overflow checks. A random byte may equal the old one, so a round can leave the
        // file unchanged.
        b[at] = char(rng() % 4 == 0 ? 0xff : rng());
      }
      try {
        auto r = ElfReader::from_memory(std::move(b), "damaged");
        exercise(*r);
      } catch (const ElfError&) {
      }
    }
  }
}

// A regular file and a pipe show the same bytes.
TEST(ElfReader, FileAndPipeShowTheSameBytes) {
  const std::string path = pellam::test::fixture("cortexm/app.elf");
  const std::string bytes = slurp(path);
  auto mapped = ElfReader::open(path);
  EXPECT_EQ(mapped->bytes(), bytes);

  pellam::test::TempDir dir("elf-reader");
  const std::string fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO waits for the other end, so the writer needs a thread of its own; in one thread
  // the two opens would deadlock.
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);
    out << bytes;
  });
  // A pipe reports no useful size and cannot be mapped, so its bytes have to be read until the
  // writer closes it.
  auto piped = ElfReader::open(fifo);
  writer.join();
  EXPECT_EQ(piped->bytes(), bytes);
  ASSERT_EQ(piped->sections().size(), mapped->sections().size());
  EXPECT_EQ(piped->section_data(*piped->section(".text")), mapped->section_data(*mapped->section(".text")));
  EXPECT_EQ(piped->symtab().size(), mapped->symtab().size());

  // Nothing to map: an empty file, and a directory, are simply not ELF files.
  pellam::test::write_file(dir / "empty.elf", "");
  for (const std::string& p : {dir / "empty.elf", dir.path}) {
    try {
      ElfReader::open(p);
      ADD_FAILURE() << p;
    } catch (const ElfError& e) {
      EXPECT_EQ(std::string(e.what()), p + ": not an ELF file");
    }
  }
}

// Whatever is written into the file after opening, reading gives ElfError or answers, never a
// fault.
TEST(ElfReader, FileOverwrittenUnderAReaderNeverCrashes) {
  pellam::test::TempDir dir("elf-reader");
  const std::string path = dir / "app.elf";
  const std::string bytes = slurp(pellam::test::fixture("cortexm/app.elf"));
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    // The previous round left the file damaged, so each round starts by restoring it.
    pellam::test::write_file(path, bytes);
    auto r = ElfReader::open(path);
    std::string damaged = bytes;
    // The ELF and program headers at the front, the section headers at the end.
    for (int k = 0; k < 64; ++k) {
      // Odd rounds damage the last 2048 bytes and even rounds the first 256.
      const size_t at = round % 2 ? damaged.size() - 1 - rng() % 2048 : rng() % 256;
      damaged[at] = static_cast<char>(rng());
    }
    {
      // Opening for both input and output keeps the same file and its length, so the write lands
      // on the very file the reader opened.
      std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);  // in place, no truncation
      out.write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
    }
    exercise(*r);
  }
}

// Threads released together onto one reader: one of them works the fact out, the others wait
// for it rather than starting their own, and all see its answer. A second reader works it out
// anew; a computation that threw is tried again by the next caller.
TEST(ElfReader, FactIsWorkedOutOncePerReader) {
  auto r = ElfReader::open(pellam::test::fixture("cortexm/app.elf"));
  std::atomic<int> computed{0};
  auto slow_true = [&] {
    ++computed;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the others arrive meanwhile
    return true;
  };
  constexpr int kThreads = 8;
  // No thread passes the latch until all eight have arrived, so that their calls overlap.
  std::latch start(kThreads);
  std::atomic<int> yes{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      yes += r->remembered(ElfFact::built_from_rust, slow_true) ? 1 : 0;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(computed.load(), 1);
  EXPECT_EQ(yes.load(), kThreads);
  // The answer is already kept, so this function is not run and its false does not show.
  EXPECT_TRUE(r->remembered(ElfFact::built_from_rust, [] { return false; }));

  auto other = ElfReader::open(pellam::test::fixture("cortexm/app.elf"));
  EXPECT_THROW(other->remembered(ElfFact::built_from_rust, []() -> bool { throw std::runtime_error("x"); }),
               std::runtime_error);
  // The throw above left nothing behind, so this function runs. Its false is then kept as an
  // answer in its own right, and the next call does not try again.
  EXPECT_FALSE(other->remembered(ElfFact::built_from_rust, [] { return false; }));
  EXPECT_FALSE(other->remembered(ElfFact::built_from_rust, [] { return true; }));
}

// A table is read once per reader and shared: a kept table outlives the reader's copy,
// and a table that cannot be read fails every time, never as an empty table.
TEST(ElfReader, SymbolTableIsReadOncePerReader) {
  auto r = ElfReader::open(pellam::test::fixture("aarch64/app.elf"));
  for (const auto& sec : r->sections()) {
    if (sec.type != SHT_SYMTAB && sec.type != SHT_DYNSYM) continue;
    SCOPED_TRACE(sec.name);
    auto first = r->symbol_table(sec);
    // symbols() gives a separate reading to compare the shared table with.
    const std::vector<ElfSymbolEntry> read = r->symbols(sec);
    ASSERT_FALSE(read.empty());
    ASSERT_EQ(first->size(), read.size());
    for (size_t i = 0; i < read.size(); ++i) {
      EXPECT_EQ((*first)[i].name, read[i].name);
      EXPECT_EQ((*first)[i].value, read[i].value);
      EXPECT_EQ((*first)[i].version, read[i].version);
    }
    // Equal pointers show that the second call got the same table and not an equal copy.
    EXPECT_EQ(r->symbol_table(sec).get(), first.get());
    r->forget_symbol_tables();
    auto again = r->symbol_table(sec);
    // first still holds the old table, so its address cannot have been reused and different
    // pointers do mean a new reading.
    EXPECT_NE(again.get(), first.get());
    EXPECT_EQ(again->size(), first->size());
  }
  // A section that is not the reader's own is read, not kept under its index.
  ElfSection copy = *r->section(".dynsym");
  // The copy carries the same index as the reader's section and yet gets a table of its own. Both
  // results live until the end of the statement, so their addresses cannot coincide.
  EXPECT_NE(r->symbol_table(copy).get(), r->symbol_table(*r->section(".dynsym")).get());

  auto bad = ElfReader::open(pellam::test::built_fixture("bad_symtab_link.elf"));
  for (const auto& sec : bad->sections())
    if (sec.type == SHT_SYMTAB) {
      // Asked twice on purpose: the second call would succeed if the first failure had been stored
      // as an empty table.
      EXPECT_THROW(bad->symbol_table(sec), ElfError);
      EXPECT_THROW(bad->symbol_table(sec), ElfError);
    }
}

// A late reader shares a kept table, and reads one it does not keep once the tables went:
// the table it was handed goes when that reader lets it go.
TEST(ElfReader, LateReaderKeepsNoTable) {
  auto r = ElfReader::open(pellam::test::fixture("aarch64/app.elf"));
  // The reference points to the reader's own section, not a copy, since tables are kept only for
  // those.
  const ElfSection& sec = *r->first_section_of_type(SHT_SYMTAB);
  auto kept = r->symbol_table(sec);
  // While a table is kept, this call hands out that same one and reads nothing anew.
  EXPECT_EQ(r->kept_or_read_symbol_table(sec).get(), kept.get());
  r->forget_symbol_tables();
  // The returned pointer dies at the end of this statement. The weak pointer has then expired
  // unless the reader kept a reference of its own.
  std::weak_ptr<const std::vector<ElfSymbolEntry>> late = r->kept_or_read_symbol_table(sec);
  EXPECT_TRUE(late.expired());
  auto read = r->kept_or_read_symbol_table(sec);
  ASSERT_EQ(read->size(), kept->size());
  EXPECT_EQ(read->back().name, kept->back().name);
  // The late reading was not stored, so symbol_table makes another. read is still held, which
  // makes the address comparison meaningful.
  EXPECT_NE(r->symbol_table(sec).get(), read.get());

  auto bad = ElfReader::open(pellam::test::built_fixture("bad_symtab_link.elf"));
  for (const auto& s : bad->sections()) {
    if (s.type == SHT_SYMTAB) {
      EXPECT_THROW(bad->kept_or_read_symbol_table(s), ElfError);
    }
  }
}

// A file truncated, or overwritten in place, under a reader changes nothing the reader shows:
// it works on the bytes the file had when it was opened.
TEST(ElfReader, FileChangedUnderAReaderKeepsItsBytes) {
  pellam::test::TempDir dir("elf-reader");
  const std::string path = dir / "app.elf";
  const std::string bytes = slurp(pellam::test::fixture("cortexm/app.elf"));
  // The first case cuts the file to nothing; the second keeps its length and fills it with 0xff.
  for (const std::string& later : {std::string(), std::string(bytes.size(), '\xff')}) {
    pellam::test::write_file(path, bytes);
    auto r = ElfReader::open(path);
    {
      std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
      out.write(later.data(), static_cast<std::streamsize>(later.size()));
    }
    // Writing an empty string in place changes nothing, so the first case needs this call to
    // shorten the file. In the second the length is already right.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(later.size())), 0);
    // Comparing the full contents, not just the size, is what catches the overwritten case.
    EXPECT_EQ(r->bytes(), bytes);
    EXPECT_EQ(r->section_data(*r->section(".text")).size(), r->section(".text")->size);
    EXPECT_FALSE(r->symtab().empty());
  }
}

// A file that gives fewer bytes than its size says (here a kernel attribute file, whose size
// is a page) is one cut while it was read.
TEST(ElfReader, FileShorterThanItsSizeIsTruncated) {
  const std::string path = "/sys/devices/system/cpu/online";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The test only means something if the reported size exceeds the real content, for example 4096
  // against the 4 bytes of "0-7\n", so this is checked first.
  ASSERT_GT(st.st_size, static_cast<off_t>(slurp(path).size()));
  try {
    ElfReader::open(path);
    ADD_FAILURE();
  } catch (const ElfError& e) {
    // The message must tell a short read apart from a file that is simply not ELF.
    EXPECT_EQ(std::string(e.what()), path + ": the file was truncated while it was being read");
  }
}
