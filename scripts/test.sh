#!/usr/bin/env bash
# Installs what is missing, builds one preset's tree and runs the whole test suite there.
# Usage: scripts/test.sh [default|asan]
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"

bash scripts/setup.sh
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset" --parallel 2
if [ -d clients/python/tests ]; then
  build_dir=build
  [ "$preset" = default ] || build_dir="build-$preset"
  BOARD_BUILD_DIR="$PWD/$build_dir" python3 -m pytest -q clients/python/tests
fi
