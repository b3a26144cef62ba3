#!/usr/bin/env bash
# Builds the tests of the code that runs on threads (the worker pool, the disassembler, the
# writers side by side with the DWARF build, the CFG path and engine, the diff) with
# ThreadSanitizer (the "tsan" preset: clang-16, in build-tsan/) and runs them. Any report
# fails the run: TSan ends a process that reported with exit status 66.
# Expects scripts/setup.sh to have run.
#   bash scripts/tsan.sh
#
# Costs about 20 CPU-minutes to build from nothing and 7 CPU-minutes of tests (495 tests, one
# process each): over 12 minutes on CI's two cores, which is why CI does not run it.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
TESTS=(support_tests vorrel_tests writers_tests bindiff_tests cfg_tests)
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "${JOBS:-$(nproc)}" --target vorrel_program "${TESTS[@]}"
# The tests of targets left unbuilt register as "<target>_NOT_BUILT"; the install test needs
# the whole tree.
ctest --preset tsan -j "${JOBS:-$(nproc)}" -E '_NOT_BUILT$|^install_tree$'
