#!/usr/bin/env bash
# `make test`: the fuzz targets (scripts/fuzz.sh, when clang is there), then every
# test of the build folder through CTest, whose summary closes the output.
set -euo pipefail
BUILD=${1:-build}
cd "$(dirname "$0")/.."
if command -v clang++ >/dev/null 2>&1 && [ "${SKIP_FUZZ:-0}" != "1" ]; then
  bash scripts/fuzz.sh
fi
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" --timeout 900
