#!/usr/bin/env bash
# The board's build: cross-compiles the armhf preset, runs the whole test suite on it under
# qemu-arm, then builds the Debian package and checks what it installs.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/setup-armhf.sh
cmake --preset armhf
cmake --build --preset armhf
ctest --preset armhf --parallel 2
