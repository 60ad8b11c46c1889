#!/usr/bin/env bash
# The Debian package end to end: built by scripts/package.sh from a build
# folder, installed with apt-get, then the installed program, manual page
# and completions are checked, and the package is removed again.
#
# The install goes into a throw-away copy of this machine's root: an overlay
# over / (changes land in a temporary folder) in a private mount namespace,
# entered with chroot, so that the machine's own packages are never touched.
# Where that cannot be set up, the package is installed on the machine itself,
# and a trap removes it whatever happens; a machine that already has a
# rerizad package is then left alone (skipped).
#
#   tests/package/test_deb.sh BUILD_DIR
# Exit status 77 (skipped) when not root or a tool is missing.
# RERIZAD_PACKAGE_TEST_ROOT=machine skips the throw-away root.
set -euo pipefail

build="$(cd "${1:?usage: test_deb.sh BUILD_DIR}" && pwd)"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

skip() {
  echo "SKIP: $*"
  exit 77
}
[[ $(id -u) -eq 0 ]] || skip "installing a package needs root"
for tool in apt-get dpkg dpkg-deb cpack man; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

deb="$("$root/scripts/package.sh" "$build" | tail -n 1)"
version="$(dpkg-deb -f "$deb" Version)"
echo "==> package: $deb (version $version)"
dpkg-deb -f "$deb" Package Version Section Maintainer Depends Description

work="$(mktemp -d /tmp/rerizad-deb-test.XXXXXX)"
installed_on_machine=0
cleanup() {
  local status=$?
  if ((installed_on_machine)); then
    echo "==> cleanup: removing the package from the machine"
    dpkg -r rerizad >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# The checks, run where the package is installed; $1 is the package file and
# $2 its version. They call /usr/bin/rerizad by its full path: another
# rerizad may stand earlier on PATH.
checks() {
  set -euo pipefail
  export DEBIAN_FRONTEND=noninteractive
  echo "==> apt-get install $1"
  apt-get install -y -q --no-install-recommends "$1"
  [[ "$(dpkg-query -W -f='${Status}' rerizad)" == "install ok installed" ]]
  [[ "$(dpkg -S /usr/bin/rerizad)" == "rerizad: /usr/bin/rerizad" ]]

  echo "==> /usr/bin/rerizad --version"
  local shown
  shown="$(/usr/bin/rerizad --version)"
  echo "$shown"
  [[ "$shown" == "rerizad version $2" ]] || { echo "FAIL: the package's version is $2"; return 1; }

  echo "==> man -w rerizad"
  local page
  page="$(man -w rerizad)"
  echo "$page"
  [[ "$page" == /usr/share/man/man1/rerizad.1* ]] || { echo "FAIL: not the package's page"; return 1; }
  local warnings
  warnings="$(MANWIDTH=80 man --warnings -Tutf8 rerizad 2>&1 >/dev/null)"
  [[ -z "$warnings" ]] || { echo "FAIL: man warns: $warnings"; return 1; }

  echo "==> completions"
  bash --norc -c 'source /usr/share/bash-completion/completions/rerizad && complete -p rerizad'
  head -n 1 /usr/share/zsh/vendor-completions/_rerizad

  echo "==> dpkg -r rerizad"
  dpkg -r rerizad
  [[ ! -e /usr/bin/rerizad && ! -e /usr/share/man/man1/rerizad.1 ]] ||
    { echo "FAIL: files left after removal"; return 1; }
  [[ "$(dpkg-query -W -f='${Status}' rerizad 2>/dev/null)" != "install ok installed" ]]
}

# Whether an overlay over / can be mounted in a private mount namespace.
throwaway_root_works() {
  mkdir -p "$work/upper" "$work/ovl" "$work/merged"
  unshare --mount --propagation private sh -c \
    'mount -t overlay overlay -o "lowerdir=/,upperdir=$1/upper,workdir=$1/ovl" "$1/merged"' \
    sh "$work" >/dev/null 2>&1
}

# Runs the checks in the throw-away root; its mounts end with the namespace.
in_throwaway_root() {
  unshare --mount --propagation private bash -s "$work" "$deb" "$version" <<EOF_NS
set -euo pipefail
work=\$1 deb=\$2 version=\$3
mount -t overlay overlay -o "lowerdir=/,upperdir=\$work/upper,workdir=\$work/ovl" "\$work/merged"
mount -t proc proc "\$work/merged/proc"
mount --rbind /dev "\$work/merged/dev"
cp "\$deb" "\$work/merged/tmp/rerizad-under-test.deb"
$(declare -f checks)
export -f checks
chroot "\$work/merged" /bin/bash -c 'checks /tmp/rerizad-under-test.deb "\$1"' bash "\$version"
EOF_NS
}

if [[ "${RERIZAD_PACKAGE_TEST_ROOT:-throwaway}" != machine ]] && throwaway_root_works; then
  echo "==> installing into a throw-away root (an overlay over / in its own mount namespace)"
  before="$(dpkg-query -W -f='${Status}' rerizad 2>/dev/null || true)"
  in_throwaway_root
  after="$(dpkg-query -W -f='${Status}' rerizad 2>/dev/null || true)"
  [[ "$after" == "$before" ]] || { echo "FAIL: the machine's package state changed"; exit 1; }
  echo "PASS"
  exit 0
fi
echo "==> installing on the machine (no throw-away root here, or RERIZAD_PACKAGE_TEST_ROOT=machine)"

if dpkg-query -W -f='${Status}' rerizad 2>/dev/null | grep -q "ok installed"; then
  skip "a rerizad package is already installed on this machine; not touching it"
fi
installed_on_machine=1
(checks "$deb" "$version")
installed_on_machine=0
echo "PASS"
