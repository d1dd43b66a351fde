#!/usr/bin/env bash
# Runs the plug-in editor test on a virtual X display of its own with a
# window manager (an editor window needs one: under bare Xvfb it fails).
#
#   plugin_editor_test.sh TEST_PROGRAM    (needs Xvfb, openbox, xprop, xdotool)
set -euo pipefail
PROGRAM=$(realpath "$1")
WORK=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

exec 3<> <(:)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 10 -u 3 num || { echo "FAIL: Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$num
openbox >"$WORK/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break; sleep 0.1; done
"$PROGRAM"
