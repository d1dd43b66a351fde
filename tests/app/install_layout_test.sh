#!/usr/bin/env bash
# The installed layout: `cmake --install` of this build into an empty folder
# gives one folder holding the programs, their loadable components, presets/
# and ui/, and the installed program's self-test passes on the files of that
# folder (not on the source tree's).
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
fail=0
for f in velmora-karaoke velmora-window presets/boot.json presets/ktv.json ui/index.html ui/rack.css ui/app.js ui/desktop.js; do
  if [ ! -e "$prefix/$f" ]; then echo "missing from the installed folder: $f"; fail=1; fi
done
for module in libvelmora-window.so libvelmora-pedals.so; do
  if [ -e "$build/$module" ] && [ ! -e "$prefix/$module" ]; then echo "built but not installed: $module"; fail=1; fi
done
[ "$fail" = 0 ] || exit 1
out=$(cd / && KARAOKE_OFFLINE=1 "$prefix/velmora-karaoke" --selftest 2>&1) || { echo "$out"; echo "the installed self-test failed"; exit 1; }
echo "$out"
grep -qF "ui=$prefix/ui)" <<<"$out" || { echo "the installed program did not take ui/ from its own folder"; exit 1; }
grep -qF "VELMORA-KARAOKE SELFTEST OK" <<<"$out" || { echo "no pass marker"; exit 1; }
echo "installed layout in $prefix: ok"
