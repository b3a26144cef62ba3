// What the analyser writes: the fat-binary report, and per cubin a symbol map, a call graph
// and a blocks table in the core's formats.

#include <cstdio>
#include <future>
#include <map>
#include <set>

#include "pellam/service/vorrel/support/digest.h"
#include "pellam/service/vorrel/support/logging_text.h"
#include "pellam/service/vorrel/support/dot.h"
#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/pettrice/internal.h"
#include "pellam/service/vorrel/pettrice/pettrice.h"
#include "pellam/service/vorrel/support/csv.h"
#include "pellam/service/vorrel/support/json_text.h"
#include "pellam/service/vorrel/support/pool.h"
#include "pellam/service/vorrel/support/posixpath.h"
#include "pellam/service/vorrel/utility/utility.h"

namespace pellam::pettrice {

namespace {

// The one filter behind the symbol map, the call graph, the blocks table and the choice of cubins,
// so the per-cubin files agree on which kernels exist. A function without a matched host symbol is
// left out of all of them.
bool is_device_function(const CudaCubinSymbol& s) { return s.type == "STT_FUNC" && !s.host_symbol.empty(); }

// Joins the per-cubin files: this text is the symbol map's long_name, the call graph's node and
// the blocks table's s1.name. Symbol _Z3foov of cubin a.cubin becomes "a.cubin:_Z3foov". A change
// to the form must reach all three.
std::string qualified_name(const CudaCubin& cubin, const std::string& mangled) { return cubin.name + ":" + mangled; }

// Per-cubin files are named after the cubin inside the given directory; a name that could
// leave it is refused.
std::string cubin_output_path(const CudaCubin& cubin, const std::string& dir, const std::string& suffix) {
  // Throws before any text is built or written, which is why the writers call this first.
  if (!is_safe_cubin_name(cubin.name))
    throw std::invalid_argument("cubin name '" + cubin.name + "' is not a plain file name");
  return support::posixpath::join(dir, {cubin.name + suffix});
}

// A name inside a quoted DOT ID, escaped as the core's call graph escapes it.
std::string dot_quoted(const std::string& name) { return support::dot_quote(name); }

}  // namespace

// A cubin without symbols answers false, as does one whose functions all lack a host symbol.
bool has_device_function(const CudaCubin& cubin) {
  for (const auto& s : cubin.symbols)
    if (is_device_function(s)) return true;
  return false;
}

// ---------------------------------------------------------------- report

nlohmann::ordered_json CudaAnalyser::generate_fatbin_report(const CudaFatbin& fatbin) {
  PELLAM_LOG_INFO(logger(), "generating fatbin report");
  // The ordered JSON type keeps keys in insertion order, so the order of the assignments below is
  // the order in the file.
  nlohmann::ordered_json report = nlohmann::ordered_json::object();
  report["path"] = fatbin.path;
  report["name"] = fatbin.name;
  report["symmap"] = fatbin.symmap;
  // Set to an array before the loop so that an empty list is still written as [] and not as null.
  // The other lists below do the same.
  report["dependencies"] = nlohmann::ordered_json::array();
  for (const auto& d : fatbin.dependencies) report["dependencies"].push_back(d);
  report["cubins"] = nlohmann::ordered_json::array();
  for (const auto& cubin : fatbin.cubins) {
    // The basic-block graph text is not copied into the report; it is only used for the blocks
    // table.
    nlohmann::ordered_json c = nlohmann::ordered_json::object();
    c["name"] = cubin.name;
    c["symbols"] = nlohmann::ordered_json::array();
    for (const auto& s : cubin.symbols) {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      o["short_name"] = s.short_name;
      o["mangled_name"] = s.mangled_name;
      o["demangled_name"] = s.demangled_name;
      o["host_symbol"] = s.host_symbol;
      o["type"] = s.type;
      c["symbols"].push_back(std::move(o));
    }
    report["cubins"].push_back(std::move(c));
  }
  report["ptxs"] = nlohmann::ordered_json::array();
  // PTX entries are plain name strings, unlike the cubins, which are objects.
  for (const auto& p : fatbin.ptxs) report["ptxs"].push_back(p.name);
  return report;
}

std::string fatbin_report_text(const CudaFatbin& fatbin) {
  return support::json_dumps(CudaAnalyser::generate_fatbin_report(fatbin), 4, true);
}

void write_fatbin_report(const std::string& path, const CudaFatbin& fatbin) {
  detail::write_text(path, fatbin_report_text(fatbin));
}

// ---------------------------------------------------------------- per-cubin files

void CudaAnalyser::generate_cubin_data(const CudaCubin& cubin, const std::string& cubin_symmap_dir,
                                       const std::string& cubin_callgraph_dir, const std::string& out_blocks_path,
                                       const std::string& cuda_runtime_lib, const std::string& cuda_entry_function) {
  // The steps run in this order and an exception stops the rest. A graph that the blocks step
  // rejects therefore still leaves the symbol map and call graph on disk.
  generate_cubin_symmap(cubin, cubin_symmap_dir, cuda_runtime_lib, cuda_entry_function);
  generate_cubin_callgraph(cubin, cubin_callgraph_dir, cuda_runtime_lib, cuda_entry_function);
  generate_cubin_blocks(cubin, out_blocks_path);
}

void CudaAnalyser::generate_cubin_symmap(const CudaCubin& cubin, const std::string& cubin_symmap_dir,
                                         const std::string& cuda_runtime_lib, const std::string& cuda_entry_function) {
  PELLAM_LOG_INFO(logger(), "generating cubin symmap file");
  std::string path = cubin_output_path(cubin, cubin_symmap_dir, ".symmap.csv");
  std::string text = support::csv::format_row({"name", "long_name", "start_address", "size", "namespace", "container"});
  for (const auto& s : cubin.symbols) {
    if (!is_device_function(s)) continue;
    // The short name is taken from the demangled name, while long_name keeps the mangled one, so
    // overloads that share a short name stay distinct.
    std::string name = utility::extract_symbol_simple_name(s.demangled_name).short_name;
    text += support::csv::format_row(
        {name, qualified_name(cubin, s.mangled_name), "0", "0", "", support::utf8_backslashreplace(cubin.name)});
  }
  // The entry function gets a row only when both strings are known. Its long_name is not prefixed
  // with a cubin, matching its node in the call graph.
  if (!cuda_runtime_lib.empty() && !cuda_entry_function.empty())
    text += support::csv::format_row(
        {cuda_entry_function, cuda_entry_function, "0", "0", "", support::utf8_backslashreplace(cuda_runtime_lib)});
  detail::write_text(path, text);
}

void CudaAnalyser::generate_cubin_callgraph(const CudaCubin& cubin, const std::string& cubin_callgraph_dir,
                                            const std::string& cuda_runtime_lib,
                                            const std::string& cuda_entry_function) {
  PELLAM_LOG_INFO(logger(), "generating cubin callgraph file");
  std::string path = cubin_output_path(cubin, cubin_callgraph_dir, ".callgraph.dot");
  // Collected once because the names are walked twice, first as nodes and then as edge targets.
  std::vector<std::string> names;
  for (const auto& s : cubin.symbols)
    if (is_device_function(s)) names.push_back(qualified_name(cubin, s.mangled_name));
  std::string text = "digraph {\n";
  for (const auto& n : names) text += dot_quoted(n) + ";\n";
  // The only edges are from the entry function to each kernel. With kernels k1 and k2 the graph
  // has three nodes and two edges; without an entry function it has two nodes and no edge.
  if (!cuda_runtime_lib.empty() && !cuda_entry_function.empty()) {
    text += dot_quoted(cuda_entry_function) + ";\n";
    for (const auto& n : names) text += dot_quoted(cuda_entry_function) + " -> " + dot_quoted(n) + ";\n";
  }
  text += "}";
  detail::write_text(path, text);
}

namespace {

// One basic block, held until every subgraph has been read, because its successors may belong to a
// subgraph that comes later.
struct Block {
  // Id of the first node in the block's subgraph, compared with the mangled names of device
  // functions.
  std::string kernel;
  std::vector<std::string> targets;  // successor ids, first-seen order, no repeats
  std::vector<std::string> assembly;
};

// Keeps the low 32 bits, so the result is always eight digits and fits the buffer. An offset of 96
// gives "00000060".
std::string hex8(uint64_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08llx", static_cast<unsigned long long>(v & 0xFFFFFFFFull));
  return buf;
}

}  // namespace

void CudaAnalyser::generate_cubin_blocks(const CudaCubin& cubin, const std::string& out_blocks_path) {
  PELLAM_LOG_INFO(logger(), "generating cubin blocks file");
  GraphRecord graph = parse_cubin_bbcfg(cubin.bbcfg);
  // Keyed by block id across the whole cubin, not per kernel, so an edge can be resolved to a
  // block of another kernel.
  std::map<std::string, std::string> address;
  // The map sorts by id; this list keeps the order of first appearance for the rows.
  std::vector<std::string> order;
  std::map<std::string, Block> blocks;
  std::set<std::string> kernels;
  for (const auto& s : cubin.symbols)
    if (is_device_function(s)) kernels.insert(s.mangled_name);

  for (const auto& [sub_name, sub] : graph.subgraphs) {
    std::string kernel;
    // Restarts for each subgraph, so an address identifies a block only together with its kernel.
    uint64_t offset = 0;
    for (const auto& [id, attrs] : sub.nodes) {
      if (kernel.empty()) kernel = id;
      const std::string* label = nullptr;
      // The loop has no break, so the last label wins if there are several.
      for (const auto& kv : attrs)
        if (kv.first == "label") label = &kv.second;
      // A block without a label aborts the table for the whole cubin.
      if (!label) throw std::out_of_range("block " + id + " of " + sub_name + " has no label");
      std::vector<std::string> assembly = parse_bbcfg_block_instructions(*label);
      // Addresses are computed, not read from the graph: each instruction counts 32 bytes, and an
      // empty block still takes 32 so that the next one gets a different address. Blocks of 3, 0
      // and 2 instructions start at 0x00, 0x60 and 0x80. A repeated id keeps its first address and
      // does not move the offset.
      if (!address.count(id)) {
        address[id] = hex8(offset);
        offset += std::max<uint64_t>(32, 32 * assembly.size());
      }
      if (!blocks.count(id)) order.push_back(id);
      blocks[id] = Block{kernel, {}, std::move(assembly)};
    }
    // Runs after the subgraph's nodes are stored, since a source must already be known. An unknown
    // source is logged and skipped, whereas an unknown target is kept and only checked when rows
    // are built.
    for (const auto& edge : sub.edges) {
      auto it = blocks.find(edge.src.name);
      if (it == blocks.end()) {
        PELLAM_LOG_ERROR(logger(), "found edge on non existing node {}", edge.src.name);
        continue;
      }
      auto& targets = it->second.targets;
      if (std::find(targets.begin(), targets.end(), edge.dst.name) == targets.end()) targets.push_back(edge.dst.name);
    }
  }

  // Every row is built before the file is opened, so that a failure leaves no partial file.
  std::string text = support::csv::format_row(
      {"s1.name", "s1.long_name", "r.from_addr", "r.to_addr", "r.asm", "db.block_ids", "r.src_location"});
  for (const auto& id : order) {
    const Block& b = blocks.at(id);
    // Subgraphs whose first node is not a device function are dropped here and not earlier, so
    // their blocks can still be found as successors.
    if (!kernels.count(b.kernel)) continue;
    std::string name = qualified_name(cubin, b.kernel);
    std::string from = "0x" + address.at(id);
    std::string assembly;
    // Instructions are joined by line breaks with none at the end, unlike the successor list,
    // where every entry ends with one.
    for (size_t i = 0; i < b.assembly.size(); ++i) assembly += (i ? "\n" : "") + b.assembly[i];
    std::string successors;
    for (const auto& t : b.targets) {
      auto target = blocks.find(t);
      if (target == blocks.end())
        throw std::out_of_range("successor " + t + " of block " + id + " in " + name + " is no block of the cubin");
      // A successor is named by the kernel it belongs to, which may be another kernel.
      successors += qualified_name(cubin, target->second.kernel) + "\t0x" + address.at(t) + "\n";
    }
    // Both address columns hold the block's start.
    text += support::csv::format_row(
        {name, name, from, from, assembly, successors, support::utf8_backslashreplace(cubin.name)});
  }
  detail::write_text(out_blocks_path, text);
}

// The first eight hex digits of the text's SHA-256, that is 32 bits, so the same text always gives
// the same value. It is unrelated to the block offsets above.
std::string CudaAnalyser::generate_32bit_hex_address(const std::string& input_str) {
  return support::sha256_hex(input_str).substr(0, 8);
}

// ---------------------------------------------------------------- the run's fat-binary writer

void generate_fatbin_file(const std::string& elf_file_path, const std::string& out_fatbin_file,
                          const std::string& out_sym_map_file, const std::string& out_plot_file,
                          const GpuSymbolFinder& find_gpu_symbol, const support::LoggerPtr& log,
                          const ToolPaths& tools) {
  PELLAM_LOG_INFO(log, "generating fatbin file");
  // A missing input is logged and ends the call without an exception. The call graph is only
  // checked for existence here; the symbol map is also read by the analyser.
  if (!drisket::Path::exists(out_sym_map_file)) {
    PELLAM_LOG_ERROR(log, "failed to generate fatbin file because of missing symmap file");
    return;
  }
  if (!drisket::Path::exists(out_plot_file)) {
    PELLAM_LOG_ERROR(log, "failed to generate fatbin file because of missing callgraph file");
    return;
  }
  PELLAM_LOG_INFO(log, "creating cuda analyser");
  CudaAnalyser analyser(elf_file_path, out_sym_map_file, tools);
  PELLAM_LOG_INFO(log, "analysing fatbin");
  CudaFatbinAnalyses result = analyser.analyse();
  // For an ELF that is not a fat binary nothing is written, not even a report.
  if (!result.is_fatbin) return;
  PELLAM_LOG_INFO(log, "generating fatbin report");
  write_fatbin_report(out_fatbin_file, result.fatbin);

  const std::string dir = support::posixpath::dirname(out_sym_map_file);
  // Pointers into result.fatbin.cubins, so result must stay alive and unchanged until the jobs are
  // done.
  std::vector<const CudaCubin*> selected;
  for (const auto& c : result.fatbin.cubins)
    if (!c.symbols.empty() && has_device_function(c)) selected.push_back(&c);
  // An empty finder is allowed and counts as no entry function; calling it unchecked would throw
  // std::bad_function_call.
  auto [runtime_lib, entry_function] = find_gpu_symbol ? find_gpu_symbol() : std::pair<std::string, std::string>{};
  if (!runtime_lib.empty() && !entry_function.empty()) {
    PELLAM_LOG_INFO(log, "gpu_runtime_lib: {}", runtime_lib);
    PELLAM_LOG_INFO(log, "gpu_entry_function: {}", entry_function);
  }
  std::vector<std::future<void>> jobs;
  {
    support::WorkerPool pool(support::default_worker_count(1));
    PELLAM_LOG_INFO(log, "generating cubin data");
    for (const CudaCubin* c : selected) {
      // Strings are copied into each job, while the cubin is shared by pointer and only read.
      jobs.push_back(pool.submit([c, dir, runtime_lib = runtime_lib, entry_function = entry_function] {
        // The blocks path is built inside the job so that a refused cubin name fails that cubin
        // alone, before any of its files is written.
        CudaAnalyser::generate_cubin_data(*c, dir, dir, cubin_output_path(*c, dir, ".blocks.csv"), runtime_lib,
                                          entry_function);
      }));
    }
  }
  // Each future carries its job's exception, which get() rethrows here, so errors are logged in
  // cubin order whatever order the jobs finished in.
  for (auto& job : jobs) {
    try {
      job.get();
    } catch (const std::exception& e) {
      // One cubin's failure must not hide the others, but it is still a failure.
      PELLAM_LOG_ERROR(log, "{}", e.what());
    }
  }
}

}  // namespace pellam::pettrice
