#!/usr/bin/env bash
# Runs the unit tests and the end-to-end tests of the normal build under
# valgrind's memcheck, looking for leaks and memory errors. Slow; not part of
# scripts/test.sh (the sanitizer build there already checks leaks with
# LeakSanitizer on every run).
#
#   scripts/leakcheck.sh                     every unit test binary + e2e modules
#   scripts/leakcheck.sh test_list test_copy only these e2e modules
#
# Each program run writes build-valgrind-logs/<pid>.log; the script ends with
# one line per suite and the totals, and exits non-zero on any error or leak.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$RERIZAD_ROOT"
use_test_python || exit 1
command -v valgrind >/dev/null || { echo "needs valgrind: apt-get install -y valgrind" >&2; exit 2; }

dir="${RERIZAD_BUILD_DIR:-build}"
logs="$RERIZAD_ROOT/build-valgrind-logs"
cmake -S . -B "$dir" -G Ninja -DRERIZAD_TESTS=ON -DRERIZAD_SANITIZE=OFF >/dev/null || exit 1
ninja -C "$dir" || exit 1
rm -rf "$logs" && mkdir -p "$logs"

vg=(valgrind --leak-check=full --show-leak-kinds=definite,indirect
    --errors-for-leak-kinds=definite,indirect --track-fds=no
    --suppressions="$RERIZAD_ROOT/scripts/valgrind.supp")

status=0
for t in "$dir"/*_tests "$dir"/fuzz_*_replay; do
  name="$(basename "$t")"
  inputs=()
  if [[ "$name" == fuzz_* ]]; then
    short="${name#fuzz_}"; short="${short%_replay}"
    inputs=(fuzz/corpus/"$short")
  fi
  if "${vg[@]}" --error-exitcode=99 --log-file="$logs/$name.%p.log" "$t" "${inputs[@]}" >/dev/null 2>&1; then
    echo "unit  $name: clean"
  else
    echo "unit  $name: FAILED (see $logs/$name.*.log)"; status=1
  fi
done

# The program itself under valgrind, behind the e2e harness.
wrapper="$logs/rerizad-under-valgrind"
cat >"$wrapper" <<WRAP
#!/bin/sh
exec ${vg[*]} --log-file="$logs/rerizad.%p.log" "$RERIZAD_ROOT/$dir/rerizad" "\$@"
WRAP
chmod +x "$wrapper"
modules=("$@")
((${#modules[@]})) || modules=(test_startup test_list test_bucket test_object test_config test_stats
                               test_copy test_secrets test_hostile_names)
for m in "${modules[@]}"; do
  if (cd tests/e2e && RERIZAD_BIN="$wrapper" python3 -m unittest "$m" >"$logs/$m.out" 2>&1); then
    echo "e2e   $m: passed"
  else
    echo "e2e   $m: FAILED under valgrind (see $logs/$m.out)"; status=1
  fi
done

runs=$(ls "$logs"/rerizad.*.log 2>/dev/null | wc -l)
dirty=$(grep -l -E "ERROR SUMMARY: [1-9]" "$logs"/*.log 2>/dev/null | wc -l)
echo "program runs under valgrind: $runs; logs with errors or leaks: $dirty"
((dirty == 0)) || status=1
exit "$status"
