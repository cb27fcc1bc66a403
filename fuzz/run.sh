#!/usr/bin/env bash
# Runs the fuzz targets built by fuzz/build.sh, each for a while over its seed
# corpus, several at once, and prints a line per target: inputs run, inputs
# per second, coverage and the result. New inputs a run finds go to
# <work>/<target>/corpus (kept across runs, so a campaign can go on later);
# a crashing input is written to <work>/<target>/ and fails the run.
#
#   fuzz/run.sh [-t seconds] [-j parallel] [-f forks] [-w work folder] [target...]
#
# -f N runs each target in libFuzzer's fork mode, N processes at once (so a
# target gets N CPU-seconds a second).
set -uo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
seconds=5
parallel=4
forks=0
work="$top/build-fuzz/runs"
out="${OUT:-$top/build-fuzz/out}"
while getopts "t:j:f:w:" opt; do
  case "$opt" in
    t) seconds="$OPTARG" ;;
    j) parallel="$OPTARG" ;;
    f) forks="$OPTARG" ;;
    w) work="$OPTARG" ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
targets=("$@")
if ((${#targets[@]} == 0)); then
  for exe in "$out"/fuzz_*; do
    [[ -x "$exe" && "$exe" != *.* ]] && targets+=("$(basename "${exe#"$out"/fuzz_}")")
  done
fi
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets in $out: run fuzz/build.sh first" >&2
  exit 2
fi

run_one() {
  local target="$1" dir="$work/$1"
  mkdir -p "$dir/corpus"
  # A generous time limit per input: on a loaded machine a slow moment is not a hang.
  local args=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$dir/" -rss_limit_mb=2560
              -timeout="${PSD_FUZZ_TIMEOUT:-60}")
  [[ -f "$out/fuzz_$target.dict" ]] && args+=(-dict="$out/fuzz_$target.dict")
  ((forks > 0)) && args+=(-fork="$forks")
  [[ -f "$out/fuzz_$target.options" ]] && grep -q "detect_leaks=0" "$out/fuzz_$target.options" && args+=(-detect_leaks=0)
  # The processor time of the run, forks included, goes to <work>/<target>/cpu.
  local timer=()
  [[ -x /usr/bin/time ]] && timer=(/usr/bin/time -f "%U %S" -o "$dir/cpu")
  "${timer[@]}" "$out/fuzz_$target" "${args[@]}" "$dir/corpus" "$top/fuzz/corpus/$target" >"$dir/log" 2>&1
  echo $? >"$dir/status"
}

# A small quarantine: the simulated pool's record of freed addresses grows
# with every address the sanitizer's allocator hands out only once.
export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=16}"

mkdir -p "$work"
running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if ((running >= parallel)); then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=0
printf '%-22s %12s %9s %8s %7s %7s  %s\n' target inputs "inputs/s" "cpu s" cov ft result
for t in "${targets[@]}"; do
  dir="$work/$t"
  status="$(cat "$dir/status" 2>/dev/null || echo 1)"
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)"
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -1)"
  if ((forks > 0)); then  # fork mode's status lines: "#N: cov: C ft: F corp: K exec/s: R ..."
    runs="$(grep -oE '^#[0-9]+: cov' "$dir/log" | tail -1 | tr -dc 0-9)"
    rate="$(grep -oE '^#[0-9]+: .*exec/s:? [0-9]+' "$dir/log" | tail -1 | grep -oE '[0-9]+$')"
  fi
  cov="$(grep -oE 'cov: [0-9]+' "$dir/log" | tail -1 | cut -d' ' -f2)"
  ft="$(grep -oE 'ft: [0-9]+' "$dir/log" | tail -1 | cut -d' ' -f2)"
  result=ok
  if [[ "$status" != 0 ]]; then
    result="FAILED (see $dir/log)"
    failed=1
  fi
  cpu="$(awk 'NF == 2 && $1 ~ /^[0-9.]+$/ {printf "%.0f", $1 + $2}' "$dir/cpu" 2>/dev/null)"
  printf '%-22s %12s %9s %8s %7s %7s  %s\n' "$t" "${runs:-?}" "${rate:-?}" "${cpu:-?}" "${cov:-?}" "${ft:-?}" "$result"
done
if ((failed)); then
  for t in "${targets[@]}"; do
    [[ "$(cat "$work/$t/status" 2>/dev/null)" == 0 ]] && continue
    echo "== $t"
    grep -E "ERROR|SUMMARY|fuzz harness|runtime error|Test unit written" "$work/$t/log" | head -10
  done
fi
exit "$failed"
