#!/usr/bin/env bash
# A short demonstration: a local S3 emulator (moto) on a free loopback port,
# two buckets made with boto3, and rerizad run in a throwaway home directory
# (found through nss_wrapper, never the real ~/.aws): the bucket list, then a
# copy round trip of a small tree (local -> storage -> storage -> local).
#
#   scripts/demo.sh [path/to/rerizad]     (default: build/rerizad)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$RERIZAD_ROOT"
bin="$(realpath "${1:-build/rerizad}")"
[[ -x "$bin" ]] || { echo "error: $bin is not built; run scripts/setup.sh" >&2; exit 1; }
use_test_python

RERIZAD_BIN="$bin" PYTHONPATH="$RERIZAD_ROOT/tests/e2e" "$RERIZAD_PYTHON" - <<'PY'
import filecmp, json, os, sys
from harness import Home, Moto, strip_colours

with Moto(auth=True) as moto:
    for name in ("demo-photos", "demo-docs"):
        moto.create_bucket(name)
    home = Home(endpoint=moto.endpoint, access_key=moto.access_key, secret=moto.secret)
    try:
        print(f"S3 emulator: {moto.endpoint}; buckets made with boto3: demo-photos, demo-docs")
        print(f"home: {home.path}")
        with open(home.file(".aws/config.json")) as f:
            print("config.json:", json.dumps(json.load(f)))
        tree = os.path.join(home.workdir, "photos")
        os.makedirs(os.path.join(tree, "2016"))
        for rel, text in (("a.txt", "first"), ("2016/b.txt", "second")):
            with open(os.path.join(tree, rel), "w") as f:
                f.write(text)
        print(f"working directory: {home.workdir} (holds photos/a.txt, photos/2016/b.txt)")
        failed = False
        for args in (["--version"], ["list"],
                     ["copy", "--recursive", "photos", "vuro://demo-photos"],
                     ["copy", "vuro://demo-photos", "vuro://demo-docs"],
                     ["bucket", "list", "demo-docs"],
                     ["copy", "vuro://demo-docs", "restored"]):
            r = home.run(*args)
            print(f"\n$ rerizad {' '.join(args)}    (exit {r.status})")
            sys.stdout.write(r.stdout.decode())
            sys.stdout.write(strip_colours(r.stderr))
            failed |= r.status != 0
        same = not filecmp.dircmp(tree, os.path.join(home.workdir, "restored")).diff_files
        same = same and os.path.exists(os.path.join(home.workdir, "restored", "2016", "b.txt"))
        print("\nround trip:", "restored/ matches photos/" if same else "MISMATCH")
        failed |= not same
    finally:
        home.cleanup()
sys.exit(1 if failed else 0)
PY
