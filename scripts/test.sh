#!/usr/bin/env bash
# The whole test suite: a normal build (build/) and a sanitizer build
# (build-asan/, AddressSanitizer + UndefinedBehaviorSanitizer), each running
# the unit tests and the end-to-end tests with ctest.  Exits non-zero when
# either build or either test run fails.
#
#   scripts/test.sh            both builds
#   scripts/test.sh normal     only build/
#   scripts/test.sh asan       only build-asan/
# RERIZAD_TEST_JOBS sets ctest's parallelism (default 2); RERIZAD_BUILD_DIR and
# RERIZAD_ASAN_BUILD_DIR move the two build directories.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$RERIZAD_ROOT"
use_test_python || exit 1

jobs="${RERIZAD_TEST_JOBS:-2}"
kinds=("$@")
((${#kinds[@]})) || kinds=(normal asan)

export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

declare -A outcome
run_kind() {
  local kind="$1" dir flags=()
  case "$kind" in
    normal) dir="${RERIZAD_BUILD_DIR:-build}"; flags=(-DRERIZAD_SANITIZE=OFF) ;;
    asan) dir="${RERIZAD_ASAN_BUILD_DIR:-build-asan}"; flags=(-DRERIZAD_SANITIZE=ON) ;;
    *) echo "unknown build kind: $kind" >&2; return 2 ;;
  esac
  echo "==> [$kind] configure and build $dir/"
  cmake -S . -B "$dir" -G Ninja -DRERIZAD_TESTS=ON "${flags[@]}" || return 1
  ninja -C "$dir" || return 1
  echo "==> [$kind] ctest in $dir/"
  local log="$dir/ctest-summary.log"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 900) 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  # "NN% tests passed, F tests failed out of T"
  local line
  line="$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)"
  if [[ -n "$line" ]]; then
    local failed total
    failed="$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")"
    total="$(sed -E 's/.* tests failed out of ([0-9]+).*/\1/' <<<"$line")"
    all_failed=$((all_failed + failed))
    all_passed=$((all_passed + total - failed))
  fi
  return "$rc"
}

status=0
all_passed=0
all_failed=0
for kind in "${kinds[@]}"; do
  if run_kind "$kind"; then outcome[$kind]=passed; else outcome[$kind]=FAILED; status=1; fi
done

echo
for kind in "${kinds[@]}"; do echo "==> $kind: ${outcome[$kind]}"; done
echo "$all_passed passed, $all_failed failed"
exit "$status"
