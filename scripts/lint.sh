#!/usr/bin/env bash
# Static checks of the C++ sources; exits non-zero when either fails.
#
#   scripts/lint.sh [BUILD_DIR]
#
# 1. format: clang-format --dry-run --Werror over src/, tools/ and fuzz/
#    (.clang-format at the top of the tree).
# 2. tidy: clang-tidy over the library sources (src/**/*.cpp without the
#    *_test.cpp files, and tools/*.cpp), every finding an error
#    (.clang-tidy), one file per process, in parallel.  It reads the compile
#    commands of BUILD_DIR (default build/, or RERIZAD_BUILD_DIR), which must
#    have been configured already; scripts/test.sh does that.
#
# RERIZAD_LINT_JOBS sets the number of clang-tidy processes (default: the
# number of processors).  CLANG_FORMAT and CLANG_TIDY choose the binaries;
# by default the version 14 ones the configuration is written for.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$RERIZAD_ROOT" || exit 1

build_dir="${1:-${RERIZAD_BUILD_DIR:-build}}"
jobs="${RERIZAD_LINT_JOBS:-$(nproc)}"

pick() {
  local b
  for b in "$@"; do
    if command -v "$b" >/dev/null; then echo "$b"; return 0; fi
  done
  return 1
}
clang_format="${CLANG_FORMAT:-$(pick clang-format-14 clang-format)}" || {
  echo "error: clang-format not found (scripts/setup.sh installs it)" >&2; exit 1; }
clang_tidy="${CLANG_TIDY:-$(pick clang-tidy-14 clang-tidy)}" || {
  echo "error: clang-tidy not found (scripts/setup.sh installs it)" >&2; exit 1; }

status=0

echo "==> [lint] format: $clang_format --dry-run --Werror"
mapfile -t format_files < <(find src tools fuzz -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
if printf '%s\0' "${format_files[@]}" | xargs -0 "$clang_format" --dry-run --Werror; then
  echo "==> [lint] format: ${#format_files[@]} files clean"
else
  echo "==> [lint] format: FAILED (clang-format -i on the files named above mends them)"
  status=1
fi

echo "==> [lint] tidy: $clang_tidy -p $build_dir, $jobs at once"
if [[ ! -f "$build_dir/compile_commands.json" ]]; then
  echo "error: $build_dir/compile_commands.json is missing; configure the build first" >&2
  exit 1
fi
mapfile -t tidy_files < <(find src tools -type f -name '*.cpp' ! -name '*_test.cpp' | sort)
# Each file's findings are printed in one piece, so that parallel runs do not
# interleave them.
tidy_one() {
  local out rc
  out="$("$clang_tidy" -p "$build_dir" --quiet "$1" 2>&1)"
  rc=$?
  ((rc == 0)) || printf '%s\n' "$out"
  return "$rc"
}
export -f tidy_one
export build_dir clang_tidy
if printf '%s\0' "${tidy_files[@]}" | xargs -0 -n 1 -P "$jobs" bash -c 'tidy_one "$1"' tidy; then
  echo "==> [lint] tidy: ${#tidy_files[@]} files clean"
else
  echo "==> [lint] tidy: FAILED"
  status=1
fi

exit "$status"
