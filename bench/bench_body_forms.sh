#!/usr/bin/env bash
# The two verified forms of an upload body (bench/body_forms.py) against a
# throw-away Ceph RADOS Gateway, alternating, a fresh gateway for each pair
# (its in-memory store holds a few GiB): wall time, the client's CPU time
# and the gateway's CPU time per put.
#
#   bench/bench_body_forms.sh [pairs=4] [MiB=1024]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
cd "$RERIZAD_ROOT"
use_test_python
pairs="${1:-4}"
mib="${2:-1024}"
work="$(mktemp -d)"
trap 'scripts/rgw.sh stop "$work/rgw" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
head -c "$((mib << 20))" /dev/urandom > "$work/body.bin"

# CPU ticks (user+sys) of the gateway's daemons.
server_ticks() {
  local t=0 p f fields
  for f in "$work"/rgw/pids/*; do
    p="$(cat "$f")"
    fields=($(cut -d')' -f2 "/proc/$p/stat"))
    t=$((t + fields[11] + fields[12]))
  done
  echo "$t"
}

echo "| pair | form | wall [s] | client CPU [s] | gateway CPU [s] | load |"
echo "|---:|---|---:|---:|---:|---:|"
for ((i = 1; i <= pairs; i++)); do
  scripts/rgw.sh start "$work/rgw" >/dev/null
  source "$work/rgw/env"
  "$RERIZAD_PYTHON" -c "import boto3; boto3.client('s3', endpoint_url='$RGW_ENDPOINT', aws_access_key_id='$RGW_ACCESS_KEY', aws_secret_access_key='$RGW_SECRET', region_name='us-east-1').create_bucket(Bucket='body-forms')"
  if ((i % 2)); then order="md5 chunked"; else order="chunked md5"; fi
  for form in $order; do
    load="$(cut -d' ' -f1 /proc/loadavg)"
    before="$(server_ticks)"
    out="$("$RERIZAD_PYTHON" bench/body_forms.py "$RGW_ENDPOINT" "$RGW_ACCESS_KEY" "$RGW_SECRET" body-forms "$work/body.bin" "$form")"
    after="$(server_ticks)"
    [[ "$out" == *"status=200"* ]] || { echo "failed: $out" >&2; exit 1; }
    wall="$(sed -n 's/.*wall=\([0-9.]*\).*/\1/p' <<<"$out")"
    cpu="$(sed -n 's/.*cpu=\([0-9.]*\).*/\1/p' <<<"$out")"
    printf '| %d | %s | %s | %s | %s | %s |\n' "$i" "$form" "$wall" "$cpu" \
      "$(awk -v t="$((after - before))" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }')" "$load"
  done
  scripts/rgw.sh stop "$work/rgw" >/dev/null
done
