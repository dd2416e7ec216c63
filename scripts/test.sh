#!/usr/bin/env bash
# Installs what is missing, builds one preset's tree and runs the whole test suite there
# (the C++ test programs, the end-to-end suite and the Python client's pytest suite).
# Usage: scripts/test.sh [default|asan]
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"

bash scripts/setup.sh
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset" --parallel 2
