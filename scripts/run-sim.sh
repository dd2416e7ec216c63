#!/usr/bin/env bash
# Installs what is missing, builds, and starts the service on the simulated board.
# Extra arguments go to server-sim (for example --port 9762).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default
cmake --build --preset default --target server-sim
exec build/bin/server-sim --panel-text build/panel.txt --panel-png build/panel.png "$@"
