"""setup.py reusing a configured build (PELLAM_WHEEL_BUILD_DIR): the calls it makes to CMake,
recorded by a stand-in `cmake` on the PATH, leave the build as it was."""
import os
import subprocess
import sys

from conftest import SOURCE_PATH

FAKE_CMAKE = """#!/bin/sh
printf '%s\\n' "$*" >> "$CMAKE_CALLS"
"""


def test_a_reused_build_gets_its_layout_interpreter_and_runpaths_back(tmp_path):
    build = tmp_path / "build"
    build.mkdir()
    (build / "CMakeCache.txt").write_text(
        "CMAKE_INSTALL_LIBDIR:PATH=lib\nPython_EXECUTABLE:FILEPATH=/usr/bin/python3\nCMAKE_BUILD_TYPE:STRING=Debug\n")
    tools = tmp_path / "tools"
    tools.mkdir()
    (tools / "cmake").write_text(FAKE_CMAKE)
    (tools / "cmake").chmod(0o755)
    calls = tmp_path / "calls"
    env = dict(os.environ, PATH=f"{tools}:{os.environ['PATH']}", CMAKE_CALLS=str(calls),
               PELLAM_WHEEL_BUILD_DIR=str(build))
    subprocess.run([sys.executable, str(SOURCE_PATH / "setup.py"), "-q", "build_ext", "--build-lib",
                    str(tmp_path / "stage"), "--build-temp", str(tmp_path / "temp")], env=env, check=True,
                   cwd=tmp_path)
    lines = calls.read_text().splitlines()
    assert lines[0].startswith(f"-S {SOURCE_PATH} -B {build} -DPython_EXECUTABLE={sys.executable} ")
    assert "-DCMAKE_INSTALL_LIBDIR=pellam/service/vorrel/_lib" in lines[0].split()
    # The configuration put back: the build's own libdir and interpreter, the wheel's other
    # settings removed; then the binaries linked again for that layout, as the last call.
    restore = lines[-2].split()
    assert restore[:4] == ["-S", str(SOURCE_PATH), "-B", str(build)]
    assert set(restore[4:]) == {"-DCMAKE_INSTALL_LIBDIR=lib", "-DPython_EXECUTABLE=/usr/bin/python3",
                                "-UPELLAM_PYTHON_INSTALL_DIR", "-UCMAKE_INSTALL_BINDIR"}
    assert lines[-1] == f"--build {build} --target pellam_runtime"
