#!/usr/bin/env bash
# "--window" where the window cannot be had: without a display, and with the
# window component missing from beside the program. Both say why and serve
# the rack for the browser on ephemeral ports instead.
#
#   window_fallback_test.sh PROGRAM
set -euo pipefail
PROGRAM=$(realpath "$1")
WORK=$(mktemp -d)
export XDG_CONFIG_HOME=$WORK/config KARAOKE_OFFLINE=1
APP=""
cleanup() {
  [ -z "$APP" ] || kill "$APP" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; cat "$WORK/out.log" >&2 || true; exit 1; }

falls_back() {  # falls_back NAME EXPECTED_REASON PROGRAM
  local name=$1 reason=$2 program=$3
  env -u DISPLAY -u WAYLAND_DISPLAY "$program" --window --no-browser >"$WORK/out.log" 2>&1 &
  APP=$!
  for _ in $(seq 300); do grep -q "VELMORA-KARAOKE SERVER" "$WORK/out.log" && break; sleep 0.1; done
  grep -q "VELMORA-KARAOKE SERVER" "$WORK/out.log" || fail "$name: no ready line"
  local first
  first=$(head -1 "$WORK/out.log")
  case "$first" in
    "Desktop window unavailable ("*"); opening in your browser instead.") ;;
    *) fail "$name: first line is '$first'" ;;
  esac
  grep -qF "$reason" <<<"$first" || fail "$name: the reason does not mention '$reason'"
  grep -qx "Velmora Karaoke — the rack is opening in your browser." "$WORK/out.log" || fail "$name: no browser line"
  local ready
  ready=$(grep "VELMORA-KARAOKE SERVER" "$WORK/out.log")
  grep -Eq 'http=127\.0\.0\.1:[0-9]+ ws=127\.0\.0\.1:[0-9]+' <<<"$ready" || fail "$name: ready line '$ready'"
  grep -Eq ':8737 |:8738 ' <<<"$ready" && fail "$name: fixed ports in '$ready'"
  local url
  url=$(sed -E 's/.*http=([0-9.:]+).*/\1/' <<<"$ready")
  # The page is read whole before it is searched: a search that stops at its
  # first match would cut the download short and fail the pipeline.
  local page
  page=$(curl -fsS "http://$url/") || fail "$name: the rack is not served"
  grep -q "data-velmora-rack" <<<"$page" || fail "$name: the rack is not served"
  kill "$APP"
  wait "$APP" 2>/dev/null || true
  APP=""
  echo "ok: $name"
}

falls_back "no display" "display" "$PROGRAM"

# The program alone in a folder of its own: the component is not beside it.
mkdir -p "$WORK/bin"
cp "$PROGRAM" "$WORK/bin/"
falls_back "no window component" "libvelmora-window.so" "$WORK/bin/$(basename "$PROGRAM")"
