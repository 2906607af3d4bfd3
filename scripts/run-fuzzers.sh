#!/usr/bin/env bash
# Runs every fuzz target in a build folder for a bounded time, as many at once
# as there are cores (or FUZZ_JOBS), each starting from its seed corpus under
# fuzz/corpus/<name>, and says how many inputs each one ran.
# FUZZ_TARGETS="a b" limits the run to those targets.
# Usage: [FUZZ_JOBS=n] [FUZZ_TARGETS=...] scripts/run-fuzzers.sh BUILD_DIR SECONDS
set -euo pipefail
build=$1
seconds=$2
root="$(cd "$(dirname "$0")/.." && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
slots=${FUZZ_JOBS:-$(nproc)}
# Seconds one input may take: a workbook may read up to its recalculation
# budget, which takes seconds under the sanitizers; a hang still shows.
timeout=${FUZZ_TIMEOUT:-60}

run_one() {
  local target=$1 name=$2
  local corpus="$work/$name"
  mkdir -p "$corpus"
  [[ -d "$root/fuzz/corpus/$name" ]] && cp -r "$root/fuzz/corpus/$name/." "$corpus/"
  if "$target" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=4096 \
      -print_final_stats=1 "$corpus" >"$work/$name.log" 2>&1; then
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log" | tail -n 1)
    echo "fuzz: $name ran ${seconds}s clean, ${runs:-?} inputs"
  else
    echo "fuzz: $name FAILED"
    tail -n 60 "$work/$name.log"
    touch "$work/$name.failed"
    return 1
  fi
}

for target in "$build"/fuzz/fuzz_*; do
  [[ -x "$target" ]] || continue
  name=$(basename "$target")
  name=${name#fuzz_}
  if [[ -n "${FUZZ_TARGETS:-}" && " $FUZZ_TARGETS " != *" $name "* ]]; then continue; fi
  while (( $(jobs -rp | wc -l) >= slots )); do sleep 0.2; done
  run_one "$target" "$name" &
done
# Failures are marked by files: a job reaped while waiting for a free slot
# can no longer be waited for by its pid.
wait
! compgen -G "$work/*.failed" >/dev/null
