/*
 * Lists the function and variable symbols of ELF files. run() parses the arguments, process()
 * chooses the files, and process_file() opens each one, makes the handlers and starts the walk in
 * _process_elf(). The walk finds each symbol's section, cuts its bytes out and passes the record
 * to the callback and then to the handlers, which print a table or write a CSV; close() must
 * follow the last symbol. Symbol bytes are views into the open reader, so the reader must outlive
 * the walk. Lines for standard output share the buffer g_out, which has to be flushed at the end.
 */
#include "pellam/service/vorrel/garvul/garvul.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include "pellam/service/vorrel/support/argparse.h"
#include "pellam/service/vorrel/support/capstone.h"
#include "pellam/service/vorrel/support/csv.h"
#include "pellam/service/vorrel/support/elf_names.h"
#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/posixpath.h"
#include "pellam/service/vorrel/support/program.h"
#include "pellam/service/vorrel/support/sink.h"
#include "pellam/service/vorrel/support/text_input.h"
#include "pellam/service/vorrel/utility/utility.h"

namespace pellam::garvul {
namespace fs = std::filesystem;

namespace {

constexpr uint64_t SHF_EXECINSTR = 0x4;
constexpr uint32_t SHT_SYMTAB = 2, SHT_NOBITS = 8, SHT_DYNSYM = 11;
constexpr uint16_t EM_ARM = 40;

// A name that is not a key here becomes UNKNOWN in _get_symbol_type(), and the walk passes such
// symbols over.
const std::map<std::string, SymbolType> kElfTypeToSymType = {
    {"STT_NOTYPE", SymbolType::NOTYPE},
    {"STT_OBJECT", SymbolType::OBJECT},
    {"STT_FUNC", SymbolType::FUNC},
    {"STT_SECTION", SymbolType::SECTION},
    {"STT_FILE", SymbolType::FILE},
    {"STT_COMMON", SymbolType::COMMON},
    {"STT_TLS", SymbolType::TLS},
    {"STT_LOOS", SymbolType::LOOS},
    {"STT_HIOS", SymbolType::HIOS},
    {"STT_LOPROC", SymbolType::LOPROC},
    {"STT_SPARC_REGISTER", SymbolType::SPARC_REGISTER},
    {"STT_HIPROC", SymbolType::HIPROC},
};

std::string hex8(uint64_t v) { return fmt::format("{:08x}", v); }

// Buffered standard output, written under the programs' one rule for its failures.
struct Output {
  std::string buf;
  // Borrowed, not owned: the stream must live until set_output_stream() replaces it. Null means
  // the process's standard output.
  std::ostream* redirect = nullptr;

  void flush() {
    if (buf.empty()) return;
    std::string pending;
    // The buffer is emptied before the write, so text whose write throws is not written a second
    // time by a later flush.
    pending.swap(buf);
    if (redirect) {
      *redirect << pending;
      // A stream in a failed state ends the output in the same way as a closed pipe does: run()
      // catches OutputClosed and stops quietly.
      if (!*redirect) throw OutputClosed();
      return;
    }
    support::write_stdout(pending);
  }
};
// One buffer for the whole process and without a lock, so printing calls must not overlap.
Output g_out;

}  // namespace

Logger logger() {
  // Made at the first call and shared by the later ones, which does not depend on the order in
  // which globals are set up.
  static Logger log = support::get_logger("garvul");
  return log;
}

std::string symbol_type_name(SymbolType t) {
  switch (t) {
    case SymbolType::NOTYPE:
      return "NOTYPE";
    case SymbolType::OBJECT:
      return "OBJECT";
    case SymbolType::FUNC:
      return "FUNC";
    case SymbolType::SECTION:
      return "SECTION";
    case SymbolType::FILE:
      return "FILE";
    case SymbolType::COMMON:
      return "COMMON";
    case SymbolType::TLS:
      return "TLS";
    case SymbolType::LOOS:
      return "LOOS";
    case SymbolType::HIOS:
      return "HIOS";
    case SymbolType::LOPROC:
      return "LOPROC";
    case SymbolType::HIPROC:
      return "HIPROC";
    case SymbolType::UNKNOWN:
      return "UNKNOWN";
  }
  // A value outside the cases above prints as its number, so a table row or repr never fails on
  // it.
  return std::to_string(static_cast<int>(t));
}

std::string symbol_status_name(SymbolStatus s) {
  switch (s) {
    case SymbolStatus::OK:
      return "OK";
    case SymbolStatus::NO_SECTION:
      return "NO_SECTION";
    case SymbolStatus::BAD_SECTION:
      return "BAD_SECTION";
  }
  return std::to_string(static_cast<int>(s));
}

// Follows Python's slice rules. Negative positions count from the end, positions past the end are
// cut back, and a reversed range is empty. With 10 bytes, slice(2, 20) gives 8 bytes, slice(-3,
// 10) the last 3 and slice(6, 4) none. The result shares the bytes and copies nothing; for
// zero-filled data only the length is carried.
Bytes Bytes::slice(int64_t beg, int64_t end) const {
  const int64_t n = static_cast<int64_t>(size());
  auto clamp = [n](int64_t i) { return i < 0 ? std::max<int64_t>(0, n + i) : std::min(i, n); };
  int64_t b = clamp(beg), e = clamp(end);
  uint64_t len = e > b ? static_cast<uint64_t>(e - b) : 0;
  Bytes out;
  if (is_zero) {
    out.is_zero = true;
    out.zeros = len;
  } else {
    out.view = len ? view.substr(static_cast<size_t>(b), len) : std::string_view();
  }
  return out;
}

void set_output_stream(std::ostream* out) {
  // Text already buffered belongs to the old target, so it goes out before the switch. If this
  // flush throws, the old target stays.
  g_out.flush();
  g_out.redirect = out;
}

void print_line(const std::string& line, bool is_error) {
  if (is_error) {
    // Lines printed earlier come out before the error line, which keeps the two streams in order
    // on a terminal.
    g_out.flush();
    const std::string text = line + "\n";
    std::string_view rest = text;
    while (!rest.empty()) {
      // write() may take only part of the text, so the loop goes on with the rest; a call
      // interrupted by a signal is tried again.
      const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (n >= 0) {
        rest.remove_prefix(static_cast<size_t>(n));
      } else if (errno != EINTR) {
        throw OutputClosed();  // a failed write to the error stream has nowhere to be told
      }
    }
    return;
  }
  g_out.buf += line;
  g_out.buf += '\n';
  // Written out once 65536 bytes have gathered, after a whole line. What is left below that size
  // waits for an explicit flush, which is why process_file() and run() end with one.
  if (g_out.buf.size() >= (1u << 16)) g_out.flush();
}

// All the bits of `flag` must be present, not just one: 0x6 contains 0x4, but 0x4 does not contain
// 0x6.
bool _is_flag_set(uint64_t n, uint64_t flag) { return (n & flag) == flag; }

// The result keeps the order of the section headers, and the indices used by
// _get_align_section_indices() and _remap_symbol() are positions in it.
std::vector<ElfSection> get_sections(const support::ElfReader& elf) {
  std::vector<ElfSection> out;
  out.reserve(elf.sections().size());
  for (const auto& s : elf.sections()) {
    ElfSection e;
    e.beg = s.addr;
    e.size = s.size;
    // The cast comes before the subtraction, so an empty section at address 0 gives -1 and not the
    // largest unsigned value.
    e.end = static_cast<int64_t>(s.addr + s.size) - 1;
    e.name = s.name;
    e.type = support::section_type_name(s.type);
    e.exec = _is_flag_set(s.flags, SHF_EXECINSTR);
    if (s.type == SHT_NOBITS) {
      // Zeros on demand: a large .bss costs nothing until a symbol in it is cut.
      e.data.is_zero = true;
      e.data.zeros = s.size;
    } else {
      // A view into the reader's data, valid only while `elf` is open.
      e.data.view = elf.section_data(s);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Pairs each run-time section with the ROM section holding its code, by the name left when the
// suffix is cut. An "X_ALIGN" without contents at index 7 and an executable "X_ROM_SEC" at index 3
// share the base "X" and give the pair (7, 3). A section without a partner is left out.
std::vector<std::pair<int, int>> _get_align_section_indices(const std::vector<ElfSection>& sections) {
  static const std::vector<std::string> align_suffixes = {"_ALIGN", "_SEC"};
  static const std::vector<std::string> rom_sec_suffixes = {"_ROM_SEC"};
  std::vector<std::pair<int, std::string>> rom, aligned;
  for (size_t i = 0; i < sections.size(); ++i) {
    const auto& s = sections[i];
    // The flag and type must be tested as well as the name, because "X_ROM_SEC" also ends in
    // "_SEC".
    if (s.exec && s.type == "SHT_PROGBITS") {
      for (const auto& suf : rom_sec_suffixes)
        if (s.name.ends_with(suf)) rom.emplace_back(static_cast<int>(i), suf);
    } else if (!s.exec && s.type == "SHT_NOBITS") {
      for (const auto& suf : align_suffixes)
        if (s.name.ends_with(suf)) aligned.emplace_back(static_cast<int>(i), suf);
    }
  }
  std::vector<std::pair<int, int>> pairs;
  for (const auto& [ai, asuf] : aligned) {
    const std::string& an = sections[ai].name;
    std::string base = an.substr(0, an.size() - asuf.size());
    for (const auto& [ri, rsuf] : rom) {
      const std::string& rn = sections[ri].name;
      if (rn.substr(0, rn.size() - rsuf.size()) == base) {
        pairs.emplace_back(ai, ri);
        // The first ROM section with the same base wins, so a run-time section appears in at most
        // one pair.
        break;
      }
    }
  }
  return pairs;
}

// Finds the section holding the address and moves a function from its run-time section to the ROM
// image. The caller reads the outcome from two fields: a negative index means no section, an error
// text with an index means a section without usable code, and an empty error means success.
RemapResult _remap_symbol(const std::vector<ElfSection>& sections,
                          const std::vector<std::pair<int, int>>& align_section_indices, uint64_t symbol_addr,
                          SymbolType symbol_type) {
  int sec_index = -1;
  for (size_t i = 0; i < sections.size(); ++i) {
    const auto& s = sections[i];
    // Compares with the last address, because beg + size would wrap to 0 for a section that ends
    // at the top of the address space. The size test comes first, as size - 1 would wrap for an
    // empty one.
    if (s.size > 0 && s.beg <= symbol_addr && symbol_addr <= s.beg + (s.size - 1)) {
      sec_index = static_cast<int>(i);
      break;
    }
  }
  if (sec_index < 0) return {-1, symbol_addr, "addr. unmatched: " + hex8(symbol_addr)};
  // Only functions need executable bytes. A variable keeps the section and address it was found
  // with.
  if (symbol_type != SymbolType::FUNC) return {sec_index, symbol_addr, ""};
  const auto& sec = sections[sec_index];
  if (sec.exec && sec.type == "SHT_PROGBITS") return {sec_index, symbol_addr, ""};
  if (align_section_indices.empty()) return {sec_index, symbol_addr, "no good section: " + hex8(symbol_addr)};
  for (const auto& [ai, ri] : align_section_indices) {
    const auto& a = sections[ai];
    const auto& r = sections[ri];
    // The bound is the ROM image's size, since the bytes are read from there. With a.beg 0x1000,
    // r.beg 0x8000 and r.size 0x200, address 0x1010 becomes 0x8010, while 0x1200 is past the image
    // and the next pair is tried.
    if (a.beg <= symbol_addr && symbol_addr - a.beg < r.size) {
      // The image in ROM starts where the run-time copy starts: one base, one offset.
      uint64_t rom_sec_off = symbol_addr - a.beg;
      return {ri, r.beg + rom_sec_off, ""};
    }
  }
  return {sec_index, symbol_addr, "failed to remap: " + hex8(symbol_addr)};
}

SymbolType _get_symbol_type(const std::string& type_str) {
  auto it = kElfTypeToSymType.find(type_str);
  if (it != kElfTypeToSymType.end()) return it->second;
  PELLAM_LOG_WARNING(logger(), "unknown symbol type: {}", type_str);
  return SymbolType::UNKNOWN;
}

// Goes through both the full and the dynamic symbol tables and skips whatever is neither a
// function nor a variable. A symbol that cannot be placed is still passed on, with its status set
// and no bytes, so one bad entry does not end the walk.
void _process_elf(const support::ElfReader& elf, const std::string& filename, bool include_functions,
                  bool include_variables, const std::vector<SymbolHandler*>& symbol_handlers,
                  const Callback& callback) {
  PELLAM_LOG_INFO(logger(), "ELF: {}", filename);
  std::string stt_file;
  uint64_t num_functions = 0, num_variables = 0, num_func_nidx = 0, num_func_bidx = 0;
  const std::vector<ElfSection> sections = get_sections(elf);
  const auto pairs = _get_align_section_indices(sections);
  const bool arm = elf.machine() == EM_ARM;

  for (const auto& table : elf.sections()) {
    if (table.type != SHT_SYMTAB && table.type != SHT_DYNSYM) continue;
    for (const auto& es : elf.symbols(table)) {
      SymbolType type = _get_symbol_type(support::symbol_type_name(es.type));
      if (type == SymbolType::FILE) {
        // Kept for the local symbols that follow, as ELF lists a source file's entry ahead of its
        // locals.
        stt_file = es.name;
        continue;
      }
      if (type == SymbolType::FUNC) {
        if (!include_functions) continue;
        ++num_functions;
      } else if (type == SymbolType::OBJECT) {
        if (!include_variables) continue;
        ++num_variables;
      } else {
        continue;
      }
      Symbol sym;
      sym.bind = support::symbol_bind_name(es.bind);
      // Local names can repeat between source files, so the file name is put in front: "init"
      // after the file entry "a.c" becomes "a.c_init". Other bindings keep their plain name.
      sym.name = sym.bind == "STB_LOCAL" ? stt_file + "_" + es.name : es.name;
      // Saved for the callback, because sym.addr may become a ROM address below.
      const uint64_t original_symbol_addr = es.value;
      RemapResult r = _remap_symbol(sections, pairs, es.value, type);
      if (!r.error.empty())
        PELLAM_LOG_WARNING(logger(), "{}. type: {}. name: {}", r.error, symbol_type_name(type), sym.name);
      sym.addr = r.addr;
      sym.size = es.size;
      sym.type = type;
      // This walk has just one name to give, so the short and long forms are the same and the
      // namespace keeps its default.
      sym.name_short = sym.name;
      sym.name_long = sym.name;
      if (r.sec_index < 0) {
        sym.status = SymbolStatus::NO_SECTION;
        ++num_func_nidx;
      } else if (!r.error.empty()) {
        sym.status = SymbolStatus::BAD_SECTION;
        ++num_func_bidx;
      } else {
        sym.status = SymbolStatus::OK;
        const ElfSection& sec = sections[r.sec_index];
        // A Thumb function's code starts at the even address below its value.
        uint64_t code_addr = arm && type == SymbolType::FUNC ? sym.addr & ~uint64_t{1} : sym.addr;
        // With a section at 0x8000 and a Thumb function of value 0x8011 and size 0x10, the code
        // starts at 0x8010 and the slice runs from 0x10 to 0x20. sym.addr keeps the odd value. A
        // symbol that runs past its section gets fewer bytes than its size, which _dump_asm()
        // checks.
        int64_t data_beg = static_cast<int64_t>(code_addr - sec.beg);
        int64_t data_end = data_beg + static_cast<int64_t>(sym.size);
        sym.data = sec.data.slice(data_beg, data_end);
      }
      // The callback comes before the handlers. Both see a record whose bytes are views into the
      // reader, so whoever keeps them must copy.
      if (callback) callback(original_symbol_addr, sym);
      for (SymbolHandler* h : symbol_handlers) h->handle(sym);
    }
  }
  if (include_variables) PELLAM_LOG_INFO(logger(), "variables: {}", num_variables);
  if (include_functions) {
    PELLAM_LOG_INFO(logger(), "functions: {}", num_functions);
    if (num_func_nidx) PELLAM_LOG_WARNING(logger(), "no section index: {}", num_func_nidx);
    if (num_func_bidx) PELLAM_LOG_WARNING(logger(), "bad section index: {}", num_func_bidx);
  }
}

// ---------------------------------------------------------------------------------------------
// Handlers

struct StdSymbolHandler::Impl {
  std::unique_ptr<support::Capstone> cs;             // only when the listing disassembles
  bool thumb = false;                                // ARM: odd function values mark Thumb code at the even address
  std::vector<std::pair<std::string, uint64_t>> em;  // mnemonic -> count, first-counted order
};

// The heading is printed last, so a failure to set up the disassembler leaves no half-begun table
// in the output.
StdSymbolHandler::StdSymbolHandler(const support::ElfReader& elf, bool disasm) : impl_(std::make_unique<Impl>()) {
  if (disasm) {
    utility::ArchAndMode am = utility::get_arch_and_mode(elf, "");
    if (!am.error.empty()) throw std::runtime_error(am.error);
    // Both values are optional and are dereferenced just below, so a missing one has to stop here.
    if (!am.cs_arch || !am.cs_mode) throw std::runtime_error("no disassembler for " + elf.path());
    try {
      impl_->cs = std::make_unique<support::Capstone>(
          *am.cs_arch, *am.cs_mode, support::Capstone::Options{.detail = false, .skip_data = am.skip_data});
    } catch (const std::runtime_error&) {
      throw std::runtime_error("capstone: cannot open a disassembler for " + elf.path());
    }
    // Set only for a listing that disassembles; nothing else reads it.
    impl_->thumb = elf.machine() == EM_ARM;
  }
  print_line("  address   size      type      name");
}

StdSymbolHandler::~StdSymbolHandler() = default;

void StdSymbolHandler::handle(const Symbol& symbol) {
  const char* mark = symbol.status == SymbolStatus::NO_SECTION    ? "N"
                     : symbol.status == SymbolStatus::BAD_SECTION ? "B"
                                                                  : " ";
  print_line(fmt::format("{} {:08x}  {:08x}  {:<8}  {:<30}", mark, symbol.addr, symbol.size,
                         symbol_type_name(symbol.type), symbol.name));
  // Only a function that was placed has code to show. Variables and symbols marked N or B keep
  // their single line.
  if (impl_->cs && symbol.status == SymbolStatus::OK && symbol.type == SymbolType::FUNC && symbol.data)
    _dump_asm(symbol.addr, symbol.size, *symbol.data);
}

void StdSymbolHandler::_dump_asm(uint64_t addr, uint64_t size, const Bytes& data) {
  // Short bytes and decoding that stops early (literal pools, data in code) are reported and
  // the listing goes on: one odd function must not end a listing of thousands.
  if (size != data.size()) {
    PELLAM_LOG_WARNING(logger(), "size: {}. data: {}", size, data.size());
    print_line("");
    return;
  }
  if (size == 0) {
    print_line("...");
    print_line("");
    return;
  }
  std::string owned;
  std::string_view code = data.view;
  if (data.is_zero) {
    // Zero-filled data has a length but no bytes behind its view, so real zeros are made for the
    // decoder. `owned` must live until decoding ends, because `code` points into it.
    owned = data.str();
    code = owned;
  }
  uint64_t total_size = 0;
  std::string end_mnemonic;
  // The address is made even to match the bytes, which were cut from the even address. Clearing
  // the low bit leaves an already even address as it is.
  impl_->cs->decode(code, impl_->thumb ? addr & ~uint64_t{1} : addr, [&](const cs_insn& insn) {
    print_line(fmt::format("{:08x}  {:02x}  {} {}", insn.address, insn.size, insn.mnemonic, insn.op_str));
    // Overwritten at each instruction, so after decoding it holds the last one's mnemonic, which
    // is what gets counted.
    end_mnemonic = insn.mnemonic;
    total_size += insn.size;
    return true;
  });
  if (total_size != size) {
    PELLAM_LOG_WARNING(logger(), "size: {}. processed: {}", size, total_size);
  } else {
    // Only a function decoded to its full size is counted, since otherwise the last mnemonic is
    // not its real end. A linear search over a vector keeps the order of first appearance for
    // close().
    auto it = std::find_if(impl_->em.begin(), impl_->em.end(), [&](const auto& e) { return e.first == end_mnemonic; });
    if (it == impl_->em.end())
      impl_->em.emplace_back(end_mnemonic, 1);
    else
      ++it->second;
  }
  print_line("");
}

// Prints the counts in the form of a Python dict, for example end_mnemonics: {'bx': 12, 'pop': 3}.
// Without a disassembler nothing was counted and nothing is printed.
void StdSymbolHandler::close() {
  if (!impl_->cs) return;
  std::string text = "{";
  for (size_t i = 0; i < impl_->em.size(); ++i)
    text += fmt::format("{}'{}': {}", i ? ", " : "", impl_->em[i].first, impl_->em[i].second);
  print_line("end_mnemonics: " + text + "}");
}

struct CSVSymbolHandler::Impl {
  std::string path;
  std::unique_ptr<support::FileStream> file;  // the csv appears under its name only when closed
  bool open = false;
};

namespace {
// The directory of the running executable, read from Linux's /proc; inside a Python process that
// is the interpreter's. If the link cannot be read, the current directory is used.
std::string script_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path().string() : exe.parent_path().string();
}
}  // namespace

// Builds the CSV's absolute path and creates its directory on the way. "/data/app.elf" with the
// output path "/maps" gives "/maps/app.elf.csv", the ELF's own extension being kept.
std::string CSVSymbolHandler::_get_output_file(const std::string& elf_path, const std::string& out_path) {
  if (elf_path.empty()) throw std::runtime_error("empty elf path");
  std::string name = support::posixpath::basename(elf_path);
  if (name.empty()) throw std::runtime_error("empty csv filename. elf: " + elf_path);
  std::string dir = out_path.empty() ? script_dir() : out_path;
  // Only a lone "~" or a leading "~/" stands for the home directory; a name such as "~x" is used
  // as it is written.
  if (dir[0] == '~' && (dir.size() == 1 || dir[1] == '/')) {
    const char* home = std::getenv("HOME");
    dir = std::string(home ? home : "") + dir.substr(1);
  }
  std::error_code ec;
  if (fs::is_regular_file(dir, ec)) throw std::runtime_error("file exists at the output directory: " + dir);
  std::error_code made;
  fs::create_directories(dir, made);
  // The test is whether the directory is there now, since create_directories also returns false
  // for one that existed before. Its error code only adds the reason to the message.
  if (!fs::is_directory(dir, ec))
    throw std::runtime_error("failed to create directory: " + dir + (made ? ": " + made.message() : ""));
  std::string path = fs::absolute(fs::path(dir) / (name + ".csv")).lexically_normal().string();
  PELLAM_LOG_INFO(logger(), "CSV: {}", path);
  return path;
}

CSVSymbolHandler::CSVSymbolHandler(const std::string& elf_path, const std::string& out_path)
    : impl_(std::make_unique<Impl>()) {
  impl_->path = _get_output_file(elf_path, out_path);
  try {
    impl_->file = std::make_unique<support::FileStream>(impl_->path);
  } catch (const support::IoError& e) {
    throw std::runtime_error(std::string("cannot open ") + impl_->path + ": " + e.reason);
  }
  // Set only once the file has been opened, so it tells close() that there is something to finish.
  impl_->open = true;
  *impl_->file << support::csv::format_row({"symbol", "name", "long_name", "start_address", "size", "namespace"});
}

CSVSymbolHandler::~CSVSymbolHandler() = default;

void CSVSymbolHandler::handle(const Symbol& symbol) {
  // Symbols without a usable section are left out of the CSV; only the printed table shows them.
  // Addresses and sizes are written in decimal here, while the table has them in hex.
  if (symbol.status != SymbolStatus::OK) return;
  *impl_->file << support::csv::format_row({symbol.name, symbol.name_short, symbol.name_long,
                                            std::to_string(symbol.addr), std::to_string(symbol.size),
                                            symbol.namespace_});
}

void CSVSymbolHandler::close() {
  if (!impl_->open) return;
  // Cleared before the file is closed, so a second call does nothing even if the first one failed.
  impl_->open = false;
  try {
    impl_->file->close();
  } catch (const support::IoError&) {
    throw std::runtime_error("failed to write " + impl_->path);
  }
}

// ---------------------------------------------------------------------------------------------
// Driver

void process_file(const std::string& filepath, bool include_functions, bool include_variables,
                  const std::string& output_symmap_dir, bool silent, bool disasm, const Callback& callback) {
  // A damaged ELF is still an ELF: the reader says what is wrong with it.
  if (!support::starts_as_elf(filepath)) throw std::runtime_error("file is not elf: " + filepath);
  try {
    auto elf = support::ElfReader::open(filepath);
    std::vector<std::unique_ptr<SymbolHandler>> owned;
    if (!silent) owned.push_back(std::make_unique<StdSymbolHandler>(*elf, disasm));
    // An empty directory means no CSV at all here, so the fallback to the executable's directory
    // is not reached from this call.
    if (!output_symmap_dir.empty()) owned.push_back(std::make_unique<CSVSymbolHandler>(filepath, output_symmap_dir));
    std::vector<SymbolHandler*> handlers;
    for (auto& h : owned) handlers.push_back(h.get());
    _process_elf(*elf, filepath, include_functions, include_variables, handlers, callback);
    // Reached only when the walk has ended normally: an exception in it passes over the closing of
    // the handlers.
    for (auto* h : handlers) h->close();
    g_out.flush();
  } catch (const support::OutOfMemory&) {
    // Already in its final form, so it goes on unchanged; a plain bad_alloc is given the file's
    // name below.
    throw;
  } catch (const std::bad_alloc&) {
    throw support::OutOfMemory(filepath);
  }
}

void process(const std::string& path, bool include_functions, bool include_variables,
             const std::string& output_symmap_dir, bool silent, bool disasm) {
  try {
    // A path that does not exist is let through at this point and ends at the last throw of this
    // function as "path not found".
    support::require_input(path, support::InputKind::FileOrDirectory);
  } catch (const support::InputOpenError& e) {
    // A path that is there but cannot be read says why, rather than passing for no ELF.
    if (e.err != ENOENT) throw;
  }
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    process_file(path, include_functions, include_variables, output_symmap_dir, silent, disasm);
    return;
  }
  if (fs::is_directory(path, ec)) {
    // Looks at one level only, in whatever order the file system gives. Files that are not ELF are
    // passed over here, whereas a single path that is not ELF is an error. An exception from one
    // file ends the whole run.
    for (const auto& entry : fs::directory_iterator(path)) {
      std::string p = fs::absolute(entry.path()).lexically_normal().string();
      if (support::starts_as_elf(p))
        process_file(p, include_functions, include_variables, output_symmap_dir, silent, disasm);
    }
    return;
  }
  throw std::runtime_error("path not found: " + path);
}

std::unique_ptr<support::ArgumentParser> make_parser() {
  auto parser = std::make_unique<support::ArgumentParser>(
      "garvul", support::ParserOptions{.description = "ELF Symbol Extractor"});
  parser->add_argument({"path"});
  // The switches are worded as exclusions and stored as no_fun and no_var, so run() negates them
  // for process().
  parser->add_argument({"--no-fun"}).action(support::Action::StoreTrue).help("exclude functions");
  parser->add_argument({"--no-var"}).action(support::Action::StoreTrue).help("exclude variables");
  parser->add_argument({"--silent"}).action(support::Action::StoreTrue).help("no stdout output");
  parser->add_argument({"--disasm"}).action(support::Action::StoreTrue).help("disassemble code");
  parser->add_argument({"--symmap"}).help("output symmap csv directory");
  return parser;
}

int run(const std::vector<std::string>& args) {
  return support::run_program(
      args, make_parser,
      [](const support::Namespace& ns) {
        support::configure_logging(support::LOG_FORMAT_BASIC, support::LOG_DATE_FORMAT);
        try {
          process(ns.get_str("path"), !ns.get_bool("no_fun"), !ns.get_bool("no_var"), ns.get_str_or("symmap", ""),
                  ns.get_bool("silent"), ns.get_bool("disasm"));
          g_out.flush();
        } catch (const OutputClosed&) {
          // A reader that has gone away, such as a pager that was quit, is no failure: the run
          // returns 0. The unwritten rest is dropped so that no later flush tries it again.
          g_out.buf.clear();
        } catch (const std::exception&) {
          // What was listed before the failure comes out before its record.
          try {
            g_out.flush();
          } catch (const OutputClosed&) {
          }
          // Rethrows the first failure. A closed output met during the flush above is swallowed so
          // that it does not take that failure's place.
          throw;
        }
        return 0;
      },
      [] { return logger(); }, PELLAM_HERE);
}

int run(int argc, char** argv) {
  const std::vector<std::string> args = support::arguments_of(argc, argv);
  return run(args);
}

}  // namespace pellam::garvul
