#!/usr/bin/env bash
# Installs what the fuzz tree needs besides scripts/setup.sh (only what is still missing): clang 16
# with its libFuzzer and sanitizer run-times, and llvm-symbolizer for the sanitizers' reports.
set -euo pipefail

packages=(clang-16 libclang-rt-16-dev llvm-16)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
