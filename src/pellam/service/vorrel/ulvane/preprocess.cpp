// ELF pre-processing: the wex-mode symbol-value rewrite and the rebuild of a stripped ELF.
#include <elf.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "pellam/service/vorrel/garvul/garvul.h"
#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/sink.h"
#include "pellam/service/vorrel/ulvane/internal.h"
#include "pellam/service/vorrel/ulvane/ulvane.h"
#include "pellam/service/vorrel/utility/utility.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"
#include "pellam/service/vorrel/vorrel/run/process.h"
#include "pellam/service/vorrel/zelvic/zelvic.h"

namespace fs = std::filesystem;

namespace pellam::ulvane {

namespace {

// One .symtab entry as the extractor names it, with where its st_value lies in the file.
struct TableEntry {
  std::string name;  // a local symbol carries its file's name in front: "<file>_<name>"
  uint64_t value = 0;
  uint64_t value_offset = 0;
};

// The FUNC and OBJECT entries of .symtab, in table order. The extractor reports only these,
// and matching on the name as well as the value keeps a section or mapping symbol at the same
// address from being taken for the moved one.
std::vector<TableEntry> table_entries(const support::ElfReader& elf) {
  std::vector<TableEntry> out;
  const bool is64 = elf.is_64();
  for (const auto& sec : elf.sections()) {
    if (sec.type != SHT_SYMTAB) continue;
    const uint64_t entsize = is64 ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
    std::string stt_file;
    for (const auto& e : elf.symbols(sec)) {
      if (e.type == STT_FILE) {
        stt_file = e.name;
        continue;
      }
      if (e.type != STT_FUNC && e.type != STT_OBJECT) continue;
      TableEntry t;
      t.name = e.bind == STB_LOCAL ? stt_file + "_" + e.name : e.name;
      t.value = e.value;
      t.value_offset =
          sec.offset + e.index * entsize + (is64 ? offsetof(Elf64_Sym, st_value) : offsetof(Elf32_Sym, st_value));
      out.push_back(std::move(t));
    }
  }
  return out;
}

void store_value(std::string& bytes, uint64_t offset, uint64_t value, bool is64, bool little) {
  const size_t width = is64 ? 8 : 4;
  if (!is64 && value > 0xffffffffu)
    throw std::runtime_error(fmt::format("address {:#x} does not fit a 32-bit ELF", value));
  if (offset + width > bytes.size())
    throw std::runtime_error(fmt::format("symbol value at offset {:#x} lies beyond the file", offset));
  for (size_t i = 0; i < width; ++i) {
    const size_t shift = 8 * (little ? i : width - 1 - i);
    bytes[offset + i] = static_cast<char>((value >> shift) & 0xff);
  }
}

// Replaces the file's content through a file beside it, so that a failure or an interrupt
// never leaves half a file at the path. The file's permission bits are kept.
void replace_file(const std::string& path, const std::string& bytes) {
  const fs::perms perms = fs::status(path).permissions();
  support::write_file(path, bytes);
  fs::permissions(path, perms);
}

}  // namespace

int patch_symbol_values(const std::string& elf_path) {
  // The extractor reads the file first: it is the one that refuses a file that is not an ELF.
  struct Move {
    uint64_t original, addr;
    std::string name;
  };
  std::vector<Move> moves;
  garvul::process_file(elf_path, true, true, "", /*silent=*/true, false,
                       [&](uint64_t original, const garvul::Symbol& symbol) {
                         if (original != symbol.addr) moves.push_back({original, symbol.addr, symbol.name});
                       });

  auto elf = support::ElfReader::open(elf_path);
  std::vector<TableEntry> entries = table_entries(*elf);
  std::string bytes(elf->bytes());
  const bool is64 = elf->is_64();
  const bool little = elf->is_little_endian();
  elf.reset();
  int num_patched = 0;
  auto log = logger();
  for (const Move& m : moves) {
    char mark = '-';
    for (auto& e : entries) {
      if (e.value != m.original || e.name != m.name) continue;
      store_value(bytes, e.value_offset, m.addr, is64, little);
      e.value = m.addr;  // a second symbol of that name and value takes the next entry
      ++num_patched;
      mark = '+';
      break;
    }
    PELLAM_LOG_DEBUG(log, "{} patch. {:08x} -> {:08x}  {}", mark, m.original, m.addr, m.name);
  }
  if (num_patched > 0) replace_file(elf_path, bytes);
  return num_patched;
}

std::string regenerate_stripped_elf(const std::string& elf_path, const std::optional<std::string>& architecture,
                                    bool filter_functions, bool show_progress, const std::string& name) {
  if (!utility::get_elf_info(elf_path).second) return elf_path;
  // The core writes the symbol map at a path of its own; the file goes when this step ends.
  std::string sym_filepath = (fs::temp_directory_path() / "tmpXXXXXX").string();
  int fd = mkstemp(sym_filepath.data());
  if (fd < 0) throw std::runtime_error("cannot create a temporary file");
  close(fd);
  auto remove_file = [path = sym_filepath] {
    std::error_code ec;
    fs::remove(path, ec);
  };
  support::InterruptCleanup on_stop(remove_file);
  struct Remove {
    std::function<void()> remove;
    ~Remove() { remove(); }
  } remove{remove_file};

  vorrel::ProcessParams p;
  p.elf_file_path = elf_path;
  p.elf_name = name;
  p.out_sym_map_file = sym_filepath;
  p.filter_functions = filter_functions;
  p.architecture = architecture.value_or("");
  p.show_progress = show_progress;
  p.log = logger();
  vorrel::process(p);

  if (!fs::is_regular_file(sym_filepath)) return elf_path;
  const std::string gen_path = elf_path + ".elf.gen";
  zelvic::generate_with_sym_csv(elf_path, sym_filepath, gen_path, logger());
  // Taken whatever the generator says: the ELF check that follows reports a missing file.
  return gen_path;
}

drisket::LocalFile preprocess_elf(drisket::LocalFile elf_file, bool wex_mode,
                                  const std::optional<std::string>& architecture, bool filter_functions,
                                  bool show_progress, const std::string& name) {
  try {
    if (wex_mode) patch_symbol_values(elf_file.path);
    if (GEN_ELF_FOR_STRIPPED_ELF)
      elf_file.path = regenerate_stripped_elf(elf_file.path, architecture, filter_functions, show_progress, name);
    return elf_file;
  } catch (...) {
    detail::rethrow_guarded("elf pre-processing failed: ");
  }
}

}  // namespace pellam::ulvane
