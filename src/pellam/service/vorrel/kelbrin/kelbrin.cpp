// Dependency resolver: discovery, per-ELF extraction, resolution and the driver.
#include "pellam/service/vorrel/kelbrin/kelbrin.h"

#include <elf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/frostel/frostel.h"
#include "pellam/service/vorrel/support/argparse.h"
#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/json_text.h"
#include "pellam/service/vorrel/support/posixpath.h"
#include "pellam/service/vorrel/support/program.h"
#include "pellam/service/vorrel/support/sink.h"
#include "pellam/service/vorrel/support/standard_output.h"
#include "pellam/service/vorrel/support/text.h"
#include "pellam/service/vorrel/support/text_input.h"
#include "pellam/service/vorrel/utility/utility.h"

namespace fs = std::filesystem;

namespace pellam::kelbrin {

// The logger is created at the first call and shared by all later ones.
support::LoggerPtr logger() {
  static support::LoggerPtr log = support::get_logger(PROGRAM_NAME);
  return log;
}

// ------------------------------------------------------------------ discovery

namespace {

// Identifies a directory whatever path leads to it. Inode numbers are unique only within one
// device, so both are compared: (1, 9) sorts before (2, 3).
struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator<(const DirId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

using support::posixpath::basename;

// `named`: the path given on the command line, rather than one met in a directory's walk.
void walk(const std::string& path, ElfsInfo& out, std::set<DirId>& visited, bool named) {
  struct stat st {};
  // stat() follows links, so a link to an ELF counts as a regular file and gets a record under its
  // own name: libz.so pointing to libz.so.1 in the same directory yields two. A dangling link
  // counts as not existing. An S3 URI is not looked up on disk and ends at the error below.
  bool exists = !utility::is_s3_uri(path) && ::stat(path.c_str(), &st) == 0;
  if (exists && S_ISREG(st.st_mode)) {
    try {
      support::require_input(path);
    } catch (const support::InputOpenError& e) {
      PELLAM_LOG_ERROR(logger(), "{}", e.what());  // the reason, rather than "unknown file"
      return;
    }
    // The one file to resolve that is no ELF, or one the reader refuses, leaves nothing to
    // resolve: the reader's reason ends the run. A damaged ELF met in a walk ends it too,
    // when it is read (process_file).
    if (named) (void)support::ElfReader::open(path);
    if (support::starts_as_elf(path)) {
      std::string name = basename(path);
      out.elfs.push_back({name, path});
      // Each file found is also a link to itself, so a needed library spelled exactly like the
      // file name is found by get_artifact().
      out.artifact_by_link[name] = name;
    } else {
      PELLAM_LOG_ERROR(logger(), "unknown file: {}", path);
    }
    return;
  }
  if (exists && S_ISDIR(st.st_mode)) {
    // Links may lead back to a directory already walked; each is walked once.
    if (!visited.insert({st.st_dev, st.st_ino}).second) {
      PELLAM_LOG_INFO(logger(), "directory already visited: {}", path);
      return;
    }
    std::vector<std::string> names;
    // The iterator gives entries in no specified order. Sorting them makes the order of the
    // records repeatable, and with it the choice of provider.
    for (const auto& entry : fs::directory_iterator(path)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const auto& name : names)
      walk(support::posixpath::abspath(support::posixpath::join(path, {name})), out, visited, false);
    return;
  }
  // Reached by missing paths, S3 URIs, and things such as sockets and devices. Inside a tree this
  // only logs, and the walk goes on.
  PELLAM_LOG_ERROR(logger(), "invalid path: {}", path);
}

[[noreturn]] void config_error(const std::string& path, const std::string& what) {
  throw ConfigError("invalid version configuration " + path + ": " + what);
}

}  // namespace

// The set of visited directories lives for this one call, so a second call walks everything again.
ElfsInfo get_elf_files(const std::string& path) {
  ElfsInfo out;
  std::set<DirId> visited;
  walk(path, out, visited, true);
  return out;
}

ElfsInfo get_elfs_from_version_config(const std::string& path) {
  nlohmann::json config;
  try {
    // Only a parse error is turned into ConfigError; a failure to read the file passes through
    // unchanged.
    config = nlohmann::json::parse(drisket::read_text(path));
  } catch (const nlohmann::json::parse_error& e) {
    config_error(path, std::string("not JSON: ") + e.what());
  }
  if (!config.is_object() || !config.contains("artifacts")) config_error(path, "no \"artifacts\"");
  const auto& artifacts = config["artifacts"];
  if (!artifacts.is_array()) config_error(path, "\"artifacts\" is not an array");
  ElfsInfo out;
  for (size_t i = 0; i < artifacts.size(); ++i) {
    const auto& a = artifacts[i];
    std::string where = "artifact " + std::to_string(i);
    if (!a.is_object()) config_error(path, where + " is not an object");
    // The keys are checked before they are read because indexing a const JSON object with a
    // missing key is not allowed.
    for (const char* key : {"name", "url"})
      if (!a.contains(key) || !a[key].is_string()) config_error(path, where + ": \"" + key + "\" is not a text");
    if (!a.contains("symlinks") || !a["symlinks"].is_array())
      config_error(path, where + ": \"symlinks\" is not an array");
    std::string name = a["name"].get<std::string>();
    out.elfs.push_back({name, a["url"].get<std::string>()});
    // Unlike the directory walk, this adds no entry for the artifact's own name: a needed library
    // leads to the artifact only through a listed symlink. When two artifacts list the same
    // symlink, the later one gets it.
    for (const auto& link : a["symlinks"]) {
      if (!link.is_string()) config_error(path, where + ": a symlink is not a text");
      out.artifact_by_link[link.get<std::string>()] = name;
    }
  }
  return out;
}

std::optional<std::string> get_artifact(const std::map<std::string, std::string>& artifact_by_link,
                                        const std::string& link) {
  auto it = artifact_by_link.find(link);
  if (it == artifact_by_link.end()) return std::nullopt;
  return it->second;
}

// ------------------------------------------------------------------ extraction

namespace {

// Turns each "@@" into "@", so foo@@V1 becomes foo@V1. The extra increment skips the second sign
// of the pair.
std::string hidden_spelling(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name.compare(i, 2, "@@") == 0) {
      out += '@';
      ++i;
    } else {
      out += name[i];
    }
  }
  return out;
}

// Records the name and, for a default-version name, its hidden-version spelling too.
void add_name(KelbrinData& rec, std::string name, bool imp, bool exp) {
  // Goes round again with the shorter spelling until no "@@" is left. For foo@@V1 that is two
  // rounds, which record foo@@V1 and foo@V1. Each round shortens the name, so the loop ends.
  while (true) {
    // Indexing creates the entry with an empty provider, which stands for unresolved throughout
    // the resolver.
    if (imp) rec.imports[name];
    if (exp) rec.exports.insert(name);
    if (name.find("@@") == std::string::npos) return;
    name = hidden_spelling(name);
  }
}

// Records each symbol under its plain name and under its versioned ones. The versioned names are
// looked up by the symbol's value; symbols with value 0, as undefined ones usually have, cannot be
// told apart that way and are matched by name instead.
void read_symbols(const support::ElfReader& elf, const support::ElfSection& dynsym, KelbrinData& rec) {
  auto versions = utility::get_dynsym_with_versions(elf);
  std::set<std::string> zero_names;
  if (auto it = versions.find(0); it != versions.end()) {
    for (const auto& n : it->second) {
      zero_names.insert(n);
      if (n.find("@@") != std::string::npos) zero_names.insert(hidden_spelling(n));
    }
  }
  for (const auto& sym : elf.symbols(dynsym)) {
    // The first entry of a symbol table is the nameless null symbol.
    if (sym.name.empty()) continue;
    // Local symbols set neither flag, so add_name() records nothing for them. Undefined global or
    // weak symbols are imports; defined ones are exports unless they are absolute.
    bool global = sym.bind == STB_GLOBAL || sym.bind == STB_WEAK;
    bool imp = global && sym.shndx == SHN_UNDEF;
    bool exp = global && sym.shndx != SHN_UNDEF && !sym.is_absolute();
    add_name(rec, sym.name, imp, exp);
    if (sym.value > 0) {
      // Every versioned name at this address is added, so aliases sharing an address are all
      // recorded with this symbol's flags.
      if (auto it = versions.find(sym.value); it != versions.end())
        for (const auto& n : it->second) add_name(rec, n, imp, exp);
    }
    if (sym.name.find('@') == std::string::npos && zero_names.count(sym.name)) {
      std::string prefix = sym.name + "@";
      for (const auto& n : zero_names)
        if (n.starts_with(prefix)) add_name(rec, n, imp, exp);
    }
  }
}

}  // namespace

// The name and path are set first, so a file that cannot be read, is no ELF or has another ELF
// type still returns a record, with all lists empty. Only an ELF that the reader refuses throws.
KelbrinData process_file(const ElfFileInfo& fileinfo, const std::map<std::string, std::string>& artifact_by_link,
                         ByteCache* keep) {
  KelbrinData rec;
  rec.name = fileinfo.artifact;
  rec.path = fileinfo.path;
  std::optional<std::string> content;
  try {
    content = utility::read_whole_file(fileinfo.path);
  } catch (const std::exception& e) {
    PELLAM_LOG_ERROR(logger(), "Check your {} file for invalid entries!", fileinfo.path);
    PELLAM_LOG_ERROR(logger(), "{}", e.what());
  }
  // Data that does not begin as an ELF is passed over; an ELF the reader refuses ends the run
  // with the reader's reason, as every program reports a damaged ELF.
  std::shared_ptr<support::ElfReader> elf;
  if (content) {
    // Copied here because the bytes are moved into the reader below. The entry is taken out again
    // if they turn out to be no ELF.
    if (keep) (*keep)[fileinfo.path] = *content;
    // Has to be worked out before the move, after which content no longer holds the bytes the
    // handler asks about.
    const bool starts_as_elf = content->starts_with(std::string_view(ELFMAG, SELFMAG));
    try {
      elf = support::ElfReader::from_memory(std::move(*content), fileinfo.path);
    } catch (const support::ElfError&) {
      if (starts_as_elf) throw;
      if (keep) keep->erase(fileinfo.path);
    }
  }
  if (!elf) {
    PELLAM_LOG_INFO(logger(), "Discarding: {} (not elf file)", fileinfo.path);
    return rec;
  }
  // Shared libraries and executables pass; relocatable objects and core files do not.
  if (elf->type() != ET_DYN && elf->type() != ET_EXEC) {
    PELLAM_LOG_INFO(logger(), "Discarding: {} (not dyn or exec)", fileinfo.path);
    return rec;
  }
  PELLAM_LOG_INFO(logger(), "processing: {}", fileinfo.path);
  if (elf->section(".dynamic")) {
    for (const auto& needed : elf->needed()) {
      // A needed entry /opt/lib/libz.so.1 is looked up as libz.so.1. Libraries that no link leads
      // to are left out, so needed_libs holds artifact names only.
      auto artifact = get_artifact(artifact_by_link, std::string(support::strip(basename(needed))));
      if (artifact && !artifact->empty()) rec.needed_libs.push_back(*artifact);
    }
  }
  if (const auto* dynsym = elf->section(".dynsym")) read_symbols(*elf, *dynsym, rec);
  rec.plt_stubs = rudvin::get_dyn_elf_symbols(*elf, std::nullopt, std::nullopt, logger());
  return rec;
}

std::vector<KelbrinData> process_elfs(const ElfsInfo& elfs_info, const std::set<std::string>& keep_paths,
                                      ByteCache* keep) {
  std::vector<KelbrinData> out;
  for (const auto& entry : elfs_info.elfs) {
    // Bytes are kept only for the paths asked for, so the contents of the other files need not
    // stay in memory for the whole run.
    auto rec = process_file(entry, elfs_info.artifact_by_link, keep_paths.count(entry.path) ? keep : nullptr);
    // Drops only entries whose artifact name is empty. Files that were discarded as no ELF stay in
    // as empty records.
    if (!rec.name.empty()) out.push_back(std::move(rec));
  }
  return out;
}

// ------------------------------------------------------------------ resolution

std::vector<std::string> get_needed_libs(const KelbrinData& srd, const RecordTable& srds, bool include_indirect) {
  // A breadth-first walk that puts the ELF itself first, then its direct libraries, then theirs.
  // If A needs B and C, and B needs D, the result is A, B, C, D.
  std::vector<std::string> result{srd.name};
  std::set<std::string> placed{srd.name};
  std::deque<std::string> queue(srd.needed_libs.begin(), srd.needed_libs.end());
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    // A library can be queued more than once before its turn comes, so it is checked again here.
    // This also ends the walk when libraries need each other.
    if (!placed.insert(name).second) continue;
    result.push_back(name);
    if (!include_indirect) continue;
    // A library without a record stays in the result but adds nothing further.
    if (const auto* rec = srds.find(name))
      for (const auto& lib : rec->needed_libs)
        if (!placed.count(lib)) queue.push_back(lib);
  }
  return result;
}

// Say A needs B and C, B needs D, D needs E, and C needs F. With A first in the table its list is
// A, B, C, D, F, E; with B first, B already lists E, and A gets A, B, C, D, E, F. A symbol
// exported by both E and F then has a different provider.
void update_needed_libs(RecordTable& srds) {
  // Each list is replaced before the next record's is computed, so a library that comes
  // earlier in the table lends its whole closure: the table's order can decide the provider.
  for (auto& [name, rec] : srds) rec.needed_libs = get_needed_libs(rec, srds, true);
}

// The first library in needed_libs that exports the symbol becomes its provider, so the order of
// that list settles ties. A symbol nobody exports keeps the provider it had, which is empty after
// a fresh read.
void resolve_imports(RecordTable& srds) {
  for (auto& [name, rec] : srds) {
    for (auto& [symbol, provider] : rec.imports) {
      for (const auto& lib : rec.needed_libs) {
        // update_needed_libs() puts the ELF itself at the head of its list, and an import is to be
        // found elsewhere.
        if (lib == rec.name) continue;
        const auto* other = srds.find(lib);
        if (other && other->exports.count(symbol)) {
          provider = lib;
          break;
        }
      }
    }
    // A function the ELF both exports and calls through its own PLT is recorded as provided by
    // itself. This comes after the search above, which could otherwise give such an entry to
    // another library exporting the same name.
    for (const auto& stub : rec.plt_stubs) {
      const auto& symbol = stub.symbol.name;
      if (rec.exports.count(symbol) && !rec.imports.contains(symbol)) rec.imports.insert(symbol, rec.name);
    }
  }
}

// ------------------------------------------------------------------ output

std::string format_results(const RecordTable& srds) {
  std::vector<const KelbrinData*> records;
  for (const auto& [name, rec] : srds) records.push_back(&rec);
  std::sort(records.begin(), records.end(), [](auto* a, auto* b) { return a->name < b->name; });
  // The ordered type keeps insertion order: ELFs come out sorted by name, the symbols within each
  // in the order of its imports. Unresolved symbols are left out, and an ELF with none resolved
  // still gets an empty object.
  nlohmann::ordered_json top = nlohmann::ordered_json::object();
  for (const auto* rec : records) {
    nlohmann::ordered_json resolved = nlohmann::ordered_json::object();
    for (const auto& [symbol, provider] : rec->imports)
      if (!provider.empty()) resolved[symbol] = provider;
    top[rec->name] = std::move(resolved);
  }
  return support::json_dumps(top, 2, false);
}

void output_results(const RecordTable& srds, const std::string& out_file) {
  auto sink = drisket::open_output(out_file);
  sink->write(format_results(srds));
  sink->close();
}

void print_srd(const KelbrinData& srd, std::ostream& out) {
  out << "\n=== " << srd.name << "\n";
  out << "- needed: " << srd.needed_libs.size() << "\n";
  for (const auto& lib : srd.needed_libs) out << "  " << lib << "\n";
  out << "- exports: " << srd.exports.size() << "\n";
  for (const auto& e : srd.exports) out << "  " << e << "\n";
  // Copied so that the listing can be sorted without changing the order of the record. With three
  // imports, one of them lacking a provider, the heading reads "- imports: 3. resolved: 2".
  std::vector<std::pair<std::string, std::string>> imports(srd.imports.begin(), srd.imports.end());
  std::sort(imports.begin(), imports.end());
  size_t resolved = std::count_if(imports.begin(), imports.end(), [](const auto& i) { return !i.second.empty(); });
  out << "- imports: " << imports.size() << ". resolved: " << resolved << "\n";
  for (const auto& [symbol, provider] : imports) {
    if (provider.empty())
      out << "  " << symbol << " [unresolved]\n";
    else
      out << "  " << symbol << " [" << provider << "]\n";
  }
}

// ------------------------------------------------------------------ driver

namespace {

// A candidate library from the pregenerated directory. The location is also the key of its bytes
// in the ByteCache, since process_file() stores them under the path it was given.
struct Stub {
  std::string name;
  std::string location;
};

// A listed name becomes a file name in the stub directory: nothing that leaves it.
bool safe_stub_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

// The stubs go beside the output file: results/out.json gives results/pregenerated. Without a
// directory part, or without an output file, they go to pregenerated under the current directory.
std::string stub_directory(const std::string& out_file) {
  std::string dir = drisket::Path::dirname(out_file);
  if (dir.empty()) return "pregenerated";
  auto joined = drisket::Path::join(dir, {"pregenerated"});
  return joined ? *joined : dir + "/pregenerated";
}

// Appends the stubs to found, after the project's ELFs, so that they are read and searched as
// providers like any other library. The returned list lets the caller tell them apart later.
std::vector<Stub> add_stubs(const std::string& pregenerated, ElfsInfo& found) {
  std::vector<Stub> stubs;
  if (pregenerated.empty()) return stubs;
  std::set<std::string> project_names;
  for (const auto& e : found.elfs) project_names.insert(e.artifact);
  // Links count as taken names too, or a stub would replace the artifact that the link stands for.
  for (const auto& [link, artifact] : found.artifact_by_link) project_names.insert(link);
  for (const auto& entry : drisket::Path::list_files(pregenerated, false, true)) {
    if (!safe_stub_name(entry.name)) {
      PELLAM_LOG_WARNING(logger(), "refusing stub library name: '{}' at {}", entry.name, entry.uri);
      continue;
    }
    // The project's own ELF, or its link of that name, wins over a stub.
    if (project_names.count(entry.name)) continue;
    stubs.push_back({entry.name, entry.uri});
    found.elfs.push_back({entry.name, entry.uri});
    found.artifact_by_link[entry.name] = entry.name;
  }
  return stubs;
}

void store_stubs(const std::vector<Stub>& stubs, const RecordTable& srds, const ByteCache& bytes,
                 const std::string& stub_dir) {
  drisket::Path::makedirs(stub_dir, true);
  // Only stubs that some resolved import names as provider are stored. The imports of stub records
  // count as well as those of the project's ELFs.
  std::set<std::string> needed;
  for (const auto& [name, rec] : srds)
    for (const auto& [symbol, provider] : rec.imports)
      if (!provider.empty()) needed.insert(provider);
  for (const auto& stub : stubs) {
    if (!needed.count(stub.name)) continue;
    auto content = bytes.find(stub.location);
    if (content == bytes.end()) continue;  // never read, so it provides nothing
    PELLAM_LOG_INFO(logger(), "downloading stub lib {} and storing on location {}", stub.location, stub_dir);
    auto dest = drisket::Path::join(stub_dir, {stub.name});
    auto sink = drisket::open_output(dest ? *dest : stub_dir + "/" + stub.name);
    sink->write(content->second);
    sink->close();
    // Gathers the symbols that resolved to this stub, which go to the symmap writer along with the
    // stub's own exports.
    std::set<std::string> symbols;
    for (const auto& [name, rec] : srds)
      for (const auto& [symbol, provider] : rec.imports)
        if (provider == stub.name) symbols.insert(symbol);
    PELLAM_LOG_INFO(logger(), "generating symmap for lib {} and storing on location {}", stub.location, stub_dir);
    auto exports = frostel::extract_dynamic_symbols_from_bytes(content->second, stub.location);
    std::string symmap = frostel::write_stub_symmap(exports, stub.name, stub_dir, symbols);
    PELLAM_LOG_INFO(logger(), "generating callgraph for lib {} and storing on location {}", stub.location, stub_dir);
    // Works from the symmap just written, so it has to come last.
    frostel::generate_stub_callgraph(symmap);
  }
}

}  // namespace

void process(const std::string& path, const std::string& out_file, const std::string& pregenerated) {
  // Discovery logs a path that is not there and goes on with the rest of a tree; the input
  // itself missing or unreadable would leave nothing to resolve and an empty result written
  // as a success.
  if (!path.ends_with(".json")) support::require_input(path, support::InputKind::FileOrDirectory);
  std::string stub_dir = stub_directory(out_file);
  // The ending alone decides: a path ending in .json is read as a version configuration, any other
  // is walked.
  ElfsInfo found = path.ends_with(".json") ? get_elfs_from_version_config(path) : get_elf_files(path);
  // Has to precede process_elfs(), which reads the stubs from the same list.
  std::vector<Stub> stubs = add_stubs(pregenerated, found);
  std::set<std::string> stub_locations;
  for (const auto& s : stubs) stub_locations.insert(s.location);
  ByteCache stub_bytes;
  RecordTable srds;
  for (auto& rec : process_elfs(found, stub_locations, &stub_bytes)) {
    // Copied because the record is moved in the next line, and both the key and the warning still
    // need the name.
    std::string name = rec.name;
    if (!srds.insert(name, std::move(rec))) PELLAM_LOG_WARNING(logger(), "duplicate elf name: {}", name);
  }
  // The order matters: resolve_imports() searches only the libraries listed in each record, so the
  // indirect ones must be added first. Storing the stubs comes after both, as it depends on the
  // providers found.
  update_needed_libs(srds);
  resolve_imports(srds);
  if (!stubs.empty()) store_stubs(stubs, srds, stub_bytes, stub_dir);
  if (!out_file.empty()) {
    output_results(srds, out_file);
    return;
  }
  std::vector<const KelbrinData*> records;
  for (const auto& [name, rec] : srds) records.push_back(&rec);
  std::sort(records.begin(), records.end(), [](auto* a, auto* b) { return a->name < b->name; });
  // Without an output file the records go to standard output, gathered first and written in one
  // piece.
  std::ostringstream text;
  for (const auto* rec : records) print_srd(*rec, text);
  support::write_stdout(text.str());
}

// ------------------------------------------------------------------ command line

namespace {

std::unique_ptr<support::ArgumentParser> make_parser() {
  auto p = std::make_unique<support::ArgumentParser>(PROGRAM_NAME, "ELF Symbol Resolver");
  p->add_argument({"path"});
  p->add_argument({"--out"});
  p->add_argument({"--pregenerated"})
      .default_value("")
      .help("URI to s3 directory where pre-generated stub elfs for dependencies reside.");
  return p;
}

}  // namespace

int run(const std::vector<std::string>& args) {
  return support::run_program(
      args, make_parser,
      [](const support::Namespace& ns) {
        // Set up before the work starts, so that the messages of process() at INFO level are
        // shown.
        support::configure_logging(support::LOG_FORMAT_BASIC, support::LOG_DATE_FORMAT, "INFO");
        // An absent --out becomes an empty string, which process() takes as a request to print the
        // records.
        process(ns.get_str("path"), ns.get_str_or("out", ""), ns.get_str_or("pregenerated", ""));
        return 0;
      },
      [] { return logger(); }, PELLAM_HERE);
}

int run(int argc, char** argv) {
  const std::vector<std::string> args = support::arguments_of(argc, argv);
  return run(args);
}

}  // namespace pellam::kelbrin
