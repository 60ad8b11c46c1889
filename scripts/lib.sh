# Shared helpers of the scripts; source it, don't run it.

# The repository root.
RERIZAD_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Prints the path of a python3 that has the S3 emulator and the AWS SDK the
# end-to-end tests use (moto server, boto3, botocore, flask), or nothing.
find_python() {
  local candidates=() c
  c="$(command -v python3 || true)"
  [[ -n "$c" ]] && candidates+=("$c")
  for c in "$HOME"/.pyenv/shims/python3 /root/.pyenv/shims/python3 \
           "$HOME"/.pyenv/versions/*/bin/python3 /root/.pyenv/versions/*/bin/python3 \
           /usr/local/bin/python3 /usr/bin/python3; do
    [[ -x "$c" ]] && candidates+=("$c")
  done
  for c in "${candidates[@]}"; do
    if "$c" -c 'import moto.server, boto3, botocore, flask' >/dev/null 2>&1; then
      # Resolve pyenv shims to the interpreter itself.
      "$c" -c 'import sys; print(sys.executable)'
      return 0
    fi
  done
  return 1
}

# Puts the directory of a python3 with moto first on PATH, so that ctest's
# "python3 -m unittest" finds the emulator.  Fails with a message otherwise.
use_test_python() {
  local py
  if ! py="$(find_python)"; then
    echo "error: no python3 with moto (server), boto3, botocore and flask was found." >&2
    echo "       The end-to-end tests need them; PyPI is not reachable from here, so" >&2
    echo "       install them from the system's packages or a local wheel cache." >&2
    return 1
  fi
  export PATH="$(dirname "$py"):$PATH"
  RERIZAD_PYTHON="$py"
}

NSS_WRAPPER_LIB=/usr/lib/x86_64-linux-gnu/libnss_wrapper.so
