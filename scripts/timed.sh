#!/usr/bin/env bash
# Runs one step of a command and says how long it took, on the clock and in
# CPU time (user and system, of every process the step ran): on a busy or
# small machine the CPU time tells what the step costs.
# Usage: scripts/timed.sh LABEL COMMAND [ARGS...]
set -uo pipefail
label=$1
shift
echo "== $label"
start=$(date +%s)
"$@"
status=$?
elapsed=$(( $(date +%s) - start ))
# `times` gives the shell's own and its children's user and system times; it
# must run in this shell, not in a pipeline's subshell.
times_file=$(mktemp)
times > "$times_file"
cpu=$(tail -n 1 "$times_file" | awk '{
  total = 0
  for (i = 1; i <= 2; ++i) { split($i, p, "m"); sub("s", "", p[2]); total += p[1] * 60 + p[2] }
  printf "%dm%02ds", total / 60, total % 60 }')
rm -f "$times_file"
if (( status == 0 )); then
  printf '== %s: done in %dm%02ds (CPU %s)\n' "$label" $((elapsed / 60)) $((elapsed % 60)) "$cpu"
else
  printf '== %s: failed after %dm%02ds (CPU %s)\n' "$label" $((elapsed / 60)) $((elapsed % 60)) "$cpu"
fi
exit $status
