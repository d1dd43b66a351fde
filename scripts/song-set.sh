#!/usr/bin/env bash
# Generates a labelled song set and renders it with fluidsynth and the General
# MIDI soundfont: BUILD/songs/NAME/song_<seed>.{mid,json,wav}. WAVs newer than
# their MIDI file are kept, so a second run only renders what changed.
#   scripts/song-set.sh NAME FIRST_SEED COUNT [BUILD]
# The sets the accuracy tables use: A = seeds 1..96 (tuning), B = 5001..5096
# (held out).
set -euo pipefail
if [ $# -lt 3 ]; then
  echo "usage: $0 NAME FIRST_SEED COUNT [BUILD]" >&2
  exit 2
fi
NAME=$1 FIRST=$2 COUNT=$3 BUILD=${4:-build}
SF2=${SF2:-/usr/share/sounds/sf2/FluidR3_GM.sf2}
OUT="$BUILD/songs/$NAME"
command -v fluidsynth >/dev/null || { echo "fluidsynth is not installed (make deps)" >&2; exit 1; }
[ -f "$SF2" ] || { echo "no soundfont at $SF2 (make deps)" >&2; exit 1; }
[ -x "$BUILD/velmora-songgen" ] || cmake --build "$BUILD" --target velmora-songgen >/dev/null
"$BUILD/velmora-songgen" --out "$OUT" --first "$FIRST" --count "$COUNT" ${SECONDS_OPT:+--seconds "$SECONDS_OPT"}

render() {  # MIDI file -> WAV beside it (48 kHz, 16-bit stereo)
  local wav="${1%.mid}.wav"
  if [ -f "$wav" ] && [ "$wav" -nt "$1" ]; then return 0; fi
  fluidsynth -ni -q -F "$wav.part" -T wav -r 48000 -g 0.6 "$SF2" "$1" >/dev/null && mv "$wav.part" "$wav"
}
export -f render
export SF2
seq "$FIRST" $((FIRST + COUNT - 1)) | while read -r s; do printf '%s/song_%05d.mid\n' "$OUT" "$s"; done |
  xargs -P "${JOBS:-4}" -I{} bash -c 'render "$1"' _ {}
echo "$OUT: $COUNT songs"
