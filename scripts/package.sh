#!/usr/bin/env bash
# Builds the Debian package of rerizad with CPack and prints its path on the
# last line.  The build folder (default build/) is configured first when it
# has not been (release build, no tests), and the program, its manual page
# and completions are brought up to date.
#
#   scripts/package.sh [BUILD_DIR]
#   apt-get install ./build/packages/rerizad_*.deb
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

case "${1:-}" in -h|--help) sed -n '2,8p' "$0"; exit 0 ;; esac
dir="${1:-$RERIZAD_ROOT/build}"

if [[ ! -f "$dir/CMakeCache.txt" ]]; then
  echo "==> configuring $dir" >&2
  cmake -S "$RERIZAD_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRERIZAD_TESTS=OFF >&2
fi
dir="$(cd "$dir" && pwd)"
echo "==> building the program, its manual page and completions" >&2
cmake --build "$dir" --target rerizad rerizad_doc_files >&2

echo "==> packaging" >&2
rm -f "$dir"/packages/rerizad_*.deb
(cd "$dir" && cpack -G DEB -B "$dir/packages") >&2
debs=("$dir"/packages/rerizad_*.deb)
if [[ ! -f "${debs[0]}" ]]; then
  echo "error: cpack made no rerizad_*.deb in $dir/packages" >&2
  exit 1
fi
echo "${debs[0]}"
