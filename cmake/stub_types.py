"""Types of the stubs that the bindings cannot state: pybind11 writes "object" for a py::object
or py::handle, whatever the binding returns or accepts through it. make_stubs.py applies them
and fails on a name the stub no longer has, so that this table follows the bindings.

TYPES: module -> name ("function", "Class.member") -> one of
  "-> T"              the result of a function or method (a property's value)
  "(params) -> T"     the whole signature
  ": T"               the type of an attribute
HEADERS: module -> lines put first in its stub (type aliases the table uses)."""

# A path argument: text, or an os.PathLike (pathlib.Path).
PATH = "str | os.PathLike[str]"

HEADERS = {
    "drisket": [
        "# A local path or an S3 URI, or a file record of this module.",
        f"_PathArg: TypeAlias = {PATH} | LocalFile | S3File",
    ],
}

# Parameters of a module that its bindings read as paths, by name, wherever the stub has
# them as "object".
PATH_PARAMS = {
    "ambrel": ["filename"],
    "corlath": ["bundle", "elf", "file", "trace"],
    "esgrin": ["map_file_path"],
    "frostel": ["directory", "elf_filepath", "filepath", "input_dir", "out", "output_dir", "symmap_filepath"],
    "kelbrin": ["out_file", "path", "pregenerated"],
    "pettrice": ["cubin_callgraph_dir", "cubin_symmap_dir", "cuda_runtime_lib", "directory_path", "elf_file_path",
                 "input_path", "out_blocks_path", "output_path", "path", "sym_map_file_path", "symmap_path"],
    "ploven": ["elf_path"],
    "sorvil": ["directory", "filename", "out_dir", "out_mmap_file_prefix", "target_mappings_file",
               "target_pmap_file", "target_tasks_file"],
    "zelvic": ["binary", "elf"],
}
PARAMS = {module: {name: PATH for name in names} for module, names in PATH_PARAMS.items()}
PARAMS["sorvil"]["elf_dirs"] = f"list[{PATH}]"
# Functions whose parameter of such a name is text, not a path.
NOT_PARAMS = {
    "kelbrin": {"KelbrinData.__init__"},
    "pettrice": {"CudaFatbin.__init__"},
    "sorvil": {"ProcData.__init__"},
}

# The parsed command line of a module that offers parse_args().
NAMESPACE = "-> argparse.Namespace"
# A report made of JSON values (ostrell, quillet).
REPORT = "dict[str, Any]"

TYPES = {
    "ambrel": {
        "DWARFReader.get_functions": "-> list[FunctionInfo]",
        "DWARFReader.get_line_entries": "-> list[LineEntry]",
        "find_function_for_address": "(address: int, functions: list[FunctionInfo]) "
                                     "-> tuple[FunctionInfo, int] | tuple[None, None]",
        "find_line_entry": "(address: int, entries: list[LineEntry], functions: list[FunctionInfo] | None = ..., "
                           "function_entry_map: dict[int, list[int]] | None = ...) -> LineEntry | None",
    },
    "corlath": {
        # A row is any mapping of column name to cell: a dict, a pandas Series.
        "TraceDataValidator.update_contexts": "(self, row: Any, "
                                              "contexts: dict[str, list[TraceDataValidator.ContextData]]) -> None",
        "parse_args": NAMESPACE,
        "shrink_trace_data": f"(trace: {PATH}) -> str | None",
    },
    "esgrin": {
        "parse_args": NAMESPACE,
        "parse_image_entry": "(tokens: list[str]) -> ImageEntry | None",
        "parse_module_entry": "(tokens: list[str]) -> ModuleEntry | None",
        "parse_symbol_entry": "(tokens: list[str]) -> SymbolEntry | None",
        "process": f"(map_file_path: {PATH}, log: logging.Logger | None = ...) -> MapContent | None",
    },
    "fennick": {
        "RelocationIndex.symbol_address": "-> int | None",
        "RelocationIndex.target_address": "-> int | None",
    },
    "garvul": {
        "parse_args": NAMESPACE,
        "Symbol.data": "-> bytes | None",
    },
    "halvern": {"parse_args": NAMESPACE},
    "heap": {
        "scan_heap": f"(path: {PATH}, arch: str | None = ..., allocators: frozenset[str] = ...) -> HeapReport",
        "scan_heap_elf": f"(elf_path: {PATH}, arch: str | None = ..., allocators: frozenset[str] = ...) -> HeapReport",
        "scan_heap_object": f"(obj_path: {PATH}, arch: str | None = ..., allocators: frozenset[str] = ...) "
                            "-> HeapReport",
    },
    "moskin": {
        "DWARFResolver.__init__": f"(self, elffile: {PATH} | bytes, arch: str, prefix_local: bool = ..., "
                                  "skip_optimization_variants: bool = ..., scope_ranges: list[tuple[int, int]] | None = ..., "
                                  "section_bases: dict[int | str, int] | None = ..., cache_dir: str | None = ...) -> None",
        "DWARFResolver.map_elf_to_dwarf": "(self, address: int) -> int | None",
        "DWARFResolver.resolve": "(self, address: int) -> tuple[str, int, int, int] | None",
        "DWARFResolver.resolve_address": "(self, address: int) -> tuple[str, int, int, int] | None",
    },
    "ostrell": {
        "ostrell": f"(elf_path: {PATH}, comparing_elf_path: {PATH} | None = ..., map_file: {PATH} | None = ..., "
                   f"top_n: int = ..., with_heap: bool = ..., allocators: frozenset[str] | None = ...) -> {REPORT}",
    },
    "quillet": {
        "ElfByteReader.get": "(self, addr: int, default: int | None = ...) -> int | None",
        "StackDepthResult.average_depth": "-> int | float",
        "analyze_from_files": f"-> {REPORT}",
        "analyze_quillet": f"-> {REPORT}",
    },
    "tolvary": {
        "CortexMInstructionHandler.normalization_pattern": "-> re.Pattern[str]",
    },
    "rudvin": {"Symbol.__getitem__": "-> int"},
    "tresk": {"parse_args": NAMESPACE},
    "ulvane": {"parse_args": NAMESPACE},
    "wendrel": {
        "main": "(args: argparse.Namespace) -> None",
        "parse_args": NAMESPACE,
    },
    "zelvic": {"parse_args": NAMESPACE},
    "drisket": {
        "OutputStream.__enter__": "-> OutputStream",
        "OutputStream.__exit__": "(self, arg0: object, arg1: object, arg2: object) -> bool",
        "Path.abspath": "(file: _PathArg) -> str",
        "Path.contains_ext": f"(uri: {PATH}, ext: str = ...) -> bool",
        "Path.dirname": "(file: _PathArg) -> str",
        "Path.exists": "(file: _PathArg) -> bool",
        "Path.expanduser": "(file: _PathArg) -> str",
        "Path.is_dir": "(file: _PathArg) -> bool",
        "Path.is_file": "(file: _PathArg) -> bool",
        "Path.is_s3": f"(uri: {PATH}) -> bool",
        "Path.isabs": "(file: _PathArg) -> bool",
        "Path.join": "(f1: _PathArg, *args: str) -> str | None",
        "Path.list_files": f"(uri: {PATH}, dirs: bool = ..., files: bool = ...) -> list[tuple[str, str, bool]]",
        "Path.makedirs": "(file: _PathArg, exist_ok: bool = ...) -> None",
        "Path.rm": "(file: _PathArg, logger: logging.Logger | None = ...) -> bool",
        "Path.rmtree": "(file: _PathArg, logger: logging.Logger | None = ...) -> bool",
        "Path.sep": "(file: _PathArg) -> str",
        "copy_file": "(src: _PathArg, dst: _PathArg, logger: logging.Logger | None = ...) -> None",
        "download_file_s3": f"(f: S3File, directory: {PATH}, basename: str | None = ..., "
                            "logger: logging.Logger | None = ...) -> LocalFile",
        "open_output": f"(uri: {PATH}) -> OutputStream",
        "read_bytes": f"(uri: {PATH}) -> bytes",
        "read_lines": f"(uri: {PATH}) -> List[str]",
        "sync_s3_to_local": f"(uri: {PATH}, local_directory: {PATH}, max_retries: int = ..., "
                            "logger: logging.Logger | None = ...) -> bool | None",
        "to_file": f"(uri: {PATH}) -> LocalFile | S3File | None",
        "to_uri": "(file: _PathArg) -> str | None",
        "upload_file_s3": "(src: LocalFile, dst: S3File, logger: logging.Logger | None = ...) -> None",
    },
    "vorrel": {
        "CustomElfData.call_graph": "-> dict[str, set[str]]",
        "CustomElfData.get_block": "-> CustomElfBlock | None",
        "CustomElfData.get_blocks": "-> dict[int, CustomElfBlock]",
        "CustomElfData.get_callgraph": "-> dict[str, set[str]]",
        "CustomElfData.get_function_from_address": "-> CustomElfSymbolData | None",
        "CustomElfSymbolData.blocks": "-> dict[int, CustomElfBlock]",
        "CustomElfSymbolData.call_graph": "-> dict[int, set[int]]",
        "CustomElfSymbolData.control_flow_edges": "-> list[tuple[int, int]]",
        "CustomElfSymbolData.local_transition_edges": "-> list[tuple[int, int]]",
        "CustomElfBlock.instructions": "-> list[tuple[int, int, str, str]]",
        "Segment.__init__": "(self, blocks: list[CustomElfBlock | None], architecture: Architecture | str) -> None",
        "Segment.serialize": "-> dict[str, str | list[str]]",
        "check_block_overlaps": "(intervals: list[tuple[int, int]]) -> None",
        "ELFSymbol.visibility": ": str | bool",
        "ElfAnalyser.__init__": f"(self, elf_file_path: {PATH} = ..., elf_debug_file_path: {PATH} = ..., "
                                "filter_functions: bool = ..., symbol_prefix: str = ..., "
                                "provided_architecture: str | None = ..., compress_out_csv: bool = ..., "
                                "use_angr: bool | None = ..., allow_stripped: bool = ..., include_unknown: bool = ..., "
                                f"show_progress: bool = ..., dump_cfg: bool = ..., cfg_dir: {PATH} = ..., "
                                "deps_info: dict[str, dict[str, str]] | None = ..., "
                                f"out_asm_file: {PATH} = ..., resolve_indirect_jumps: bool = ..., "
                                "indirect_jumps_timeout: int = ..., scope_functions: list[str] | None = ..., "
                                "caller_demangles: bool = ...) -> None",
        "ElfAnalyser.compress_out_csv": "-> bool | None",
        "ElfAnalyser.elf_angr_project": "-> str | None",
        "ElfAnalyser.elf_base_name": "-> str | None",
        "ElfAnalyser.elf_debug_file_path": "-> str | None",
        "ElfAnalyser.elf_file_path": "-> str | None",
        "ElfAnalyser.elf_hash": "-> str | None",
        "ElfAnalyser.external_symbol_name": "-> str | None",
        "ElfAnalyser.filter_functions": "-> bool | None",
        "ElfAnalyser.show_progress": "-> bool | None",
        "ElfAnalyser.symbol_prefix": "-> str | None",
        "ElfInstruction.parse_memory_access": "-> InsnInfo | None",
        "RegisterTracker.__init__": "(self, functions: object, variables: object, table: AddressTable | None = ..., "
                                    "alias_wx: bool = ...) -> None",
        "RegisterTracker.get_value": "-> int | None",
        "VorrelUtils.convert_twos_complement": "(number: int) -> int",
    },
}
