"""Builds the package with CMake and lays it out for a wheel: the extension modules and the
pure-Python files in pellam/service/vorrel, the project's libraries in its _lib/pellam folder and the
programs in its _bin folder (the command scripts of the wheel run those).

Environment: PELLAM_WHEEL_BUILD_DIR (CMake build directory, default build/wheel),
CMAKE_BUILD_PARALLEL_LEVEL (jobs)."""
import os
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


# Where the wheel puts things: set for its own install only.
WHEEL_LAYOUT = {
    "PELLAM_PYTHON_INSTALL_DIR": ".",
    "CMAKE_INSTALL_LIBDIR": "pellam/service/vorrel/_lib",
    "CMAKE_INSTALL_BINDIR": "pellam/service/vorrel/_bin",
}


# What the wheel's configure sets in a build directory it reuses, put back afterwards.
SETTINGS = [*WHEEL_LAYOUT, "Python_EXECUTABLE"]


def cached_values(build_dir, names):
    """The values a configured build directory holds for names (absent ones left out)."""
    values = {}
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            key, sep, value = line.rstrip("\n").partition("=")
            name = key.split(":", 1)[0]
            if sep and name in names:
                values[name] = value
    return values


class CMakeBuild(build_ext):
    def run(self):
        build_dir = os.environ.get("PELLAM_WHEEL_BUILD_DIR", os.path.join(ROOT, "build", "wheel"))
        stage = os.path.abspath(self.build_lib)
        configure = ["cmake", "-S", ROOT, "-B", build_dir, f"-DPython_EXECUTABLE={sys.executable}"]
        configure += [f"-D{name}={value}" for name, value in WHEEL_LAYOUT.items()]
        # A build directory configured before keeps its build type and generator, so that
        # pointing PELLAM_WHEEL_BUILD_DIR at a finished build reuses it instead of rebuilding;
        # its own install layout and interpreter are put back afterwards, so `cmake --install`
        # there still gives the usual tree.
        previous = None
        if os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
            previous = cached_values(build_dir, SETTINGS)
        else:
            configure.append("-DCMAKE_BUILD_TYPE=Release")
            if subprocess.run(["ninja", "--version"], capture_output=True).returncode == 0:
                configure += ["-G", "Ninja"]
        linked = False
        try:
            subprocess.check_call(configure)
            linked = True
            subprocess.check_call(["cmake", "--build", build_dir, "--target", "pellam_runtime"])
            # Stripped, as a package installs programs: the debug info would quintuple the size.
            subprocess.check_call(["cmake", "--install", build_dir, "--prefix", stage, "--strip"])
        finally:
            if previous is not None:
                restore = ["cmake", "-S", ROOT, "-B", build_dir]
                restore += [f"-D{name}={value}" for name, value in previous.items()]
                restore += [f"-U{name}" for name in SETTINGS if name not in previous]
                subprocess.check_call(restore)
                # The link reserves room in each binary's RUNPATH for the install's; the wheel's
                # is shorter than the tree's, where `cmake --install` would then fail
                # (RPATH_CHANGE). Linked again for the build's own layout, the binaries fit it.
                if linked:
                    subprocess.check_call(["cmake", "--build", build_dir, "--target", "pellam_runtime"])


# One placeholder extension marks the wheel as platform-specific; CMake builds the real ones.
setup(ext_modules=[Extension("pellam.service.vorrel._cmake", sources=[])], cmdclass={"build_ext": CMakeBuild})
