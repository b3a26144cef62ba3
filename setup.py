"""Builds the package with CMake and lays it out for a wheel: the extension modules and the
pure-Python files in pellam/service/vorrel, the project's libraries in its _lib folder and the
programs in its _bin folder (the command scripts of the wheel run those).

Environment: PELLAM_WHEEL_BUILD_DIR (CMake build directory, default build/wheel),
CMAKE_BUILD_PARALLEL_LEVEL (jobs)."""
import os
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


class CMakeBuild(build_ext):
    def run(self):
        build_dir = os.environ.get("PELLAM_WHEEL_BUILD_DIR", os.path.join(ROOT, "build", "wheel"))
        stage = os.path.abspath(self.build_lib)
        configure = ["cmake", "-S", ROOT, "-B", build_dir, f"-DPython_EXECUTABLE={sys.executable}",
                     "-DPELLAM_PYTHON_INSTALL_DIR=.",
                     "-DCMAKE_INSTALL_LIBDIR=pellam/service/vorrel/_lib",
                     "-DCMAKE_INSTALL_BINDIR=pellam/service/vorrel/_bin"]
        # A build directory configured before keeps its build type and generator, so that
        # pointing PELLAM_WHEEL_BUILD_DIR at a finished build reuses it instead of rebuilding.
        if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
            configure.append("-DCMAKE_BUILD_TYPE=Release")
            if subprocess.run(["ninja", "--version"], capture_output=True).returncode == 0:
                configure += ["-G", "Ninja"]
        subprocess.check_call(configure)
        subprocess.check_call(["cmake", "--build", build_dir, "--target", "pellam_runtime"])
        subprocess.check_call(["cmake", "--install", build_dir, "--prefix", stage])


# One placeholder extension marks the wheel as platform-specific; CMake builds the real ones.
setup(ext_modules=[Extension("pellam.service.vorrel._cmake", sources=[])], cmdclass={"build_ext": CMakeBuild})
