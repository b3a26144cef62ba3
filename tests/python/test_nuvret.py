import json
import math
import os
import random

import networkx
import pandas as pd
import pytest

from pellam.service.vorrel import nuvret
from pellam.service.vorrel.tolvary import InstructionType
from conftest import SOURCE_PATH

FIXTURES = os.path.join(str(SOURCE_PATH),
                        "tests", "fixtures", "nuvret")


def fixture(name):
    return os.path.join(FIXTURES, name)


def test_graphs_from_path_and_frame_agree():
    by_path = nuvret.function_blocks_to_cfg(fixture("cortexm_blocks.csv"), "", "cortexm")
    frame = pd.read_csv(fixture("cortexm_blocks.csv"))
    by_frame = nuvret.parse_blocks_file(frame, [], "cortexm")
    # Ascending name order, whatever the order of the table.
    assert list(by_path) == list(by_frame) == ["\tabort", "\tfatal", "\thelper", "\tmain", "\tping", "\tpong",
                                               "\tputs@plt"]
    for key in by_path:
        assert by_path[key].to_json() == by_frame[key].to_json()
    # the frame keeps the prepared columns
    assert frame["r.from_addr_int"].tolist()[:2] == [0x100, 0x104]
    assert frame["last_instruction"].tolist()[2] == InstructionType.CALL_CONDITIONAL
    assert frame["db.block_ids"].tolist()[0] == "helper\t0x200"


def test_networkx_accepts_the_edge_list():
    graphs = nuvret.function_blocks_to_cfg(fixture("aarch64_blocks.csv"), "main", "aarch64")
    main = graphs["\tmain"]
    edges = main.connections_to_networkx_format()
    assert all(isinstance(e, tuple) and list(e[2]) == ["weight", "weight_std", "is_noreturn"] for e in edges)
    g = networkx.DiGraph()
    g.add_edges_from(edges)
    start = main.start_node.from_block_id
    assert start == "\tmain\t0x400100"
    # every block reaches the exit, through the call site and back
    assert networkx.has_path(g, start, "\tmain\texit_node")
    assert g.has_edge("\twork\t0x400200##0", "\tmain\t0x400108")
    assert g.has_edge("\tmain\t0x400114", "\tmain\texit_node")  # retaa returns


def test_json_export():
    graphs = nuvret.function_blocks_to_cfg(fixture("tricore_blocks.csv"), "", "tricore")
    doc = json.loads(graphs["\tmain"].to_json())
    blocks = doc["blocks"]
    assert blocks[0]["from"] == "0x80000100" and blocks[0]["is_start"] == 1
    assert blocks[-1] == {"from": "exit_node"}
    assert graphs["\tspin"].is_noreturn and not graphs["\tmain"].is_noreturn


def test_missing_cost_is_written_as_nan():
    frame = pd.DataFrame({
        "s1.name": ["f", "f"], "r.from_addr": ["0x10", "0x14"], "r.to_addr": ["0x14", "0x16"],
        "r.asm": ["adds r0, #1\n", "bx lr\n"], "db.block_ids": [None, None], "r.src_location": [None, "f.c:1:2;"],
        "r.cyc_pred": [4.0, float("nan")], "r.cyc_std": [1.0, 0.0],
    })
    f = nuvret.parse_blocks_file(frame, [], "cortexm")["\tf"]
    assert f.final_source_location == "f.c:1:2"
    text = f.to_json()
    assert '"time": NaN' in text and '"time": 4.0' in text
    doc = json.loads(text)
    assert math.isnan(doc["blocks"][1]["time"])


def test_tail_jump_cycle_never_returns_in_any_order():
    rows = [
        ("a", "0x10", "0x12", "b 0x20\n", "b\t0x20"),
        ("a", "0x12", "0x14", "b 0x30\n", "c\t0x30"),
        ("b", "0x20", "0x22", "b 0x10\n", "a\t0x10"),
        ("c", "0x30", "0x32", "bx lr\n", None),
        ("d", "0x40", "0x42", "b 0x50\n", "e\t0x50"),
        ("e", "0x50", "0x52", "b 0x40\n", "d\t0x40"),
        ("k", "0x60", "0x64", "movs r0, #1\nbl 0x70\n", "abort\t0x70"),
        ("abort", "0x70", "0x72", "b 0x70\n", "abort\t0x70"),
    ]
    rng = random.Random(7)
    for _ in range(20):
        rng.shuffle(rows)
        frame = pd.DataFrame(rows, columns=["s1.name", "r.from_addr", "r.to_addr", "r.asm", "db.block_ids"])
        nuvret.fix_block_data(frame, "cortexm")
        assert nuvret.find_noreturn_functions(frame.groupby("s1.name")) == {"d", "e", "k", "abort"}


def test_model_classes():
    s = nuvret.Symbol(symbol_name="f", container="", symbol_short_name="f", neo4j_id=-1,
                      source_locations=["a.c:7:7", "b.c:3:3"])
    assert s.final_source_location == "b.c:3:3"
    with pytest.raises(AttributeError):
        s.start_node
    s.update_start_node(nuvret.StartNode(from_block_id="\tf\t0x10"))
    s.add_connection(from_block_id="\tf\t0x10", to_block_id="\tf\texit_node", weight=3, weight_std=0,
                     edge_type=nuvret.EdgeType.INNER, asm="bx lr\n")
    assert s.connections[0].weight == 3.0 and s.connections[0].edge_type is nuvret.EdgeType.INNER
    assert s._process_block_id("\tf\t0x10##2") == "\tf\t0x10##2"
    assert repr(s.connections[0]).startswith("BlockEdge(\n            edge_type=<EdgeType.INNER: 'inner'>")
    assert nuvret.EdgeType.OUTER.value == "outer" and nuvret.FeatureType.FLAME_GRAPH.value == 3
    e = nuvret.BlockEdge("a\tb\tc", "a\tb\td", 1, 2, nuvret.EdgeType.OUTER, "")
    assert e.weight_std == 2.0 and e.is_noreturn is False


class Text(str):
    pass


@pytest.mark.parametrize("call", [
    lambda: nuvret.Symbol(None, "", "f", -1, []),
    lambda: nuvret.Symbol(Text("f"), "", "f", -1, []),
    lambda: nuvret.Symbol("f", "", "f", "1", []),
    lambda: nuvret.Symbol("f", "", "f", -1, ("a.c:1:2",)),
    lambda: nuvret.StartNode(b"x"),
    lambda: nuvret.BlockEdge("a", "b", "heavy", 0, nuvret.EdgeType.INNER, ""),
    lambda: nuvret.function_blocks_to_cfg(fixture("cortexm_blocks.csv"), ["main"], "cortexm"),
    lambda: nuvret.function_blocks_to_cfg(None, "", "cortexm"),
    lambda: nuvret.parse_blocks_file(pd.read_csv(fixture("cortexm_blocks.csv")), "main", "cortexm"),
])
def test_wrong_argument_types(call):
    with pytest.raises(TypeError):
        call()


def test_errors():
    with pytest.raises(ValueError, match="^Unsupported architecture: arm. Supported: tricore, aarch64, cortexm$"):
        nuvret.function_blocks_to_cfg(fixture("cortexm_blocks.csv"), "", "arm")
    with pytest.raises(ValueError):
        nuvret.Symbol("f", "", "f", -1, ["a.c:1"])
    with pytest.raises(FileNotFoundError):
        nuvret.function_blocks_to_cfg(fixture("missing.csv"), "", "cortexm")


def test_numeric_address_cells_are_refused():
    frame = pd.DataFrame({"s1.name": ["f"], "r.from_addr": [16], "r.to_addr": ["0x12"], "r.asm": ["bx lr\n"],
                          "db.block_ids": [None], "r.src_location": [None]})
    with pytest.raises(TypeError):
        nuvret.parse_blocks_file(frame, [], "cortexm")
