#!/usr/bin/env bash
# `make bench`: runs every benchmark executable of the build folder (they are
# built into its top level with the programs). Extra arguments go to each one.
set -euo pipefail
BUILD=${1:-build}
shift || true
found=0
for b in "$BUILD"/bench_*; do
  [ -x "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2 "$@"
done
if [ "$found" = 0 ]; then
  echo "no benchmarks in $BUILD (configure with -DVK_BUILD_BENCH=ON)" >&2
  exit 1
fi
