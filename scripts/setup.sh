#!/usr/bin/env bash
# Installs what building and testing rerizad needs, builds it (build/), and
# runs a short demonstration against a local S3 emulator.
#
#   scripts/setup.sh                 install, build, demo
#   scripts/setup.sh --install-only  install only
#   scripts/setup.sh --no-demo       install and build
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$RERIZAD_ROOT"

do_build=1 do_demo=1
for arg in "$@"; do
  case "$arg" in
    --install-only) do_build=0 do_demo=0 ;;
    --no-demo) do_demo=0 ;;
    -h|--help) sed -n '2,7p' "$0"; exit 0 ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done

packages=(
  g++ cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev libexpat1-dev libre2-dev nlohmann-json3-dev
  libgtest-dev libbenchmark-dev
  libnss-wrapper python3 curl
  hyperfine time   # bench/
  radosgw ceph-mon ceph-osd   # tests/e2e on a real S3 server (scripts/rgw.sh)
  libfaketime                 # tests/e2e: the program with its clock off
  tmux                        # tests/e2e: the progress line on a real terminal
  man-db groff-base zsh       # the manual page and the completions, and their tests
  dpkg-dev file               # the Debian package (CPack's library dependencies)
  clang-format clang-tidy     # scripts/lint.sh (the format and static checks)
  awscli                      # tests/e2e: aws-cli checks the counting server
)

missing=()
for p in "${packages[@]}"; do
  if [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]]; then
    missing+=("$p")
  fi
done

apt_install() {
  local sudo=()
  if [[ $(id -u) -ne 0 ]]; then
    if command -v sudo >/dev/null; then sudo=(sudo); else
      echo "error: missing packages ($*) and not root; install them first." >&2
      return 1
    fi
  fi
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "$@"
}

if ((${#missing[@]})); then
  echo "==> installing: ${missing[*]}"
  apt_install "${missing[@]}"
else
  echo "==> system packages: all present"
fi

# The end-to-end tests run moto's S3 server and boto3, which come from PyPI;
# PyPI is not reachable here, so they must already be on the machine.
if ! find_python >/dev/null; then
  echo "==> moto/boto3 not found; trying the distribution's packages"
  apt_install python3-boto3 python3-moto python3-flask >/dev/null 2>&1 || true
fi
use_test_python
echo "==> python for the end-to-end tests: $RERIZAD_PYTHON ($("$RERIZAD_PYTHON" -c 'import moto; print("moto", moto.__version__)'))"

if ((do_build)); then
  echo "==> building build/rerizad"
  cmake -S . -B build -G Ninja
  ninja -C build
fi

if ((do_demo)); then
  scripts/demo.sh build/rerizad
fi
