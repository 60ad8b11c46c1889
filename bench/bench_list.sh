#!/usr/bin/env bash
# Times `rerizad list` against a bare SigV4-signed curl of the same ListBuckets
# request, side by side on one local moto server (signature checks off), and
# measures the peak resident memory of each.  Both talk to moto directly.
#
#   bench/bench_list.sh [path/to/rerizad] [runs]    (default: build/rerizad, 30)
# Results (markdown and JSON) are also left in bench/results/.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
cd "$RERIZAD_ROOT"
bin="$(realpath "${1:-build/rerizad}")"
runs="${2:-30}"
[[ -x "$bin" ]] || { echo "error: $bin is not built; run scripts/setup.sh" >&2; exit 1; }
for tool in hyperfine curl /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "error: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
use_test_python

work="$(mktemp -d)"
moto_pid=""
cleanup() {
  if [[ -n "$moto_pid" ]]; then kill -TERM -- "-$moto_pid" 2>/dev/null || true; wait "$moto_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port="$("$RERIZAD_PYTHON" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
endpoint="http://127.0.0.1:$port"
key=AKIABENCHLOCAL000001
secret=bench/local/secret/000000000000000000000

# moto in its own process group, AWS_* scrubbed, no signature checks.
setsid env $(env | grep -o '^AWS_[A-Za-z_]*' | sed 's/^/-u /') \
  "$RERIZAD_PYTHON" -m moto.server -H 127.0.0.1 -p "$port" >"$work/moto.log" 2>&1 &
moto_pid=$!
for _ in $(seq 200); do
  curl -s -o /dev/null "$endpoint/moto-api/" && break
  sleep 0.05
done

AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null "$RERIZAD_PYTHON" - "$endpoint" "$key" "$secret" <<'PY'
import sys, boto3
ep, key, secret = sys.argv[1:]
s3 = boto3.client("s3", endpoint_url=ep, region_name="cn-east-1",
                  aws_access_key_id=key, aws_secret_access_key=secret)
for i in range(5):
    s3.create_bucket(Bucket=f"bench-bucket-{i}",
                     CreateBucketConfiguration={"LocationConstraint": "cn-east-1"})
PY

# A throwaway home for rerizad, found through nss_wrapper.
home="$work/home"
mkdir -p "$home/.aws" "$work/decoy"
printf '[default]\naws_access_key_id = %s\naws_secret_access_key = %s\n' "$key" "$secret" >"$home/.aws/credentials"
printf '{\n    "endpoint": "%s",\n    "region": "cn-east-1"\n}' "$endpoint" >"$home/.aws/config.json"
echo "bench:x:$(id -u):$(id -g):bench:$home:/bin/sh" >"$work/passwd"
echo "bench:x:$(id -g):" >"$work/group"

# Both commands run with the same environment (nss_wrapper preloaded in both).
for v in $(env | grep -o '^AWS_[A-Za-z_]*'); do unset "$v"; done
export HOME="$work/decoy" LD_PRELOAD="$NSS_WRAPPER_LIB" \
       NSS_WRAPPER_PASSWD="$work/passwd" NSS_WRAPPER_GROUP="$work/group"

rerizad_cmd=("$bin" list)
curl_cmd=(curl -sS -f -o /dev/null --aws-sigv4 "aws:amz:cn-east-1:s3" --user "$key:$secret" "$endpoint/")

# Sanity: both succeed and rerizad sees the buckets.
"${rerizad_cmd[@]}" 2>&1 | grep -q 'Name:"bench-bucket-4"' || { echo "error: rerizad list failed" >&2; "${rerizad_cmd[@]}"; exit 1; }
"${curl_cmd[@]}" || { echo "error: curl failed" >&2; exit 1; }

results="$RERIZAD_ROOT/bench/results"
mkdir -p "$results"
stamp="$(date +%Y%m%dT%H%M%S)"
hyperfine -N --warmup 3 --runs "$runs" --style basic \
  --export-markdown "$results/list-$stamp.md" --export-json "$results/list-$stamp.json" \
  -n "rerizad list" "$(printf '%q ' "${rerizad_cmd[@]}")" \
  -n "curl --aws-sigv4" "$(printf '%q ' "${curl_cmd[@]}")" >"$work/hyperfine.log"

peak_rss() {  # median of the peak RSS (KiB) over 9 runs
  local i
  for i in $(seq 9); do
    /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null 2>&1
    cat "$work/rss"
  done | sort -n | sed -n 5p
}
rss_rerizad="$(peak_rss "${rerizad_cmd[@]}")"
rss_curl="$(peak_rss "${curl_cmd[@]}")"

"$RERIZAD_PYTHON" - "$results/list-$stamp.json" "$rss_rerizad" "$rss_curl" "$runs" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
rss = {"rerizad list": sys.argv[2], "curl --aws-sigv4": sys.argv[3]}
print(f"ListBuckets against local moto (5 buckets), {sys.argv[4]} runs each, 3 warm-up runs\n")
print("| command | median [ms] | mean ± σ [ms] | min [ms] | max [ms] | peak RSS [KiB] (median of 9) |")
print("|---|---:|---:|---:|---:|---:|")
for r in data["results"]:
    ms = lambda v: f"{v * 1000:.1f}"
    print(f"| {r['command']} | {ms(r['median'])} | {ms(r['mean'])} ± {ms(r['stddev'] or 0)} "
          f"| {ms(r['min'])} | {ms(r['max'])} | {rss[r['command']]} |")
PY
echo
echo "hyperfine's own table: bench/results/list-$stamp.md"
