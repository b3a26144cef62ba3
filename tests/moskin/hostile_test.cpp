// Damaged and crafted DWARF: malformed line-program headers are refused in bounded time,
// deep DIE nesting costs linear time, and opening objects leaks nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <dwarf.h>
#include <elf.h>
#include <malloc.h>
#include <sys/mman.h>

#include "pellam/service/vorrel/support/dwarf_file.h"
#include "pellam/service/vorrel/moskin/moskin.h"
#include "pellam/service/vorrel/support/elf_reader.h"

using namespace pellam::moskin;
namespace dwarf = pellam::support::dwarf;

namespace {

// A 32-bit DWARF 5 line-program header: no standard opcodes, and `tables` for the
// directory and file entry formats, counts and entries; the unit length is filled in.
std::string v5_line_header(unsigned address_size, const std::string& tables) {
  std::string body;
  body += std::string("\x05\x00", 2);  // version 5
  body += static_cast<char>(address_size);
  body += '\0';  // segment selector size
  std::string rest;
  rest += '\x01';  // minimum instruction length
  rest += '\x01';  // maximum operations per instruction
  rest += '\x01';  // default is_stmt
  rest += '\xfb';  // line base
  rest += '\x0e';  // line range
  rest += '\x01';  // opcode base: no standard opcodes
  rest += tables;
  uint32_t hl = static_cast<uint32_t>(rest.size());
  body += std::string(reinterpret_cast<const char*>(&hl), 4) + rest;
  uint32_t ul = static_cast<uint32_t>(body.size());
  return std::string(reinterpret_cast<const char*>(&ul), 4) + body;
}

}  // namespace

TEST(LineProgram, EntryCountsAreBoundedByTheBytesThatRemain) {
  // No entry formats and a directory count of 1000 in a header of a few bytes: each entry
  // reads nothing, so a count of 2^35 once looped for ever.
  const std::string header = v5_line_header(4, std::string("\x00\xe8\x07\x00\x00", 5));
  EXPECT_THROW(dwarf::decode_line_program(header, 0, {}, {}, 4), dwarf::DwarfError);
  // The same for the file table, after one well-formed directory entry.
  const std::string files =
      v5_line_header(4, std::string("\x01\x01\x08\x01/\x00\x00\xe8\x07", 9));  // path:string "/"; 0 formats
  EXPECT_THROW(dwarf::decode_line_program(files, 0, {}, {}, 4), dwarf::DwarfError);
}

// A line program that claims 0xf0000000 bytes, as a section of zeros that a few megabytes
// decompress to can hold them: the room made ahead for its rows once came to 16 times the
// claim (std::bad_alloc); it is made for what the file holds, and the program's own fault
// is what is reported.
TEST(LineProgram, RoomForRowsIsBoundedByTheFileNotByTheClaim) {
  constexpr size_t kClaim = 0xf0000000;
  const std::string head = v5_line_header(4, std::string("\x00\x00\x00\x00", 4)) +
                           std::string("\x00\xff\xff\xff\xff\x0f", 6);  // an extended opcode past the end
  void* map = mmap(nullptr, kClaim + 4, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  std::memcpy(map, head.data(), head.size());
  const uint32_t claim = kClaim;
  std::memcpy(map, &claim, 4);
  const std::string_view sec(static_cast<const char*>(map), kClaim + 4);
  std::ifstream in(std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/cortexm/app.elf", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto file = dwarf::DwarfFile::open(*pellam::support::ElfReader::from_memory(bytes, "app.elf"));
  const dwarf::DwarfFile* const files[] = {file.get(), nullptr};
  for (const dwarf::DwarfFile* with : files) {
    try {
      dwarf::decode_line_program(sec, 0, {}, {}, 4, true, with);
      ADD_FAILURE() << "decoded";
    } catch (const dwarf::DwarfError& e) {
      EXPECT_NE(std::string(e.what()).find("line program runs past its end"), std::string::npos) << e.what();
    }
  }
  munmap(map, kClaim + 4);
}

TEST(LineProgram, AddressSizesOtherThanOneTwoFourOrEightAreRefused) {
  // One directory whose only field is an address (DW_FORM_addr = 0x01, DW_LNCT_path = 1).
  for (unsigned size : {0u, 3u, 9u, 255u}) {
    const std::string header =
        v5_line_header(size, std::string("\x01\x01\x01\x01") + std::string(size, 'A') + std::string("\x00\x00", 2));
    EXPECT_THROW(dwarf::decode_line_program(header, 0, {}, {}, size), dwarf::DwarfError) << size;
  }
  const std::string ok = v5_line_header(4, std::string("\x01\x01\x01\x01", 4) + "AAAA" + std::string("\x00\x00", 2));
  EXPECT_NO_THROW(dwarf::decode_line_program(ok, 0, {}, {}, 4));
}

TEST(DwarfFile, RelocatableObjectsDoNotLeakTheirImage) {
  // libdwfl gets its own copy of an object file to relocate; it never frees it, so each
  // open once leaked the whole file (under the sanitizers LeakSanitizer reports it too).
  std::ifstream in(std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/cortexm/util.o", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 1000u);
  auto open_once = [&] {
    auto f = dwarf::DwarfFile::open(*pellam::support::ElfReader::from_memory(bytes, "util.o"));
    ASSERT_TRUE(f->is_relocatable());
    ASSERT_NE(f->dwarf(), nullptr);
  };
  open_once();  // libelf and libdw set up what they keep for the process
  const size_t before = mallinfo2().uordblks;
  for (int i = 0; i < 20; ++i) open_once();
  EXPECT_LT(mallinfo2().uordblks - std::min(before, mallinfo2().uordblks), 10 * bytes.size());
}

namespace {

// A 64-bit AArch64 executable holding only DWARF 4: a unit whose children are `depth`
// nested lexical blocks with the subprogram "bottom" innermost, then the subprogram "after".
std::string deeply_nested_dwarf(size_t depth) {
  const std::string abbrev = std::string(
      "\x01\x11\x01\x03\x08\x00\x00"                  // 1: compile unit, children; name:string
      "\x02\x0b\x01\x00\x00"                          // 2: lexical block, children
      "\x03\x2e\x00\x03\x08\x11\x01\x12\x06\x00\x00"  // 3: subprogram; name, low_pc:addr, high_pc:data4
      "\x00",
      24);
  auto subprogram = [](const std::string& name, uint64_t low, uint32_t size) {
    std::string d = "\x03" + name + std::string(1, '\0');
    d.append(reinterpret_cast<const char*>(&low), 8);
    d.append(reinterpret_cast<const char*>(&size), 4);
    return d;
  };
  std::string dies = std::string(
                         "\x01"
                         "deep.c\0",
                         8) +
                     std::string(depth, '\x02') + subprogram("bottom", 0x1000, 0x20) + std::string(depth, '\0') +
                     subprogram("after", 0x2000, 0x10) + std::string(1, '\0');
  std::string info = std::string(
                         "\x04\x00"
                         "\x00\x00\x00\x00"
                         "\x08",
                         7) +
                     dies;  // version 4, abbrev 0, 8-byte addresses
  const uint32_t unit_length = static_cast<uint32_t>(info.size());
  info.insert(0, reinterpret_cast<const char*>(&unit_length), 4);
  const std::string shstrtab = std::string("\0.debug_abbrev\0.debug_info\0.shstrtab\0", 37);

  std::string file(sizeof(Elf64_Ehdr), '\0');
  auto place = [&](const std::string& bytes) {
    size_t at = file.size();
    file += bytes;
    return at;
  };
  const size_t abbrev_at = place(abbrev), info_at = place(info), names_at = place(shstrtab);
  while (file.size() % 8) file += '\0';
  Elf64_Shdr sh[4] = {};
  auto section = [&](Elf64_Shdr& h, uint32_t name, size_t at, size_t size, uint32_t type) {
    h.sh_name = name;
    h.sh_type = type;
    h.sh_offset = at;
    h.sh_size = size;
    h.sh_addralign = 1;
  };
  section(sh[1], 1, abbrev_at, abbrev.size(), SHT_PROGBITS);
  section(sh[2], 15, info_at, info.size(), SHT_PROGBITS);
  section(sh[3], 27, names_at, shstrtab.size(), SHT_STRTAB);
  Elf64_Ehdr eh = {};
  memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_EXEC;
  eh.e_machine = EM_AARCH64;
  eh.e_version = EV_CURRENT;
  eh.e_ehsize = sizeof(Elf64_Ehdr);
  eh.e_shentsize = sizeof(Elf64_Shdr);
  eh.e_shnum = 4;
  eh.e_shstrndx = 3;
  eh.e_shoff = file.size();
  file.append(reinterpret_cast<const char*>(sh), sizeof sh);
  memcpy(file.data(), &eh, sizeof eh);
  return file;
}

}  // namespace

// 100,000 nested DIEs: the walks once skipped each DIE's subtree again for every ancestor
// (20,000 took 28 s; this many would take the better part of an hour).
TEST(DieWalk, DeepNestingIsWalkedOnceInFileOrder) {
  constexpr size_t kDepth = 100000;
  const std::string bytes = deeply_nested_dwarf(kDepth);
  auto file = dwarf::DwarfFile::open(*pellam::support::ElfReader::from_memory(bytes, "deep.elf"));
  ASSERT_NE(file->dwarf(), nullptr);
  Dwarf_Die cudie;
  ASSERT_NE(dwarf_offdie(file->dwarf(), 11, &cudie), nullptr);

  struct Seen {
    int tag;
    size_t depth;
  };
  std::vector<Seen> seen;
  dwarf::walk_dies(&cudie, [&](Dwarf_Die& die, size_t depth) {
    seen.push_back({dwarf_tag(&die), depth});
    return true;
  });
  ASSERT_EQ(seen.size(), kDepth + 2);
  for (size_t i = 0; i < kDepth; ++i) ASSERT_EQ(seen[i].depth, i);
  EXPECT_EQ(seen[kDepth].tag, DW_TAG_subprogram);
  EXPECT_EQ(seen[kDepth].depth, kDepth);
  EXPECT_EQ(seen[kDepth + 1].tag, DW_TAG_subprogram);
  EXPECT_EQ(seen[kDepth + 1].depth, 0u);

  // A visit that answers false skips the subtree, not what follows it.
  seen.clear();
  dwarf::walk_dies(&cudie, [&](Dwarf_Die& die, size_t depth) {
    seen.push_back({dwarf_tag(&die), depth});
    return depth < 5;
  });
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[5].depth, 5u);
  EXPECT_EQ(seen[6].tag, DW_TAG_subprogram);
  EXPECT_EQ(seen[6].depth, 0u);

  // The resolver's subprogram map, through the same walk.
  ResolverOptions opts;
  opts.use_cache = false;
  DWARFResolver resolver(pellam::support::ElfReader::from_memory(bytes, "deep.elf"), "armcortexm", opts);
  EXPECT_EQ(resolver.dwarf_addresses().at("bottom"), (Span{0x1000, 0x1020}));
  EXPECT_EQ(resolver.dwarf_addresses().at("after"), (Span{0x2000, 0x2010}));
}
