#!/usr/bin/env bash
# `make bench`: runs every benchmark executable of the build folder (they are
# built into its top level with the programs), then prints one table of the
# ratios the programs report: our time divided by the peer's (JUCE's
# juce_dsp, aubio, qm-dsp) from the same run, and each unit's time on NaN,
# infinite and denormal input divided by its time on the voice. Extra
# arguments go to each program.
set -euo pipefail
BUILD=${1:-build}
shift || true

# The configuration the programs were built in: the project's default
# (RelWithDebInfo) is the one `make run` and the packages ship. The flags are
# read from the compile command of one DSP unit, as the compiler ran it.
cache="$BUILD/CMakeCache.txt"
if [ -f "$cache" ]; then
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$cache")
  compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$cache")
  flags=$(grep -m1 '"command".*src/dsp/dynamics.cpp' "$BUILD/compile_commands.json" 2>/dev/null |
    tr ' ' '\n' | grep -E '^-(O|g$|DNDEBUG|f|m|std)' | tr '\n' ' ' || true)
  echo "configuration: ${type:-RelWithDebInfo (the default)}; $($compiler --version | head -1)"
  echo "  flags of the DSP units (JUCE's dsp module builds with the same): ${flags:-unknown}"
  case "$flags" in
    *-O2* | *-O3*) ;;
    *) echo "warning: $BUILD is not an optimised build; its figures say little" >&2 ;;
  esac
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

ratios=$(mktemp)
trap 'rm -f "$ratios"' EXIT
found=0
for b in "$BUILD"/bench_*; do
  [ -x "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  # The unit programs' figures are short and move with the machine's load:
  # medians of five short repetitions, interleaved with everything else that
  # runs, steady their ratios. Ratio lines go to the table; everything else
  # through as it comes.
  timing=(--benchmark_min_time=0.2)
  case "$(basename "$b")" in
    bench_dsp_*) timing=(--benchmark_min_time=0.05 --benchmark_repetitions=5 --benchmark_report_aggregates_only=true) ;;
  esac
  "$b" "${timing[@]}" --benchmark_color=false "$@" | tee -a "$ratios" | grep -v $'ratio\t' || true
done
if [ "$found" = 0 ]; then
  echo "no benchmarks in $BUILD (configure with -DVK_BUILD_BENCH=ON)" >&2
  exit 1
fi

echo
echo "== ratios (CPU time per iteration, one run; at or below 1.0 we are at least as fast)"
echo "   vs peer: ours / the peer's on the same signal; nan, inf, denormal: the unit on that input / on the voice"
grep -o $'ratio\t.*' "$ratios" | awk -F'\t' '
  $3 ~ /^own, / { split($3, w, " "); bad[$2, w[2]] = $4; if (!($2 in seen)) { seen[$2] = 1; order[++n] = $2 } ; next }
  { peers[$2] = peers[$2] + 1; peer[$2, peers[$2]] = $3; vs[$2, peers[$2]] = $4
    if (!($2 in seen)) { seen[$2] = 1; order[++n] = $2 } }
  function cell(u, k) { return ((u, k) in bad) ? sprintf("%8.2f", bad[u, k]) : sprintf("%8s", "-") }
  END {
    printf "%-26s %-46s %8s %8s %8s %8s\n", "unit", "peer", "vs peer", "nan", "inf", "denormal"
    for (i = 1; i <= n; ++i) {
      u = order[i]; m = (u in peers) ? peers[u] : 0
      if (m == 0) printf "%-26s %-46s %8s %s %s %s\n", u, "-", "-", cell(u, "nan"), cell(u, "inf"), cell(u, "denormal")
      for (j = 1; j <= m; ++j)
        if (j == 1) printf "%-26s %-46s %8.3f %s %s %s\n", u, peer[u, j], vs[u, j], cell(u, "nan"), cell(u, "inf"), cell(u, "denormal")
        else printf "%-26s %-46s %8.3f\n", "", peer[u, j], vs[u, j]
    }
  }'
