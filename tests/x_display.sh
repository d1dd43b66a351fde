# Sourced by the tests that need a desktop: a scratch folder WORK, and
# start_x_display SIZE, which starts a virtual X display of the test's own
# (Xvfb picks a free number) with the openbox window manager on it and
# exports DISPLAY. What the test adds to `pids` is stopped at exit, and WORK
# removed.
WORK=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

start_x_display() {
  exec 3<> <(:)
  Xvfb -displayfd 3 -screen 0 "$1" -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
  pids+=($!)
  local num
  read -r -t 10 -u 3 num || { echo "FAIL: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=:$num
  openbox >"$WORK/openbox.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break; sleep 0.1; done
}
