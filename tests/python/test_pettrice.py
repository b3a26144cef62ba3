import json
import os
import pickle
import subprocess
import sys
import textwrap

import pytest

from pellam.service.vorrel import pettrice
from conftest import SOURCE_PATH

SOURCE = str(SOURCE_PATH)
FIXTURES = os.path.join(SOURCE, "tests", "fixtures", "cuda")
TOOLS = os.path.join(SOURCE, "tools")
STANDINS = {"CUDA_TOOL_OBJDUMP": os.path.join(TOOLS, "cuobjdump-standin"),
            "CUDA_TOOL_DISASSM": os.path.join(TOOLS, "nvdisasm-standin"),
            "CUDA_TOOL_FILT": os.path.join(TOOLS, "cufilt-standin")}


def run_python(code, env_changes, cwd=None):
    """Runs code in a fresh interpreter, where the module reads its tool paths anew."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("CUDA_TOOL_")}
    env.update(env_changes)
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, cwd=cwd,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_records_are_keyword_data_that_pickle():
    sym = pettrice.CudaCubinSymbol(short_name="f", mangled_name="_Z1fv", demangled_name="f()", host_symbol="",
                                   type="STT_FUNC")
    cubin = pettrice.CudaCubin(name="k.cubin", symbols=[sym], bbcfg="digraph {}")
    fatbin = pettrice.CudaFatbin(path="/a/h.elf", name="h.elf", symmap="/a/s.csv", cubins=[cubin],
                                 ptxs=[pettrice.CudaPtx(name="k.ptx")], dependencies=["libcudart.so.13"])
    result = pettrice.CudaFatbinAnalyses(is_fatbin=True, fatbin=fatbin)
    assert pickle.loads(pickle.dumps(result)) == result
    assert pickle.loads(pickle.dumps(cubin)) == cubin
    other = pickle.loads(pickle.dumps(sym))
    other.host_symbol = "h"
    assert other != sym
    with pytest.raises(TypeError):
        pettrice.CudaPtx("positional")
    with pytest.raises(TypeError):
        pettrice.CudaCubin(name="k", symbols=[])
    with pytest.raises(TypeError, match="cubin_symmap_dir"):
        pettrice.CudaAnalyser.generate_cubin_symmap(cubin, None, "", "")
    with pytest.raises(TypeError, match="elf_file_path"):
        pettrice.CudaAnalyser(None, "s.csv")
    with pytest.raises(TypeError, match="elf_file_path"):
        pettrice.CudaAnalyser.is_cuda_fatbin(b"/x")


def test_report_dictionary_keeps_its_key_order():
    fatbin = pettrice.CudaFatbin(path="p", name="n", symmap="s", cubins=[], ptxs=[], dependencies=[])
    report = pettrice.CudaAnalyser.generate_fatbin_report(fatbin)
    assert list(report) == ["path", "name", "symmap", "dependencies", "cubins", "ptxs"]
    assert report["cubins"] == [] and report["ptxs"] == []
    assert pettrice.PETTRICE_ANALYSE_REPORT_NAME == ".fatbin.json"


def test_block_graph_records():
    graph = pettrice.CudaAnalyser.parse_cubin_bbcfg(
        'digraph f { subgraph "cluster_k" { "k" [label="{k:\\l0000:  EXIT ;\\l}"]; "k" -> "x.b":s; } }')
    sub = graph["subgraphs"]["cluster_k"]
    assert sub["nodes"] == {"k": {"label": '"{k:\\l0000:  EXIT ;\\l}"'}}
    assert sub["edges"] == [{"src": {"name": "k", "port": None, "compass": None},
                             "dst": {"name": "b", "port": "s", "compass": None}}]
    assert pettrice.CudaAnalyser.parse_bbcfg_block_instructions("{k:\\l0000:  EXIT ;\\l}") == ["EXIT"]
    with pytest.raises(ValueError, match="No graphs found"):
        pettrice.CudaAnalyser.parse_cubin_bbcfg("")
    assert pettrice.CudaAnalyser.generate_32bit_hex_address("abc") == "ba7816bf"


def test_tool_paths_come_from_the_environment_when_the_module_loads():
    code = """
        from pellam.service.vorrel import pettrice
        print(repr((pettrice.CUDA_TOOL_OBJDUMP, pettrice.CUDA_TOOL_DISASSM, pettrice.CUDA_TOOL_FILT)))
    """
    out = run_python(code, {"CUDA_TOOL_OBJDUMP": "", "CUDA_TOOL_DISASSM": "/nowhere/nvdisasm",
                            "PATH": "/usr/bin:/bin"})
    assert out.strip() == repr(("", "/nowhere/nvdisasm", "cu++filt"))


def test_fixture_analysis_through_the_module(tmp_path):
    code = """
        import json, sys
        from pellam.service.vorrel import pettrice
        a = pettrice.CudaAnalyser("host.elf", "host.elf.symmap.csv")
        frame = a.df_symmap
        result = a.analyse()
        report = pettrice.CudaAnalyser.generate_fatbin_report(result.fatbin)
        print(json.dumps({"columns": list(frame.columns), "rows": len(frame), "is_fatbin": result.is_fatbin,
                          "report": report, "found": pettrice.identify_fatbins(".")}))
    """
    out = json.loads(run_python(code, STANDINS, cwd=FIXTURES))
    assert out["columns"] == ["name", "long_name", "start_address", "size", "namespace", "container"]
    assert out["rows"] == 16
    assert out["is_fatbin"]
    report = out["report"]
    assert report["dependencies"] == ["libcudart.so.13", "libc.so.6"]
    assert [c["name"] for c in report["cubins"]] == ["kernels.1.sm_80.cubin"]
    linked = {s["mangled_name"]: s["host_symbol"] for s in report["cubins"][0]["symbols"] if s["host_symbol"]}
    assert linked == {"_Z3addPKfS0_Pfi": "_Z3addPKfS0_Pfi", "_Z5scalePffi": "_Z5scalePffi"}
    assert report["ptxs"] == ["kernels.1.sm_80.ptx"]
    assert out["found"] == {"./host.elf": ["libcudart.so.13", "libc.so.6"]}


def test_program_entry_writes_the_report(tmp_path):
    code = """
        import sys
        from pellam.service.vorrel import pettrice
        sys.exit(pettrice.run(["pettrice", "--input", "%s", "--output", "%s", "--symmap", "%s"]))
    """ % (os.path.join(FIXTURES, "host.elf"), str(tmp_path), os.path.join(FIXTURES, "host.elf.symmap.csv"))
    run_python(code, STANDINS)
    text = (tmp_path / "host.elf.fatbin.json").read_text()
    assert json.loads(text)["name"] == "host.elf"
    assert not text.endswith("\n")


def test_program_entry_without_a_program_name_is_a_usage_error(capfd):
    # An empty sys.argv-form list holds no program name: the parser reports the missing
    # options instead of the binding failing on the absent name.
    assert pettrice.run([]) == 2
    assert "usage:" in capfd.readouterr().err
