# SPDX-License-Identifier: GPL-3.0-or-later
# What the comparison scripts in bench/ share, sourced by them: the time of a run, medians, and
# compare, which alternates two commands and prints their medians, ratio and spread. `runs`
# is the caller's number of timed runs of each.

seconds() {
  local start=$EPOCHREALTIME
  "$@" > /dev/null
  local end=$EPOCHREALTIME
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f\n", e - s }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# compare LABEL TARGET -- OURS... -- PEER...: one warm-up each, then the two alternate.
compare() {
  local label=$1 target=$2
  shift 2
  local ours=() peer=()
  shift  # --
  while [[ "$1" != "--" ]]; do ours+=("$1"); shift; done
  shift
  peer=("$@")
  "${ours[@]}" > /dev/null
  "${peer[@]}" > /dev/null
  local ours_times peer_times
  ours_times=$(mktemp)
  peer_times=$(mktemp)
  for ((i = 0; i < runs; ++i)); do
    seconds "${ours[@]}" >> "$ours_times"
    seconds "${peer[@]}" >> "$peer_times"
  done
  local a b spread
  a=$(median < "$ours_times")
  b=$(median < "$peer_times")
  # The spread: the fastest and slowest run of each, and the range of the ratios of runs
  # taken one after the other.
  spread=$(paste "$ours_times" "$peer_times" | awk '
    NR == 1 { amin = amax = $1; bmin = bmax = $2; rmin = rmax = $1 / $2 }
    { if ($1 < amin) amin = $1; if ($1 > amax) amax = $1
      if ($2 < bmin) bmin = $2; if ($2 > bmax) bmax = $2
      r = $1 / $2; if (r < rmin) rmin = r; if (r > rmax) rmax = r }
    END { printf "runs %.3f-%.3f s vs %.3f-%.3f s, paired ratios %.2f-%.2fx", amin, amax, bmin, bmax, rmin, rmax }')
  rm -f "$ours_times" "$peer_times"
  awk -v l="$label" -v a="$a" -v b="$b" -v t="$target" -v s="$spread" \
    'BEGIN { printf "%-58s %8.3f s vs %8.3f s  ratio %.3fx  (%s)\n%58s %s\n", l, a, b, a / b, t, "", s }'
}

