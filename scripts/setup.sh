#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with (only those still missing).
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libasio-dev libcli11-dev libfmt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-format python3 python3-pytest python3-numpy python3-tqdm
  python3-venv python3-setuptools python3-wheel
  python3-aiohttp python3-selenium chromium chromium-driver tshark
  python3-mypy python3-typeshed
  lintian
  python3-zarr python3-dask python3-distributed
)

bash "$(dirname "$0")/install-missing.sh" "${packages[@]}"
