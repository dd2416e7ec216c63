#!/usr/bin/env bash
# ThreadSanitizer: builds the tsan preset and runs the whole test suite there, then a short
# concurrent soak against the sanitized server-sim. Any report of the sanitizer fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/test.sh tsan

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
# Latency and resident memory under the sanitizer say nothing about the service; the soak is
# here for its races.
TSAN_OPTIONS="halt_on_error=1 log_path=$reports/tsan" \
  python3 bench/soak.py --server build-tsan/bin/server-sim --load-tool build-tsan/bin/load_tool \
  --seconds 10 --connections 200 --p99-limit-ms 10000 --rss-slack-mib 1024
if compgen -G "$reports/tsan.*" >/dev/null; then
  cat "$reports"/tsan.*
  echo "ThreadSanitizer reported the soak above"
  exit 1
fi
