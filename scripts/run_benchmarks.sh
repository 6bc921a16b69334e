#!/usr/bin/env bash
# Runs every benchmark and prints its figures. usage: run_benchmarks.sh BUILD_DIR
set -euo pipefail
build="${1:-build}"
/usr/bin/python3 scripts/bench_startup.py "$build"
/usr/bin/python3 bench/desktop_startup_bench.py "$build"
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.5
done
echo "== ui_library_bench"
node bench/ui_library_bench.mjs "$build"
/usr/bin/python3 bench/model_download_bench.py "$build"
/usr/bin/python3 bench/disk_follow_bench.py "$build"
/usr/bin/python3 scripts/bench_load.py "$build"
