#include "pellam/service/vorrel/ploven/ploven.h"

#include <elf.h>

#include <algorithm>
#include <filesystem>

#include "pellam/service/vorrel/support/cache_file.h"
#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/text.h"
#include "pellam/service/vorrel/utility/utility.h"
#include "pellam/service/vorrel/vorrel/core/constants.h"
#include "pellam/service/vorrel/vorrel/disasm/disassembler.h"
#include "pellam/service/vorrel/vorrel/elf/elf_file_info.h"
#include "pellam/service/vorrel/vorrel/disasm/instruction.h"

namespace pellam::ploven {
namespace fs = std::filesystem;

namespace {
constexpr const char* CACHE_KIND = "ploven-asm";
constexpr uint64_t SHF_EXECINSTR_FLAG = 0x4;
}  // namespace

std::vector<std::pair<uint64_t, std::string>> ElfPloven::pairs(size_t section) const {
  std::vector<std::pair<uint64_t, std::string>> out;
  for (const auto& i : sections_.at(section).ins()) out.emplace_back(i.addr, std::string(text(i)));
  return out;
}

std::string ElfPloven::encode() const {
  support::BinWriter w;
  w.str(arena_);
  w.u64(sections_.size());
  for (const auto& s : sections_) {
    w.u64(s.beg());
    w.u64(s.end());
    w.u64(s.ins().size());
    for (const auto& i : s.ins()) {
      w.u64(i.addr);
      w.u32(i.offset);
      w.u32(i.length);
    }
  }
  return w.data();
}

ElfPloven ElfPloven::decode(std::string_view payload) {
  support::BinReader r(payload);
  std::string arena = r.str();
  uint64_t count = r.u64();
  std::vector<ElfAsmSection> sections;
  for (uint64_t n = 0; n < count; ++n) {
    uint64_t beg = r.u64(), end = r.u64(), ni = r.u64();
    // Each instruction takes 16 bytes: a count beyond the payload is damage, not a request.
    if (ni > payload.size() / 16) throw support::BinReadError("instruction count out of range");
    std::vector<ElfAsmSection::Ins> ins;
    ins.reserve(ni);
    uint64_t prev = 0;
    for (uint64_t k = 0; k < ni; ++k) {
      ElfAsmSection::Ins i{r.u64(), r.u32(), r.u32()};
      if (uint64_t{i.offset} + i.length > arena.size() || (k > 0 && i.addr < prev))
        throw support::BinReadError("instruction out of range");
      prev = i.addr;
      ins.push_back(i);
    }
    sections.emplace_back(beg, end, std::move(ins));
  }
  if (!r.at_end()) throw support::BinReadError("trailing bytes");
  return ElfPloven(std::move(sections), std::move(arena));
}

Ploven::Ploven(Logger log) : Ploven(std::move(log), (fs::path(utility::get_cache_dir()) / "asm").string()) {}

Ploven::Ploven(Logger log, std::string cache_dir) : logger_(std::move(log)), cache_dir_(std::move(cache_dir)) {
  fs::create_directories(cache_dir_);
}

bool Ploven::skip_data_for(const std::string& provided_architecture) {
  return provided_architecture == vorrel::architecture_value(vorrel::Architecture::ARM_CORTEXM);
}

std::string Ploven::key_text(const std::string& file_digest, int arch, int mode, bool skip_data) {
  // The skip-data decision changes the record, so it belongs to the key: queries that
  // differ only in it must not share one record.
  return file_digest + ":" + std::to_string(arch) + ":" + std::to_string(mode) + ":" +
         std::to_string(CACHE_FORMAT_VERSION) + ":" + (skip_data ? "1" : "0");
}

std::string Ploven::cache_key(const std::string& file_digest, int arch, int mode, bool skip_data) {
  return support::xxh128_hex(key_text(file_digest, arch, mode, skip_data));
}

const std::string& Ploven::_hash_file(const std::string& file_path) {
  auto it = file_hash_.find(file_path);
  if (it != file_hash_.end() && !it->second.empty()) return it->second;
  std::string digest = utility::hash_file_xxh128(file_path);
  return file_hash_[file_path] = std::move(digest);
}

bool Ploven::_skip_data(const std::string& elf_path, const std::string& provided_architecture) {
  if (!provided_architecture.empty()) return skip_data_for(provided_architecture);
  // Without a name from the caller the ELF's machine decides, as it does for the decoding.
  auto [it, fresh] = elf_is_arm_.try_emplace(elf_path, false);
  if (fresh) it->second = support::ElfReader::open(elf_path)->machine() == EM_ARM;
  return it->second;
}

const ElfPloven& Ploven::_get_elf_cache(const std::string& elf_path, int arch, int mode,
                                        const std::string& provided_architecture) {
  bool skip = _skip_data(elf_path, provided_architecture);
  std::string key = cache_key(_hash_file(elf_path), arch, mode, skip);
  if (auto it = elf_cache_.find(key); it != elf_cache_.end()) return *it->second;

  std::string file_name = key + ".asm";
  std::string path = (fs::path(cache_dir_) / file_name).string();
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    if (auto payload = support::read_cache_file(path, CACHE_KIND, CACHE_FORMAT_VERSION, key)) {
      try {
        auto rec = std::make_unique<ElfPloven>(ElfPloven::decode(*payload));
        if (logger_) PELLAM_LOG_INFO(logger_, "loaded: {}. elf: {}", file_name, elf_path);
        return *(elf_cache_[key] = std::move(rec));
      } catch (const support::BinReadError&) {
        // A record that does not decode is rebuilt below, like a missing one.
      }
    }
  }
  if (logger_) PELLAM_LOG_INFO(logger_, "generating: {}. elf: {}", file_name, elf_path);
  auto rec = std::make_unique<ElfPloven>(_generate_elf_cache(elf_path, arch, mode, provided_architecture));
  const ElfPloven& stored = *(elf_cache_[key] = std::move(rec));
  if (!support::write_cache_file(path, CACHE_KIND, CACHE_FORMAT_VERSION, key, stored.encode()))
    throw support::IoError("cannot write disassembly cache: " + path);
  return stored;
}

namespace {

using DataSequences = vorrel::ElfDisassembler::DataSequences;

// Where data lies inside code and where decoding starts afresh, from the ELF's own symbols:
// a "$d" mapping symbol opens data that runs to the next "$a"/"$t"/"$x" (or the section's
// end), and decoding restarts at every code marker and every function start, as a
// disassembler that follows the file's markers reads it.
struct CodeLayout {
  std::vector<DataSequences> data;  // ascending, disjoint
  std::vector<uint64_t> starts;     // ascending, unique
  bool marked = false;              // the file has mapping symbols in its code
};

// A mapping symbol marks its own section: only those of the executable sections count.
CodeLayout code_layout(const vorrel::ElfFileInfo& info, const vorrel::FileSymbols& symbols,
                       const std::vector<std::pair<uint64_t, uint64_t>>& sections) {
  std::map<uint64_t, std::pair<bool, uint64_t>> markers;  // address -> data follows, its section's end
  CodeLayout out;
  for (const auto& sym : symbols) {
    if (vorrel::is_mapping_symbol_name(sym.name)) {
      const auto sec = vorrel::mapping_symbol_section(sym, info);
      if (sec && std::find(sections.begin(), sections.end(), *sec) != sections.end())
        markers[sym.addr] = {sym.name[1] == 'd', sec->second};
    } else if (sym.type == STT_FUNC) {
      out.starts.push_back(sym.addr);
    }
  }
  bool open = false;
  uint64_t open_at = 0, open_end = 0;  // the open data range's start and its section's end
  auto close = [&](uint64_t at) {
    if (open && open_at < at) out.data.push_back({open_at, at, true});
    open = false;
  };
  for (const auto& [addr, mark] : markers) {
    const auto [is_data, end] = mark;
    out.marked = true;
    if (open && open_end != end) close(open_end);
    if (is_data) {
      if (!open) open = true, open_at = addr, open_end = end;
    } else {
      close(addr);
      out.starts.push_back(addr);
    }
  }
  close(open_end);
  std::sort(out.starts.begin(), out.starts.end());
  out.starts.erase(std::unique(out.starts.begin(), out.starts.end()), out.starts.end());
  return out;
}

}  // namespace

ElfPloven Ploven::_generate_elf_cache(const std::string& elf_path, int arch, int mode,
                                      const std::string& provided_architecture) {
  auto info = vorrel::ElfFileInfo::open(elf_path, provided_architecture);
  const auto architecture = info->architecture.value_or(vorrel::Architecture::X86);
  vorrel::CsHandle css(arch, mode, architecture == vorrel::Architecture::ARM_CORTEXM, true);

  std::vector<const support::ElfSection*> exec;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const auto& sec : info->elf->sections()) {
    if (!(sec.flags & SHF_EXECINSTR_FLAG)) continue;
    // A relocatable object's sections all have address 0; the core's section bases keep
    // them apart, as they do for every other analysis of the object.
    uint64_t beg = info->section_address(sec);
    exec.push_back(&sec);
    ranges.emplace_back(beg, beg + sec.size);
  }
  CodeLayout layout = code_layout(*info, vorrel::read_file_symbols(*info), ranges);
  if (!layout.marked) {
    // Without "$d" markers only literal pools that loads read can be told from code.
    vorrel::SymbolMap none;
    layout.data = vorrel::ElfDisassembler::detect_data_sequences(*info, css, none);
    std::sort(layout.data.begin(), layout.data.end(), [](const auto& a, const auto& b) { return a.beg < b.beg; });
  }

  std::vector<ElfAsmSection> sections;
  std::string arena;
  std::vector<DataSequences> piece_data;
  for (size_t k = 0; k < exec.size(); ++k) {
    const auto [beg, end] = ranges[k];
    std::string_view bytes = info->elf->section_data(*exec[k]);
    std::vector<ElfAsmSection::Ins> ins;
    bool decoded = false;
    auto first = std::upper_bound(layout.starts.begin(), layout.starts.end(), beg);
    auto last = std::lower_bound(first, layout.starts.end(), end);
    std::vector<uint64_t> cuts{beg};
    cuts.insert(cuts.end(), first, last);
    cuts.push_back(end);
    for (size_t c = 0; c + 1 < cuts.size(); ++c) {
      const uint64_t from = cuts[c], to = cuts[c + 1];
      piece_data.clear();
      auto d = std::lower_bound(layout.data.begin(), layout.data.end(), from,
                                [](const DataSequences& ds, uint64_t a) { return ds.end <= a; });
      for (; d != layout.data.end() && d->beg < to; ++d)
        piece_data.push_back({std::max(d->beg, from), std::min(d->end, to), d->symbol});
      auto code =
          vorrel::ElfDisassembler::disassemble_chunk(from, to, beg, bytes, &css, architecture, nullptr, &piece_data);
      if (!code) continue;
      decoded = true;
      for (const auto& insn : code->instructions) {
        std::string text(support::strip(insn->text()));
        ins.push_back({insn->address, static_cast<uint32_t>(arena.size()), static_cast<uint32_t>(text.size())});
        arena += text;
      }
    }
    if (!decoded) continue;
    // The search relies on ascending addresses; the pieces are walked forward, so this holds.
    std::stable_sort(ins.begin(), ins.end(), [](const auto& a, const auto& b) { return a.addr < b.addr; });
    sections.emplace_back(beg, end, std::move(ins));
  }
  return ElfPloven(std::move(sections), std::move(arena));
}

std::string Ploven::get_asm_instructions(const std::string& elf_path, int arch, int mode, uint64_t start_addr,
                                         uint64_t end_addr, const std::string& provided_architecture) {
  const ElfPloven& rec = _get_elf_cache(elf_path, arch, mode, provided_architecture);
  std::string result;
  for (const auto& sec : rec.sections()) {
    if (!(sec.beg() <= start_addr && end_addr < sec.end())) continue;
    const auto& ins = sec.ins();
    auto it = std::lower_bound(ins.begin(), ins.end(), start_addr,
                               [](const ElfAsmSection::Ins& i, uint64_t a) { return i.addr < a; });
    for (; it != ins.end() && it->addr <= end_addr; ++it) {
      if (!result.empty()) result += '\n';
      result += rec.text(*it);
    }
    break;
  }
  return result;
}

}  // namespace pellam::ploven
