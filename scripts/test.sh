#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test. JOBS=N sets the parallel jobs
# of the build and the tests (default: every CPU).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
bash scripts/setup.sh
# Minimal debug info (line tables) is enough for a test build's backtraces and saves about
# a third of the compile time of the tests, which matters on CI's two cores.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
cmake --build build -j "${JOBS:-$(nproc)}"
status=0
ctest --test-dir build --output-on-failure -j "${JOBS:-$(nproc)}" || status=$?
# ctest names a skipped test without its output: say here why it was skipped.
grep -h '^SKIPPED: ' build/Testing/Temporary/LastTest.log 2>/dev/null || true
exit "$status"
