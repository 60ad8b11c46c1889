#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz/) and runs each for a
# fixed time, starting from the committed seed corpus in fuzz/corpus/<name>.
#
#   scripts/fuzz.sh                 every target, 60 s each
#   scripts/fuzz.sh -t 600 xml uri  the named targets, 600 s each
#
# RERIZAD_FUZZ_JOBS runs that many targets at once (default 1). Inputs the
# fuzzer finds interesting go to build-fuzz/corpus/<name>; crashes, leaks
# and broken properties go to build-fuzz/findings/<name>/. Copy a finding
# into fuzz/regressions/<name>/ once fixed: every build's test run replays
# those folders. Exits non-zero when any target found something.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$RERIZAD_ROOT"

seconds=60
while getopts "t:" opt; do
  case "$opt" in
    t) seconds="$OPTARG" ;;
    *) echo "usage: $0 [-t seconds] [target...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "fuzzing needs clang and libFuzzer: apt-get install -y clang libclang-rt-14-dev" >&2
  exit 2
fi

dir="${RERIZAD_FUZZ_BUILD_DIR:-build-fuzz}"
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRERIZAD_FUZZ=ON -DRERIZAD_TESTS=OFF >/dev/null || exit 1
ninja -C "$dir" || exit 1

targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in fuzz/fuzz_*.cpp; do t="$(basename "$f" .cpp)"; targets+=("${t#fuzz_}"); done
fi

export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
run_target() {
  local name="$1" corpus="$dir/corpus/$1" findings="$dir/findings/$1"
  mkdir -p "$corpus" "$findings"
  local stamp="$dir/fuzz-$name.started"
  touch "$stamp"
  local dict=()
  [[ -f "fuzz/dict/$name.dict" ]] && dict=(-dict="fuzz/dict/$name.dict")
  "$dir/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=8192 -print_final_stats=1 -artifact_prefix="$findings/" "${dict[@]}" \
    "$corpus" "fuzz/corpus/$name" >"$dir/fuzz-$name.log" 2>&1
  local rc=$? execs secs found
  execs="$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$dir/fuzz-$name.log" | tail -n1)"
  secs="$(sed -nE 's/^Done ([0-9]+) runs in ([0-9]+) second.*/\2/p' "$dir/fuzz-$name.log" | tail -n1)"
  found="$(find "$findings" -type f -newer "$stamp" | wc -l)"  # this run's only
  printf '%-12s exit %-3s executions %-12s seconds %-6s corpus %-6s findings %s\n' \
    "$name" "$rc" "${execs:-?}" "${secs:-stopped}" "$(ls "$corpus" | wc -l)" "$found"
  ((rc == 0 && found == 0))
}

jobs="${RERIZAD_FUZZ_JOBS:-1}"
status=0
pids=()
for name in "${targets[@]}"; do
  if [[ ! -f "fuzz/fuzz_$name.cpp" ]]; then echo "no fuzz target $name" >&2; status=2; continue; fi
  run_target "$name" &
  pids+=($!)
  if ((${#pids[@]} >= jobs)); then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit "$status"
