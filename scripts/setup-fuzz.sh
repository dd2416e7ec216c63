#!/usr/bin/env bash
# Installs what the fuzz tree needs besides scripts/setup.sh (only what is still missing): clang 16
# with its libFuzzer and sanitizer run-times, and llvm-symbolizer for the sanitizers' reports.
set -euo pipefail

packages=(clang-16 libclang-rt-16-dev llvm-16)

bash "$(dirname "$0")/install-missing.sh" "${packages[@]}"
