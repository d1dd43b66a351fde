#!/usr/bin/env bash
# Runs the plug-in editor test on a virtual X display of its own with a
# window manager (an editor window needs one: under bare Xvfb it fails).
#
#   plugin_editor_test.sh TEST_PROGRAM    (needs Xvfb, openbox, xprop, xdotool)
set -euo pipefail
PROGRAM=$(realpath "$1")
source "$(dirname "$0")/../x_display.sh"
start_x_display 1280x1024x24
"$PROGRAM"
