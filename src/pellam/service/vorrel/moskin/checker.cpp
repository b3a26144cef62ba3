// The stand-alone checker: resolves the start of every function symbol of an ELF (or of every
// ELF below a directory) and counts the ones with source information, or prints the source
// location of one address.
#include <dirent.h>
#include <elf.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <set>

#include "pellam/service/vorrel/moskin/moskin.h"
#include "pellam/service/vorrel/support/argparse.h"
#include "pellam/service/vorrel/support/numbers.h"
#include "pellam/service/vorrel/support/posixpath.h"
#include "pellam/service/vorrel/support/standard_output.h"
#include "pellam/service/vorrel/support/text.h"
#include "pellam/service/vorrel/support/text_input.h"

namespace pellam::moskin {

namespace {

std::string arch_of(const support::ElfReader& elf) {
  switch (elf.machine()) {
    case EM_AARCH64:
      return "aarch64";
    case EM_ARM:
      return "armcortexm";
    case 44 /* EM_TRICORE */:
      return "tricore";
    default:
      return "x86";
  }
}

std::string addr_text(uint64_t a) { return fmt::format("{:08x}", a); }

// A resolver whose build failed answers none everywhere: the check ends with its reason instead.
void require_built(const DWARFResolver& resolver) {
  if (resolver.failure()) std::rethrow_exception(resolver.failure());
}

void walk(const std::string& path, std::set<std::pair<dev_t, ino_t>>& open_dirs) {
  // A damaged ELF is read, for the reader to say what is wrong with it.
  if (support::starts_as_elf(path)) {
    resolve_all_in_elf(path);
    return;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // Links may lead back to a directory being walked; do not enter it twice on one path.
  auto id = std::make_pair(st.st_dev, st.st_ino);
  if (!open_dirs.insert(id).second) return;
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  for (const auto& n : names) walk(support::posixpath::abspath(support::posixpath::join(path, {n})), open_dirs);
  open_dirs.erase(id);
}

}  // namespace

void resolve_all_in_elf(const std::string& elf_path) {
  size_t found = 0, not_found = 0;
  PELLAM_LOG_INFO(logger(), "elf: {}", elf_path);
  std::shared_ptr<const support::ElfReader> elf = support::ElfReader::open(elf_path);
  DWARFResolver resolver(elf, arch_of(*elf));
  require_built(resolver);
  for (const auto& sec : elf->sections()) {
    if (sec.type != SHT_SYMTAB && sec.type != SHT_DYNSYM) continue;
    for (const auto& sym : elf->symbols(sec)) {
      if (sym.type != STT_FUNC) continue;
      if (resolver.should_skip_symbol_name(sym.name)) continue;
      if (sym.value == 0 || sym.size == 0) continue;
      if (resolver.resolve(sym.value)) {
        ++found;
      } else {
        ++not_found;
        PELLAM_LOG_DEBUG(logger(), "{}: no source info. {}", addr_text(sym.value), sym.name);
      }
    }
  }
  PELLAM_LOG_INFO(logger(), "found: {}. not found: {}", found, not_found);
}

void resolve_all(const std::string& path) {
  std::set<std::pair<dev_t, ino_t>> open_dirs;
  walk(path, open_dirs);
}

void resolve_address(const std::string& elf_path, uint64_t address) {
  std::optional<DWARFResolver> resolver;
  if (support::starts_as_elf(elf_path)) {
    std::shared_ptr<const support::ElfReader> elf = support::ElfReader::open(elf_path);
    resolver.emplace(elf, arch_of(*elf));
    require_built(*resolver);
  } else {
    resolver.emplace(elf_path, "x86");  // says "File not found" or "File is not ELF"
  }
  auto loc = resolver->resolve(address);
  if (loc)
    support::write_stdout(fmt::format("{}: {} {}:{}:{}\n", addr_text(address), addr_text(loc->row_address), loc->file,
                                      loc->line, loc->column));
  else
    support::write_stdout(addr_text(address) + ": no source info\n");
}

std::optional<uint64_t> parse_int_literal(const std::string& text) {
  if (support::strip(text).starts_with('-')) return std::nullopt;  // addresses are never negative, not even -0
  return support::python_int0_u64(text);
}

namespace {

// The path named on the command line, checked as every program checks its inputs. A missing
// one goes on as the walk and the resolver take it (passed over; "File not found"); any other
// fault (no read permission, an S3 URI, a FIFO, ...) ends the run at once with its reason.
bool readable_or_missing(const std::string& path, support::InputKind kind) {
  try {
    support::require_input(path, kind);
  } catch (const support::InputOpenError& e) {
    if (e.err == ENOENT) return true;
    PELLAM_LOG_ERROR(logger(), "{}", e.what());
    return false;
  }
  return true;
}

// Only for the help and usage texts: the checker reads its arguments by their count.
std::unique_ptr<support::ArgumentParser> make_parser() {
  auto p = std::make_unique<support::ArgumentParser>(
      PROGRAM_NAME,
      "DWARF ELF Source Location Resolver: with one path (an ELF file, or a directory whose ELF "
      "files are each checked), resolves the start of every function symbol and logs per ELF "
      "\"found: N. not found: M\"; with an ELF file and an address, prints the address's source "
      "location (file:line:column) or \"no source info\".");
  p->add_argument({"path"}).help("ELF file, or directory of ELF files");
  p->add_argument({"address"})
      .nargs('?')
      .help("address in the ELF file: 0x hexadecimal, 0o octal, 0b binary or decimal");
  return p;
}

}  // namespace

int run(const std::vector<std::string>& args) {
  support::configure_logging(support::LOG_FORMAT_BASIC, support::LOG_DATE_FORMAT);
  logger();
  const size_t nargs = args.size();
  try {
    if (nargs == 1 && (args[0] == "-h" || args[0] == "--help")) {
      support::write_stdout(make_parser()->format_help());
      return 0;
    }
    if (nargs == 1) {
      if (!readable_or_missing(args[0], support::InputKind::FileOrDirectory)) return 1;
      resolve_all(args[0]);
      return 0;
    }
    if (nargs == 2) {
      auto address = parse_int_literal(args[1]);
      if (!address) {
        std::cerr << "ValueError: invalid literal for int() with base 0: '" << args[1] << "'\n";
        return 1;
      }
      if (!readable_or_missing(args[0], support::InputKind::File)) return 1;
      resolve_address(args[0], *address);
      return 0;
    }
    support::write_stdout(make_parser()->format_usage());
  } catch (const support::StdoutClosed&) {
    return 0;
  } catch (const std::exception& e) {
    PELLAM_LOG_ERROR(logger(), "{}", e.what());
  }
  return 1;
}

int run(int argc, char** argv) { return run(support::arguments_of(argc, argv)); }

}  // namespace pellam::moskin
