#!/usr/bin/env bash
# The Windows check: every translation unit under src/ (and the tests with
# Windows branches of their own) compiled with the MinGW-w64 cross compiler,
# syntax only, so the `_WIN32` branches are checked on a Linux machine.
#
#   scripts/windows-check.sh [BUILD]   (JOBS=4 by default; MINGW_CXX to override)
#
# Dependency headers come from the Debian packages, linked one by one into
# BUILD/windows-check/include (never /usr/include as a whole, which would put
# Linux system headers in front of the Windows ones). Where Debian has no
# Windows header (PortAudio's host-API headers), tests/windows/include declares
# what the code uses; tests/windows/optional holds the headers a Windows build
# of PortAudio may lack (ASIO needs its maker's SDK). A second pass compiles
# the files that test for one of those with `__has_include` without them, so
# both branches are checked.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(realpath -m "${1:-$ROOT/build}")
JOBS=${JOBS:-4}
CXX=${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
OUT=$BUILD/windows-check
OWN=$ROOT/tests/windows/include
OPTIONAL=$ROOT/tests/windows/optional

if ! command -v "$CXX" >/dev/null 2>&1; then
  echo "windows-check: $CXX not found (package g++-mingw-w64-x86-64-posix; run make deps)" >&2
  exit 1
fi

# Header folder: only the dependencies' own headers, as links.
DEPS=$OUT/include
rm -rf "$DEPS" "$OUT/logs"
mkdir -p "$DEPS/openssl" "$OUT/logs"
for h in portaudio.h sndfile.h fftw3.h nlohmann fmt CLI boost gtest gmock; do
  [ -e "/usr/include/$h" ] || { echo "windows-check: /usr/include/$h missing (run make deps)" >&2; exit 1; }
  ln -s "/usr/include/$h" "$DEPS/$h"
done
# OpenSSL keeps its build configuration in the multiarch folder.
ln -s /usr/include/openssl/* "$DEPS/openssl/"
ln -sf "/usr/include/$(gcc -dumpmachine)/openssl/"*.h "$DEPS/openssl/"

# Translation units, found afresh on every run: all of src/, and the tests
# that carry Windows branches (the rest of the suite is built for Linux only).
# The plug-in host module (src/pedalhost) is left out: it is written against
# JUCE's headers, whose Windows side is JUCE's own and not installed here.
cd "$ROOT"
mapfile -t UNITS < <({ find src -name '*.cpp' -not -path 'src/pedalhost/*'; grep -rl --include='*.cpp' -e '_WIN32' tests; } | sort -u)
# Units that test for an optional header: checked again without those headers.
mapfile -t GUARDED < <(for h in $(cd "$OPTIONAL" && find . -name '*.h' | sed 's|^\./||'); do
  grep -rlF --include='*.cpp' -e "__has_include(<$h>)" src tests
done | sort -u)

export CXX OUT ROOT DEPS OWN OPTIONAL
compile() {  # compile VARIANT FILE
  local variant=$1 file=$2 own=("-isystem" "$OWN")
  [ "$variant" = "full" ] && own+=("-isystem" "$OPTIONAL")
  local log="$OUT/logs/${variant}__${file//\//_}.log"
  if "$CXX" -std=c++20 -fsyntax-only -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers \
      -Werror -DVK_SOURCE_DIR="\"$ROOT\"" -I "$ROOT/src" -I "$ROOT/tests" "${own[@]}" -isystem "$DEPS" \
      "$ROOT/$file" >"$log" 2>&1; then
    rm -f "$log"
  else
    echo "FAILED ($variant): $file"
  fi
}
export -f compile

start=$SECONDS
{
  printf 'full\0%s\0' "${UNITS[@]}"
  [ ${#GUARDED[@]} -eq 0 ] || printf 'without-optional\0%s\0' "${GUARDED[@]}"
} | xargs -0 -n 2 -P "$JOBS" bash -c 'compile "$@"' _

total=$((${#UNITS[@]} + ${#GUARDED[@]}))
failed=$(find "$OUT/logs" -name '*.log' | wc -l)
for log in "$OUT"/logs/*.log; do
  [ -e "$log" ] || continue
  echo "---- $(basename "$log" .log)"
  cat "$log"
done
echo "windows-check: $((total - failed)) of $total compilations pass ($((SECONDS - start)) s, $CXX)"
[ "$failed" -eq 0 ]
