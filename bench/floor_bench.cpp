// The least work a listing of an ELF with source lines takes, on one thread: capstone decodes
// and formats every executable section, libdw reads every line table, and BYTES bytes are
// written to a file (then removed). bench/core.sh sets vorrel's processor time against it.
//   floor_bench ELF BYTES SCRATCH_FILE
#include <capstone/capstone.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
double cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One executable section: its load address, so that the printed addresses are real ones, and an
// own copy of its bytes.
struct Code {
  uint64_t addr;
  std::vector<uint8_t> bytes;
};

// Decodes and formats every instruction into one reused buffer; returns the instruction count.
size_t decode_and_format(const std::vector<Code>& code, bool thumb, size_t& chars) {
  csh cs;
  cs_arch arch = thumb ? CS_ARCH_ARM : CS_ARCH_ARM64;
  // M-profile Thumb for the 32-bit case; CS_MODE_ARM is zero, which for ARM64 just means the
  // little-endian default.
  cs_mode mode = thumb ? cs_mode(CS_MODE_THUMB | CS_MODE_MCLASS) : CS_MODE_ARM;
  if (cs_open(arch, mode, &cs) != CS_ERR_OK) return 0;
  cs_insn* insn = cs_malloc(cs);
  std::string out;
  out.reserve(1 << 20);
  size_t n = 0;
  char line[256];
  // The smallest instruction size, used both as the least tail worth decoding and as the skip over
  // undecodable bytes.
  size_t step = thumb ? 2 : 4;
  for (const Code& c : code) {
    const uint8_t* p = c.bytes.data();
    size_t left = c.bytes.size();
    uint64_t addr = c.addr;
    while (left >= step) {
      // On success capstone itself advances p, left and addr; on failure it leaves them, so the
      // else branch must move all three or the loop would never end. In Thumb, a bad unit at 0x100
      // with 6 bytes left resumes at 0x102 with 4.
      if (cs_disasm_iter(cs, &p, &left, &addr, insn)) {
        int k = std::snprintf(line, sizeof line, " %" PRIx64 ":  %s %s\n", insn->address, insn->mnemonic, insn->op_str);
        out.append(line, size_t(k));
        ++n;
      } else {
        p += step;
        left -= step;
        addr += step;
      }
      // Clearing keeps the capacity, so the text of a large ELF never piles up in memory; chars
      // carries the running total, and the remainder is added after the loop.
      if (out.size() > (1 << 20)) {
        chars += out.size();
        out.clear();
      }
    }
  }
  chars += out.size();
  cs_free(insn, 1);
  cs_close(&cs);
  return n;
}

// Reads every line table entry (address, line, file); returns the number of rows.
size_t read_lines(Elf* elf) {
  Dwarf* dw = dwarf_begin_elf(elf, DWARF_C_READ, nullptr);
  // Without DWARF the line-table part counts zero rows instead of failing the run.
  if (!dw) return 0;
  size_t rows = 0;
  uint64_t sum = 0;
  Dwarf_Off off = 0, next = 0;
  size_t hsize = 0;
  while (dwarf_nextcu(dw, off, &next, &hsize, nullptr, nullptr, nullptr) == 0) {
    Dwarf_Die die;
    // The unit's DIE follows its header directly, hence off + hsize.
    if (dwarf_offdie(dw, off + hsize, &die)) {
      Dwarf_Lines* lines = nullptr;
      size_t count = 0;
      if (dwarf_getsrclines(&die, &lines, &count) == 0) {
        for (size_t i = 0; i < count; ++i) {
          Dwarf_Line* l = dwarf_onesrcline(lines, i);
          Dwarf_Addr a = 0;
          int ln = 0;
          dwarf_lineaddr(l, &a);
          dwarf_lineno(l, &ln);
          const char* f = dwarf_linesrc(l, nullptr, nullptr);
          // Uses all three results, including a byte of the file name, so each look-up has an
          // effect; the sum may wrap harmlessly.
          sum += a + uint64_t(ln) + (f ? uint8_t(f[0]) : 0);
          ++rows;
        }
      }
    }
    off = next;
  }
  // Releases the line tables too; the Elf handle still belongs to main.
  dwarf_end(dw);
  // Kept, so that the reads are not optimised away.
  static volatile uint64_t sink;
  sink = sum;
  return rows;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: floor_bench ELF BYTES SCRATCH_FILE\n");
    return 2;
  }
  // libelf requires this call before elf_begin.
  elf_version(EV_CURRENT);
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0) return 3;
  // Starts before the ELF is opened, so section reading and copying count towards decode+format.
  double t0 = cpu();
  Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
  GElf_Ehdr eh;
  if (!elf || !gelf_getehdr(elf, &eh)) return 3;
  // EM_ARM is decoded as Thumb throughout, and any other machine as AArch64.
  bool thumb = eh.e_machine == EM_ARM;
  std::vector<Code> code;
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr sh;
    gelf_getshdr(scn, &sh);
    if (sh.sh_type != SHT_PROGBITS || !(sh.sh_flags & SHF_EXECINSTR)) continue;
    Elf_Data* d = elf_getdata(scn, nullptr);
    if (!d || !d->d_buf) continue;
    const auto* b = static_cast<const uint8_t*>(d->d_buf);
    code.push_back({sh.sh_addr, std::vector<uint8_t>(b, b + d->d_size)});
  }
  size_t chars = 0;
  size_t insns = decode_and_format(code, thumb, chars);
  double t1 = cpu();
  size_t rows = read_lines(elf);
  double t2 = cpu();
  // Only after read_lines, which reads through this handle.
  elf_end(elf);
  close(fd);

  unsigned long long bytes = std::strtoull(argv[2], nullptr, 10);
  int out = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) return 5;
  std::vector<char> chunk(1 << 20, 'x');
  // Whole 1 MiB chunks, then the rest: 2500000 bytes go out as 1048576, 1048576 and 402848.
  for (unsigned long long left = bytes; left > 0;) {
    size_t n = left < chunk.size() ? size_t(left) : chunk.size();
    if (write(out, chunk.data(), n) != ssize_t(n)) return 5;
    left -= n;
  }
  close(out);
  unlink(argv[3]);
  // Taken after close and unlink, so the writing share includes removing the file; the three
  // shares add up to t3 - t0.
  double t3 = cpu();
  std::printf(
      "floor %.3f s: decode+format %.3f s (%zu instructions, %zu chars), line table %.3f s (%zu rows), "
      "writing %.3f s (%llu bytes)\n",
      t3 - t0, t1 - t0, insns, chars, t2 - t1, rows, t3 - t2, bytes);
  return 0;
}
