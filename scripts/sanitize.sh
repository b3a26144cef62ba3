#!/usr/bin/env bash
# Builds the C++ libraries, programs and tests with AddressSanitizer and
# UndefinedBehaviorSanitizer (the "asan" preset) and runs their tests. Expects
# scripts/setup.sh to have run.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
cmake --preset asan
cmake --build --preset asan -j "${JOBS:-$(nproc)}"
ctest --preset asan -j "${JOBS:-$(nproc)}"
