#!/usr/bin/env bash
# Runs one step of a command and says how long it took.
# Usage: scripts/timed.sh LABEL COMMAND [ARGS...]
set -uo pipefail
label=$1
shift
echo "== $label"
start=$(date +%s)
"$@"
status=$?
elapsed=$(( $(date +%s) - start ))
if (( status == 0 )); then
  printf '== %s: done in %dm%02ds\n' "$label" $((elapsed / 60)) $((elapsed % 60))
else
  printf '== %s: failed after %dm%02ds\n' "$label" $((elapsed / 60)) $((elapsed % 60))
fi
exit $status
