#!/usr/bin/env bash
# The whole test suite: a normal build (build/) and a sanitizer build
# (build-asan/, AddressSanitizer + UndefinedBehaviorSanitizer), each with
# warnings as errors and running the unit tests and the end-to-end tests with
# ctest, then the static checks once (scripts/lint.sh: clang-format and
# clang-tidy, on build/'s compile commands).  Exits non-zero when either
# build, either test run or the static checks fail.
#
#   scripts/test.sh            both builds, then the static checks
#   scripts/test.sh normal     only build/
#   scripts/test.sh asan       only build-asan/
#   scripts/test.sh lint       only the static checks (configures build/)
# RERIZAD_TEST_JOBS sets ctest's parallelism (default 2); RERIZAD_BUILD_DIR and
# RERIZAD_ASAN_BUILD_DIR move the two build directories.  RERIZAD_LINT=0
# leaves the static checks out of the default run.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$RERIZAD_ROOT"
use_test_python || exit 1

jobs="${RERIZAD_TEST_JOBS:-2}"
kinds=("$@")
if ((!${#kinds[@]})); then
  kinds=(normal asan)
  [[ "${RERIZAD_LINT:-1}" == 0 ]] || kinds+=(lint)
fi

export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

declare -A outcome
normal_dir="${RERIZAD_BUILD_DIR:-build}"
normal_flags=(-DRERIZAD_TESTS=ON -DRERIZAD_WERROR=ON -DRERIZAD_SANITIZE=OFF)

run_lint() {
  echo "==> [lint] configure $normal_dir/ for its compile commands"
  cmake -S . -B "$normal_dir" -G Ninja "${normal_flags[@]}" >/dev/null || return 1
  scripts/lint.sh "$normal_dir"
}

run_kind() {
  local kind="$1" dir flags=()
  case "$kind" in
    normal) dir="$normal_dir"; flags=("${normal_flags[@]}") ;;
    asan) dir="${RERIZAD_ASAN_BUILD_DIR:-build-asan}"
          flags=(-DRERIZAD_TESTS=ON -DRERIZAD_WERROR=ON -DRERIZAD_SANITIZE=ON) ;;
    lint) run_lint; return ;;
    *) echo "unknown build kind: $kind" >&2; return 2 ;;
  esac
  echo "==> [$kind] configure and build $dir/"
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" || return 1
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
