#!/usr/bin/env bash
# `make test`: the fuzz targets (scripts/fuzz.sh, when clang is there), then every
# test of the build folder through CTest, whose summary closes the output.
#
# One exception to "a failure fails": libjack (1.9.21) now and then crashes in
# one of its own threads when a process that holds several JACK clients closes
# one of them, which the JACK tests do (their control, tone and capture clients
# beside PortAudio's; the program itself holds one). When every failed test is
# a JACK test, those tests run once more, one at a time, and that run decides;
# the output says which ran again. Any other failure fails at once.
set -euo pipefail
BUILD=${1:-build}
cd "$(dirname "$0")/.."
if command -v clang++ >/dev/null 2>&1 && [ "${SKIP_FUZZ:-0}" != "1" ]; then
  bash scripts/fuzz.sh
fi
status=0
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" --timeout 900 || status=$?
[ "$status" = 0 ] && exit 0
failed="$BUILD/Testing/Temporary/LastTestsFailed.log"
[ -s "$failed" ] || exit "$status"
mapfile -t jack_tests < <(ctest --test-dir "$BUILD" -N -L jack | sed -n 's/^ *Test *#[0-9]*: //p')
while IFS=: read -r _ name; do
  printf '%s\n' "${jack_tests[@]}" | grep -qxF -- "$name" || exit "$status"
done <"$failed"
echo
echo "Only JACK tests failed; running them once more, one at a time:"
sed 's/^[0-9]*:/  /' "$failed"
ctest --test-dir "$BUILD" --rerun-failed --output-on-failure -j 1 --timeout 900
