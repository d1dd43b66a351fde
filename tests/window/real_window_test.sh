#!/usr/bin/env bash
# The real desktop window on a virtual X display with a window manager: what
# it shows, what its buttons do, and the geometry it remembers.
#
#   real_window_test.sh PROGRAM [SHOT]   (needs Xvfb, openbox, xdotool, xprop,
#                                         xwininfo and ImageMagick)
#
# SHOT: where the first screenshot of the drawn rack is kept (a PNG).
set -euo pipefail
PROGRAM=$(realpath "$1")
SHOT=${2:-}
source "$(dirname "$0")/../x_display.sh"
export XDG_CONFIG_HOME=$WORK/config KARAOKE_OFFLINE=1
STATE=$XDG_CONFIG_HOME/velmora-karaoke
fail() { echo "FAIL: $*" >&2; exit 1; }

start_x_display 1920x1080x24

# The rack is drawn: a dark page, the window chrome the page draws once the
# window's bridge answers, and the page connected to the server.
rack_drawn() {
  import -window "$WID" "$WORK/shot.png" 2>/dev/null || return 1
  read -r mean sd < <(convert "$WORK/shot.png" -colorspace gray -format '%[fx:mean] %[fx:standard_deviation]\n' info:)
  awk -v m="$mean" -v s="$sd" 'BEGIN{exit !(m < 0.25 && s > 0.05)}' || return 1
  # Each of the four window buttons shows its glyph: none of their centres is
  # flat. (Before the chrome is drawn, the status text sits where the last
  # three are, but never over the first.)
  local w centre
  w=$(geometry | cut -d' ' -f3)
  for centre in $GLYPHS; do
    convert "$WORK/shot.png" -crop "16x16+$((w - centre - 8))+13" -colorspace gray -format '%[fx:standard_deviation]\n' info: |
      awk '{exit !($1 > 0.05)}' || return 1
  done
  # The title bar's status light is green: the page talks to the server.
  convert "$WORK/shot.png" -crop "${w}x44+0+0" -fx 'g > 0.5 && r < 0.45 ? 1 : 0' -format '%[fx:mean*w*h]\n' info: |
    awk '{exit !($1 >= 4)}'
}
# The window buttons (44 px wide, 2 px apart, 6 px from the right edge) from
# the right edge: where to click, and their glyphs' centres.
PIN=166 FULL=120 MIN=74 CLOSE=28
GLYPHS="166 120 74 28"
APP=""
start_window() {
  "$PROGRAM" --window >"$WORK/out.log" 2>&1 &
  APP=$!
  pids+=("$APP")
  WID=""
  for _ in $(seq 200); do
    WID=$(xdotool search --onlyvisible --name '^Velmora Karaoke$' 2>/dev/null | head -1) && [ -n "$WID" ] && break
    sleep 0.1
  done
  [ -n "$WID" ] || { cat "$WORK/out.log" >&2; fail "no window appeared"; }
  wait_for "the dark rack with its window buttons" rack_drawn
}
geometry() {  # prints "X Y W H" of the window
  xwininfo -id "$WID" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF} /Width:/{w=$NF} /Height:/{h=$NF} END{print x, y, w, h}'
}
wait_for() {  # wait_for DESCRIPTION COMMAND...
  local what=$1
  shift
  for _ in $(seq 300); do "$@" && return 0; sleep 0.1; done
  fail "$what"
}
size_is() { [ "$(geometry | cut -d' ' -f3-)" = "$1" ]; }
state_has() { xprop -id "$WID" _NET_WM_STATE | grep -q "$1"; }
state_lacks() { ! state_has "$1"; }
click_button() {  # click_button OFFSET_FROM_RIGHT: the page's window buttons
  local w
  w=$(geometry | cut -d' ' -f3)
  xdotool mousemove --window "$WID" $((w - $1)) 20 click 1
}
close_from_wm() {  # Alt+F4 to the focused window, sent again if a busy machine lost it
  for _ in 1 2 3; do
    xdotool windowactivate --sync "$WID" key alt+F4 >/dev/null 2>&1
    for _ in $(seq 100); do
      kill -0 "$APP" 2>/dev/null || return 0
      sleep 0.1
    done
  done
}
ended_with_zero() {
  local status=0
  wait_for "the program ended" eval '! kill -0 "$APP" 2>/dev/null'
  wait "$APP" || status=$?
  [ "$status" -eq 0 ] || fail "the program ended with $status"
}

# 1. A frameless 440 x 760 window titled "Velmora Karaoke" showing the rack.
start_window
grep -q "Velmora Karaoke — opening the rack." "$WORK/out.log" || fail "no opening line"
wait_for "size 440 760" size_is "440 760"
xprop -id "$WID" _MOTIF_WM_HINTS | grep -q '= 0x2, 0x0' || fail "the window has a frame"
[ -z "$SHOT" ] || cp "$WORK/shot.png" "$SHOT"
echo "ok: a frameless 440x760 window shows the dark rack"

# 2a. Dragging starts only from an element that is itself a drag region: the
# title bar's own padding moves the window, the product name inside the
# marked brand does not.
drag_from() {  # drag_from X Y: press there, move by (150, 100), release
  xdotool mousemove --window "$WID" "$1" "$2" mousedown 1
  sleep 0.3
  xdotool mousemove_relative --sync 50 30 mousemove_relative --sync 100 70
  sleep 0.3
  xdotool mouseup 1
}
at_centre() { [ "$(geometry | cut -d' ' -f1-2)" = "740 160" ]; }
wait_for "centred at first" at_centre
drag_from 70 22
sleep 1
at_centre || fail "dragged from the name inside the brand: $(geometry)"
drag_from 6 22
wait_for "dragged by the title bar" eval '[ "$(geometry | cut -d" " -f1-2)" = "890 260" ]'
xdotool windowmove "$WID" 740 160
wait_for "back at the centre" at_centre
echo "ok: dragging only from marked regions"

# 2b. The page's buttons reach the window.
click_button $PIN
wait_for "on top" state_has _NET_WM_STATE_ABOVE
wait_for "on_top saved" grep -q '"on_top": true' "$STATE/window.json"
click_button $PIN
wait_for "not on top" state_lacks _NET_WM_STATE_ABOVE
click_button $FULL
wait_for "full screen" size_is "1920 1080"
click_button $FULL
wait_for "back from full screen" size_is "440 760"
echo "ok: on-top and full screen"
click_button $MIN
wait_for "minimised" state_has _NET_WM_STATE_HIDDEN
xdotool windowactivate --sync "$WID" >/dev/null 2>&1 || xdotool windowmap "$WID"
wait_for "restored" state_lacks _NET_WM_STATE_HIDDEN
echo "ok: minimise"

# 3. Never smaller than 360 x 460; moved and resized, closed from the page,
# reopened where it was.
xdotool windowsize "$WID" 200 200
wait_for "held at the minimum size" size_is "360 460"
xdotool windowsize "$WID" 600 700
xdotool windowmove "$WID" 300 200
wait_for "moved and resized" eval '[ "$(geometry)" = "300 200 600 700" ]'
click_button $CLOSE
ended_with_zero
grep -q '"w": 600' "$STATE/window.json" && grep -q '"x": 300' "$STATE/window.json" || fail "geometry not saved: $(cat "$STATE/window.json")"
start_window
wait_for "reopened where it was" eval '[ "$(geometry)" = "300 200 600 700" ]'
click_button $CLOSE
ended_with_zero
echo "ok: the geometry is remembered"

# 4. A saved position off every monitor opens centred.
printf '{"w": 440, "h": 760, "layout": 2, "x": 5000, "y": 3000}' >"$STATE/window.json"
start_window
wait_for "centred" eval '[ "$(geometry)" = "740 160 440 760" ]'
grep -q "Refused an off-screen saved position (5000, 3000) (virtual screen 0, 0, 1920, 1080)" "$STATE/runtime-errors.log" ||
  fail "no log entry"
grep -q '"x"' "$STATE/window.json" && fail "the off-screen position stayed on disk"
echo "ok: an off-screen position opens centred"

# 5. Closed by the window manager (Alt+F4), not the page: the geometry is
# still remembered and the program ends with 0.
close_from_wm
ended_with_zero
grep -q '"x": 740' "$STATE/window.json" || fail "closing did not save: $(cat "$STATE/window.json")"
echo "ok: closing from the window manager"

# 6. A state file that is not JSON, not an object, or holds text and huge
# numbers for its sizes: the window opens centred at the default size and the
# problem is in the log.
bad_state() {  # bad_state TEXT LOGGED
  printf '%s' "$1" >"$STATE/window.json"
  rm -f "$STATE/runtime-errors.log"
  start_window
  wait_for "default size, centred for '$1'" eval '[ "$(geometry)" = "740 160 440 760" ]'
  grep -qF "$2" "$STATE/runtime-errors.log" || fail "'$1' is not logged: $(cat "$STATE/runtime-errors.log" 2>&1)"
  close_from_wm
  ended_with_zero
}
bad_state 'not json {' "Ignored $STATE/window.json: invalid JSON"
bad_state '[440, 760]' "Ignored $STATE/window.json: does not hold an object"
bad_state '{"w": "wide", "h": 99999999999, "layout": 2}' 'Ignored the saved size "w": "wide" is not a window size. Using 440.'
echo "ok: bad state files open at the default size and are logged"

# 7. No state folder to be had (the config home is a file): the window still
# opens, and says why on standard error.
printf x >"$WORK/a-file"
XDG_CONFIG_HOME=$WORK/a-file start_window
wait_for "default size without a state folder" eval '[ "$(geometry)" = "740 160 440 760" ]'
grep -qF "Cannot use $WORK/a-file/velmora-karaoke for the window's state" "$WORK/out.log" || fail "no reason given"
close_from_wm
ended_with_zero
echo "ok: without a state folder"
