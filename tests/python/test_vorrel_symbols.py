"""The symbol table as other modules and the host see it: ELFSymbol, SymbolManager and the name helpers."""
import os
import pathlib
import subprocess

import pytest

from pellam.service.vorrel import vorrel
from conftest import BUILD_PATH, SOURCE_PATH

SRC = SOURCE_PATH
BUILD = BUILD_PATH
CORTEXM = SRC / "tests/fixtures/cortexm/app.elf"
AARCH64 = SRC / "tests/fixtures/aarch64/app.elf"
RUST = BUILD / "fixtures/symbols_rust.elf"


def make_symbol(**over):
    args = dict(name="init", short_name="init", demangled_name_no_args="init", addr=4096, size=24,
                bind="STB_LOCAL", sym_type="STT_FUNC", visibility="STV_DEFAULT", associated_object="boot.c",
                namespace="", generated=False, is_import=False, is_rust=False)
    args.update(over)
    return vorrel.ELFSymbol(**args)


def manager(path, **kw):
    path = str(path)
    try:
        info = vorrel.ElfFileInfo(path, path, None)
    except vorrel.VorrelException:
        info = None
    return vorrel.SymbolManager(elf=path, elf_debug=kw.pop("elf_debug", None), symbol_prefix="pfx_",
                                elffile_info=info, **kw)


def test_record_fields_key_and_unique_name():
    s = make_symbol()
    assert (s.name, s.addr, s.key, s.size, s.name_id) == ("init", 4096, "4096_init", 24, "boot.c_init")
    assert (s.type, s.bind, s.visibility, s.namespace, s.aliases) == ("STT_FUNC", "STB_LOCAL", "STV_DEFAULT", "", [])
    assert make_symbol(addr=0).key == "init"
    assert make_symbol(name="").key == ""
    assert make_symbol(bind="STB_GLOBAL").name_id == "init"
    assert make_symbol(associated_object="").name_id == "init"
    legacy = "_ZN7mycrate6module8compute17h0123456789abcdefE"
    r = make_symbol(name=legacy, bind="STB_GLOBAL", is_rust=True)
    assert r.name == legacy and r.key.endswith(legacy) and r.name_id == "_ZN7mycrate6module8compute"
    placeholder = vorrel.ELFSymbol("non-user-code", "non-user-code", "non-user-code", addr=8, size=0, bind="",
                                   sym_type="", visibility=False, associated_object="", namespace="",
                                   generated=False, is_import=False, is_rust=False)
    assert placeholder.visibility is False
    assert placeholder != make_symbol(name="non-user-code", visibility="")


@pytest.mark.parametrize("arg,value", [("name", 1), ("addr", "1"), ("size", None), ("bind", b"x"),
                                       ("generated", 0), ("namespace", None)])
def test_record_refuses_arguments_of_the_wrong_kind(arg, value):
    with pytest.raises(TypeError, match=f"'{arg}'"):
        make_symbol(**{arg: value})


def test_record_equality_and_hash():
    a, b = make_symbol(), make_symbol(is_import=True)
    assert a == b and hash(a) == hash(b)
    c = make_symbol(bind="STB_WEAK", associated_object="")
    d = make_symbol(bind="STB_GLOBAL", associated_object="")
    assert c != d and hash(c) == hash(d)
    assert (a == "init") is False and a != 3
    a.aliases = [make_symbol(name="x")]
    b.aliases = [make_symbol(name="x")]
    assert a == b
    b.aliases = []
    assert a != b


def test_record_name_rewriting():
    s = make_symbol(name="f@@V1", short_name="f@@V1", demangled_name_no_args="f@@V1", bind="STB_GLOBAL")
    s._replace_substr_in_names("@@", "@")
    assert (s.name, s.name_id, s.short_name, s.demangled_name, s.key) == ("f@V1", "f@V1", "f@V1", "f@V1", "4096_f@@V1")
    t = make_symbol(name="g@@V1", short_name="g", demangled_name_no_args="g@@V1", bind="STB_GLOBAL")
    t._replace_substr_in_names("@@", "@")
    assert t.name == "g@@V1"


def test_hash_is_stable_across_rust_rekeying():
    base = manager(RUST)
    other = manager(RUST)
    one = next(s for s in base.rust_members() if s.name.startswith("_ZN5crate3one"))
    assert one.name_id == "_ZN5crate3one"
    held = {one: "kept"}
    # Only the comparing build would see a collision on crate::one; fake it by re-keying.
    other._rekey_rust(["_ZN5crate3one"])
    assert "_ZN5crate3one" in other.rust_keys_in_effect
    base._rekey_rust(["_ZN5crate3one"])
    assert one.name_id == "_ZN5crate3one17h00000000000000aaE"
    assert held[one] == "kept"
    assert base.rust_hashed_keys == {"_ZN5crate5twice", "_ZN5crate5other"}


def test_share_rust_keys_reaches_every_rust_manager():
    base, other = manager(RUST), manager(AARCH64)
    vorrel.SymbolManager.share_rust_keys(base, other)
    assert other.rust_keys_in_effect == set() and not other.is_rust
    assert base.rust_keys_in_effect == base.rust_hashed_keys


def test_manager_table_and_lookups():
    sm = manager(CORTEXM)
    assert sm.is_rust
    table = sm.elf_symbols
    assert all(isinstance(a, int) for a in table)
    by_id = {s.name_id: s for s in table.values()}
    assert {"main.c_helper", "util.c_helper", "main", "_ZN7mycrate6module8compute"} <= set(by_id)
    assert by_id["main"].addr == 0x080000CC and by_id["main"].size == 108
    assert sm.get_demangled_name("_RNvCs15kwKAN7aLs_7mycrate6helper") == "mycrate::helper"
    assert sm.get_demangled_name("not_in_table") == "not_in_table"
    assert sm.get_prefixed_symbol_name("sub_1f") == "pfx_sub_1f"
    assert sm.get_prefixed_symbol_name("sub_") == "sub_"
    with pytest.raises(TypeError, match="mangled_name"):
        sm.get_demangled_name(5)
    with pytest.raises(TypeError, match="symbol_prefix"):
        vorrel.SymbolManager(elf=str(CORTEXM), elf_debug=None, symbol_prefix=None, elffile_info=None)


def test_manager_without_elf_is_refused():
    with pytest.raises(vorrel.VorrelException, match="invalid elf file in symbol manager") as e:
        vorrel.SymbolManager(elf=None, elf_debug=None, symbol_prefix="", elffile_info=None)
    assert e.value.error_code == vorrel.VorrelError.BAD_INPUT_ERROR


def test_cpp_names_match_cxxfilt():
    sm = manager(AARCH64)
    names = [s.name for s in sm.elf_symbols.values() if s.name.startswith("_Z")]
    assert names
    out = subprocess.run(["c++filt", "-p"], input="\n".join(names) + "\n", capture_output=True, text=True).stdout
    assert [sm.get_demangled_name(n) for n in names] == out.splitlines()


def test_names_that_are_not_utf8_round_trip(tmp_path):
    data = AARCH64.read_bytes().replace(b"checksum\0", b"check\xff\xfem\0")
    patched = tmp_path / "patched.elf"
    patched.write_bytes(data)
    sm = vorrel.SymbolManager(elf=str(patched), elf_debug=None, symbol_prefix="", elffile_info=None)
    rec = next(s for s in sm.elf_symbols.values() if s.name.startswith("check"))
    assert rec.name == "check\udcff\udcfem"
    assert rec.name.encode("utf-8", "surrogateescape") == b"check\xff\xfem"
    assert sm.get_demangled_name(rec.name) == rec.name


def test_name_helpers():
    assert list(vorrel.get_matching_symbol_names("f@@V")) == ["f@@V", "f@", "f"]
    assert list(vorrel.get_matching_symbol_names("plain")) == ["plain"]
    with pytest.raises(TypeError):
        vorrel.get_matching_symbol_names(b"f@V")
    assert vorrel.normalize_rust_symbol("  alloc.9f3e2a1b-cgu.07_helper ") == "alloc_helper"
    assert vorrel.normalize_rust_symbol("_ZN1a3foo17h0123456789abcdefE", keep_hash=True) == "_ZN1a3foo17h0123456789abcdefE"
    assert vorrel.normalize_rust_symbol("x$u7d$17h0123456789abcdefE") == "x$u7d"
    keys, colliding = vorrel.disambiguate_rust_names(
        ["_ZN1a1f17h0000000000000001E", "_ZN1a1f17h0000000000000002E", "_ZN1a1g17h0000000000000003E"])
    assert colliding == {"_ZN1a1f"}
    assert keys["_ZN1a1g17h0000000000000003E"] == "_ZN1a1g"
    assert vorrel.SymbolManager._strip_function_params("Foo::operator()(int)") == "Foo::operator()"
    assert vorrel.SymbolManager._is_operator_keyword("bool operator")
    with pytest.raises(TypeError):
        vorrel.disambiguate_rust_name_ids((make_symbol(),))
