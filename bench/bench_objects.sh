#!/usr/bin/env bash
# Single-object transfers and a listing, rerizad side by side with aws-cli,
# s3cmd, rclone and bare curl, all against one local moto server (signature
# checks off):
#   put   a 256 MiB file          (one PUT per tool; multipart off in peers)
#   get   the 256 MiB object into a local file
#   list  a bucket of 1000 objects
# Wall times are hyperfine medians; peak RSS is the median of GNU time's %M.
#
#   bench/bench_objects.sh [path/to/rerizad] [runs for put/get] [runs for list]
#                                            (default: build/rerizad, 5, 15)
# The markdown table goes to standard output and to bench/results/, next to
# hyperfine's JSON exports.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
cd "$RERIZAD_ROOT"
bin="$(realpath "${1:-build/rerizad}")"
runs_big="${2:-5}"
runs_list="${3:-15}"
rss_runs_big="${RSS_RUNS_BIG:-3}"
rss_runs_list="${RSS_RUNS_LIST:-5}"
[[ -x "$bin" ]] || { echo "error: $bin is not built; run scripts/setup.sh" >&2; exit 1; }
for tool in hyperfine curl aws s3cmd rclone /usr/bin/time sha256sum; do
  command -v "$tool" >/dev/null || { echo "error: $tool is missing" >&2; exit 1; }
done
use_test_python
# aws-cli through its interpreter's own script, not a pyenv shim (a shim adds
# a bash start-up to every run).
aws_bin="$(dirname "$RERIZAD_PYTHON")/aws"
[[ -x "$aws_bin" ]] || aws_bin="$(command -v aws)"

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
region=cn-east-1

# moto in its own process group, AWS_* scrubbed, no signature checks.
setsid env $(env | grep -o '^AWS_[A-Za-z_]*' | sed 's/^/-u /') \
  "$RERIZAD_PYTHON" -m moto.server -H 127.0.0.1 -p "$port" >"$work/moto.log" 2>&1 &
moto_pid=$!
for _ in $(seq 200); do
  curl -s -o /dev/null "$endpoint/moto-api/" && break
  sleep 0.05
done

# Buckets: "bench-put" takes the uploads, "bench-get" holds the 256 MiB
# object, "bench-list" 1000 small objects.
big="$work/big.bin"
head -c $((256 * 1024 * 1024)) /dev/urandom >"$big"
big_sha="$(sha256sum "$big" | cut -d' ' -f1)"
big_size="$(stat -c %s "$big")"
AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null "$RERIZAD_PYTHON" - \
  "$endpoint" "$key" "$secret" "$region" "$big" <<'PY'
import sys, boto3
ep, key, secret, region, big = sys.argv[1:]
s3 = boto3.client("s3", endpoint_url=ep, region_name=region,
                  aws_access_key_id=key, aws_secret_access_key=secret)
for b in ("bench-put", "bench-get", "bench-list"):
    s3.create_bucket(Bucket=b, CreateBucketConfiguration={"LocationConstraint": region})
with open(big, "rb") as f:
    s3.put_object(Bucket="bench-get", Key="big.bin", Body=f)
for i in range(1000):
    s3.put_object(Bucket="bench-list", Key=f"object-{i:04d}.txt", Body=b"x" * 100)
PY

# A throwaway home for rerizad, found through nss_wrapper.
home="$work/home"
mkdir -p "$home/.aws" "$work/peerhome" "$work/dl"
printf '[default]\naws_access_key_id = %s\naws_secret_access_key = %s\n' "$key" "$secret" >"$home/.aws/credentials"
printf '{\n    "endpoint": "%s",\n    "region": "%s"\n}' "$endpoint" "$region" >"$home/.aws/config.json"
echo "bench:x:$(id -u):$(id -g):bench:$home:/bin/sh" >"$work/passwd"
echo "bench:x:$(id -g):" >"$work/group"

# Peers: every config and credential file in the temporary folder.
mkdir -p "$work/aws"
printf '[default]\nregion = %s\ns3 =\n    multipart_threshold = 5GB\n    addressing_style = path\n' \
  "$region" >"$work/aws/config"
printf '[default]\naws_access_key_id = %s\naws_secret_access_key = %s\n' "$key" "$secret" >"$work/aws/credentials"
cat >"$work/s3cfg" <<EOF
[default]
access_key = $key
secret_key = $secret
host_base = 127.0.0.1:$port
host_bucket = 127.0.0.1:$port
bucket_location = $region
use_https = False
signature_v2 = False
enable_multipart = False
progress_meter = False
EOF
: >"$work/rclone.conf"

# Everyone runs with the same environment: nss_wrapper preloaded, HOME a
# temporary folder, no AWS_* variables (aws-cli gets its two files by env).
for v in $(env | grep -o '^AWS_[A-Za-z_]*'); do unset "$v"; done
export HOME="$work/peerhome" LD_PRELOAD="$NSS_WRAPPER_LIB" \
       NSS_WRAPPER_PASSWD="$work/passwd" NSS_WRAPPER_GROUP="$work/group" \
       RCLONE_CONFIG="$work/rclone.conf" \
       RCLONE_CONFIG_BENCH_TYPE=s3 RCLONE_CONFIG_BENCH_PROVIDER=Other \
       RCLONE_CONFIG_BENCH_ENDPOINT="$endpoint" RCLONE_CONFIG_BENCH_ACCESS_KEY_ID="$key" \
       RCLONE_CONFIG_BENCH_SECRET_ACCESS_KEY="$secret" RCLONE_CONFIG_BENCH_REGION="$region" \
       RCLONE_CONFIG_BENCH_FORCE_PATH_STYLE=true

aws_=(env AWS_CONFIG_FILE="$work/aws/config" AWS_SHARED_CREDENTIALS_FILE="$work/aws/credentials"
      "$aws_bin" --endpoint-url "$endpoint")
s3cmd_=(s3cmd -c "$work/s3cfg")
rclone_=(rclone --s3-upload-cutoff 5G)
curl_=(curl -sS -f --aws-sigv4 "aws:amz:$region:s3" --user "$key:$secret")

tools=(rerizad aws-cli s3cmd rclone curl)
declare -A put_cmd get_cmd list_cmd
put_cmd[rerizad]="$(printf '%q ' "$bin" object put --force --input "$big" vuro://bench-put/rerizad.bin)"
put_cmd[aws-cli]="$(printf '%q ' "${aws_[@]}" s3 cp --only-show-errors "$big" s3://bench-put/aws.bin)"
put_cmd[s3cmd]="$(printf '%q ' "${s3cmd_[@]}" put --disable-multipart --no-progress "$big" s3://bench-put/s3cmd.bin)"
put_cmd[rclone]="$(printf '%q ' "${rclone_[@]}" --no-check-dest copyto "$big" bench:bench-put/rclone.bin)"
put_cmd[curl]="$(printf '%q ' "${curl_[@]}" -o /dev/null -T "$big" "$endpoint/bench-put/curl.bin")"

get_cmd[rerizad]="$(printf '%q ' "$bin" object get --force --output "$work/dl/rerizad.bin" vuro://bench-get/big.bin)"
get_cmd[aws-cli]="$(printf '%q ' "${aws_[@]}" s3 cp --only-show-errors s3://bench-get/big.bin "$work/dl/aws-cli.bin")"
get_cmd[s3cmd]="$(printf '%q ' "${s3cmd_[@]}" get --force --no-progress s3://bench-get/big.bin "$work/dl/s3cmd.bin")"
get_cmd[rclone]="$(printf '%q ' "${rclone_[@]}" --no-check-dest copyto bench:bench-get/big.bin "$work/dl/rclone.bin")"
get_cmd[curl]="$(printf '%q ' "${curl_[@]}" -o "$work/dl/curl.bin" "$endpoint/bench-get/big.bin")"

list_cmd[rerizad]="$(printf '%q ' "$bin" bucket list --max-keys 1000 bench-list)"
list_cmd[aws-cli]="$(printf '%q ' "${aws_[@]}" s3api list-objects --bucket bench-list)"
list_cmd[s3cmd]="$(printf '%q ' "${s3cmd_[@]}" ls s3://bench-list)"
list_cmd[rclone]="$(printf '%q ' "${rclone_[@]}" lsf bench:bench-list)"
list_cmd[curl]="$(printf '%q ' "${curl_[@]}" "$endpoint/bench-list")"

# ---- one checked run of everything ----
fail() { echo "error: $*" >&2; exit 1; }
for t in "${tools[@]}"; do
  eval "${put_cmd[$t]}" >"$work/out" 2>&1 || { cat "$work/out" >&2; fail "$t put failed"; }
  eval "${get_cmd[$t]}" >"$work/out" 2>&1 || { cat "$work/out" >&2; fail "$t get failed"; }
  got="$(sha256sum "$work/dl/$t.bin" | cut -d' ' -f1)"
  [[ "$got" == "$big_sha" ]] || fail "$t get: the download differs from the object"
  eval "${list_cmd[$t]}" >"$work/list-$t.txt" 2>&1 || { cat "$work/list-$t.txt" >&2; fail "$t list failed"; }
  n="$(grep -o 'object-[0-9]\{4\}\.txt' "$work/list-$t.txt" | sort -u | wc -l)"
  [[ "$n" == 1000 ]] || fail "$t list shows $n of the 1000 keys"
done
# Every upload landed whole: the server's ETag of a single PUT is the MD5.
big_md5="$(md5sum "$big" | cut -d' ' -f1)"
"${aws_[@]}" s3api list-objects --bucket bench-put --query 'Contents[].[Key,Size,ETag]' \
  --output text >"$work/uploaded.txt"
for name in rerizad aws s3cmd rclone curl; do
  grep -q "^$name.bin	$big_size	\"$big_md5\"\$" "$work/uploaded.txt" ||
    { cat "$work/uploaded.txt" >&2; fail "the upload of $name is not the file"; }
done
echo "checked: 5 uploads (size, MD5 ETag), 5 downloads (SHA-256), 5 listings (1000 keys)" >&2

# ---- timings ----
results="$RERIZAD_ROOT/bench/results"
mkdir -p "$results"
stamp="$(date +%Y%m%dT%H%M%S)"
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
bench() {  # op runs warmup prepare-template: times the op of every tool
  local op="$1" runs="$2" warmup="$3" prep="$4" t args=()
  local -n cmds="${op}_cmd"
  for t in "${tools[@]}"; do
    args+=(-n "$t" "${cmds[$t]}")
  done
  local prep_args=()
  [[ -n "$prep" ]] && for t in "${tools[@]}"; do prep_args+=(--prepare "${prep//@T@/$t}"); done
  # One --prepare per command, matched by position.
  echo "timing $op ($runs runs per tool)..." >&2
  hyperfine -N --warmup "$warmup" --runs "$runs" --style basic "${prep_args[@]}" \
    --export-json "$results/objects-$op-$stamp.json" "${args[@]}" >"$work/hyperfine-$op.log"
}
bench put "$runs_big" 1 ""
bench get "$runs_big" 1 "rm -f $work/dl/@T@.bin"
bench list "$runs_list" 2 ""

peak_rss() {  # runs command-text: median peak RSS (KiB) over the runs
  local runs="$1" cmd="$2" i
  for i in $(seq "$runs"); do
    rm -f "$work"/dl/*.bin
    eval "/usr/bin/time -f %M -o $work/rss $cmd" >/dev/null 2>&1
    cat "$work/rss"
  done | sort -n | sed -n "$(((runs + 1) / 2))p"
}
: >"$work/rss.tsv"
for t in "${tools[@]}"; do
  echo "peak RSS of $t..." >&2
  printf 'put\t%s\t%s\n' "$t" "$(peak_rss "$rss_runs_big" "${put_cmd[$t]}")" >>"$work/rss.tsv"
  printf 'get\t%s\t%s\n' "$t" "$(peak_rss "$rss_runs_big" "${get_cmd[$t]}")" >>"$work/rss.tsv"
  printf 'list\t%s\t%s\n' "$t" "$(peak_rss "$rss_runs_list" "${list_cmd[$t]}")" >>"$work/rss.tsv"
done
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

{
  echo "Objects against local moto, $(date '+%Y-%m-%d %H:%M %Z'); load average before $load_before, after $load_after"
  echo "put/get: 256 MiB, $runs_big runs per tool (1 warm-up), peak RSS median of $rss_runs_big;" \
       "list: 1000 objects, $runs_list runs (2 warm-up), peak RSS median of $rss_runs_list"
  echo
  "$RERIZAD_PYTHON" - "$results" "$stamp" "$work/rss.tsv" <<'PY'
import json, sys
results, stamp, rss_file = sys.argv[1:]
rss = {}
for line in open(rss_file):
    op, tool, kib = line.rstrip("\n").split("\t")
    rss[(op, tool)] = int(kib)
what = {
    ("put", "rerizad"): "object put --force --input",
    ("put", "aws-cli"): "s3 cp (threshold 5GB: one PUT)",
    ("put", "s3cmd"): "put --disable-multipart",
    ("put", "rclone"): "copyto --s3-upload-cutoff 5G --no-check-dest",
    ("put", "curl"): "-T file (one PUT)",
    ("get", "rerizad"): "object get --force --output",
    ("get", "aws-cli"): "s3 cp",
    ("get", "s3cmd"): "get --force",
    ("get", "rclone"): "copyto --no-check-dest",
    ("get", "curl"): "-o file",
    ("list", "rerizad"): "bucket list --max-keys 1000",
    ("list", "aws-cli"): "s3api list-objects",
    ("list", "s3cmd"): "ls",
    ("list", "rclone"): "lsf",
    ("list", "curl"): "GET /bucket",
}
print("| operation | tool (what it ran) | median [s] | ratio to curl | peak RSS [MiB] |")
print("|---|---|---:|---:|---:|")
for op in ("put", "get", "list"):
    data = json.load(open(f"{results}/objects-{op}-{stamp}.json"))["results"]
    base = next(r["median"] for r in data if r["command"] == "curl")
    for r in data:
        t = r["command"]
        print(f"| {op} | {t} ({what[(op, t)]}) | {r['median']:.3f} | {r['median'] / base:.2f} "
              f"| {rss[(op, t)] / 1024:.1f} |")
PY
} | tee "$results/objects-$stamp.md"
