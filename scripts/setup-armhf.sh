#!/usr/bin/env bash
# Installs what the board's build needs besides scripts/setup.sh (only what is still missing):
# Debian's cross compiler for arm-linux-gnueabihf, qemu-arm and Debian's armhf run-time libraries
# to run the programs and tests, the armhf {fmt} and Google Benchmark libraries, and the tools
# that build and inspect the package.
set -euo pipefail

packages=(
  g++-arm-linux-gnueabihf qemu-user
  libc6:armhf libstdc++6:armhf libfmt-dev:armhf libbenchmark-dev:armhf googletest
  dpkg-dev file
)

export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
fi

bash "$(dirname "$0")/install-missing.sh" "${packages[@]}"
