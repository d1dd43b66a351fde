#!/usr/bin/env bash
# `make run`: starts the rack in the browser on ports 8737 (HTTP) and 8738
# (WebSocket). Audio stays off until the KARAOKE switch is pressed. Extra
# arguments go to the program (for example RUN_ARGS="--no-browser").
set -euo pipefail
BUILD=${1:-build}
shift || true
exec "$BUILD/velmora-karaoke" "$@"
