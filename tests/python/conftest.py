"""Where the tests find the source tree and the build: PELLAM_SOURCE_DIR and PELLAM_BUILD_DIR
(ctest sets both), else this checkout and its build/ directory. Test files take SOURCE_PATH and
BUILD_PATH from here rather than each reading the environment its own way."""
import os
import pathlib

SOURCE_PATH = pathlib.Path(os.environ.get("PELLAM_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BUILD_PATH = pathlib.Path(os.environ.get("PELLAM_BUILD_DIR", SOURCE_PATH / "build"))
