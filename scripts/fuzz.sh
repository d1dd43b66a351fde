#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers) and runs each from its seed corpus in fuzz/corpus/<target>/:
# the network targets for FUZZ_SECONDS (default 60), the engine's file and
# value readers (and the window's saved geometry) for FUZZ_SECONDS_READERS
# (default 30). New inputs go to a scratch corpus in the build
# folder; crashes are written there as crash-* files and fail the script.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${FUZZ_BUILD:-build-fuzz}
SECONDS_PER_TARGET=${FUZZ_SECONDS:-60}
READER_SECONDS=${FUZZ_SECONDS_READERS:-30}
NETWORK_TARGETS=(ws_frame_fuzz dispatch_fuzz http_fuzz)
READER_TARGETS=(state_fuzz settings_fuzz render_set_fuzz wav_fuzz window_state_fuzz)
TARGETS=("${NETWORK_TARGETS[@]}" "${READER_TARGETS[@]}")
SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

cmake -S . -B "$BUILD" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$SAN -fsanitize=fuzzer-no-link" \
  -DCMAKE_CXX_FLAGS="$SAN -fsanitize=fuzzer-no-link" \
  -DCMAKE_EXE_LINKER_FLAGS="$SAN" \
  -DVK_FUZZ=ON -DVK_BUILD_TESTS=OFF -DVK_BUILD_BENCH=OFF \
  -DVK_SUBSYSTEMS="base;dsp;pitch;engine;song;audio;server;window" >/dev/null
cmake --build "$BUILD" --target "${TARGETS[@]}"

status=0
for t in "${TARGETS[@]}"; do
  work="$BUILD/fuzz-work/$t"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp -n fuzz/corpus/"$t"/* "$work/corpus/" 2>/dev/null || true
  secs=$SECONDS_PER_TARGET
  [[ " ${READER_TARGETS[*]} " == *" $t "* ]] && secs=$READER_SECONDS
  echo "fuzzing $t for ${secs}s"
  if ! KARAOKE_OFFLINE=1 "$BUILD/$t" -max_total_time="$secs" -timeout=25 -rss_limit_mb=4096 \
      -max_len=200000 -artifact_prefix="$work/artifacts/" -print_final_stats=1 "$work/corpus" \
      > "$work/log.txt" 2>&1; then
    echo "FAILED: $t (see $work/log.txt and $work/artifacts/)"
    tail -n 40 "$work/log.txt"
    status=1
  else
    grep -E '^stat::number_of_executed_units|^Done' "$work/log.txt" || tail -n 3 "$work/log.txt"
  fi
done
exit $status
