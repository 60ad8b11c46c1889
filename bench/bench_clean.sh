#!/usr/bin/env bash
# Mass deletes: 5000 small objects under a prefix removed through
# bench/latency_proxy.py at a 20 ms round trip in front of a Ceph RADOS
# Gateway (or moto).  Before every run the bucket is filled afresh straight
# against the server (a boto3 pool of 32 threads, no proxy), so each tool
# starts from the same 5000 keys p/k00000..p/k04999 of 16 bytes each.
#
# Tools:
#   batch-jN   rerizad bucket clean --batch -j N --prefix p/ (default N 4, 16)
#   single-jN  rerizad bucket clean -j N --prefix p/, one DeleteObject per key
#   aws-cli    aws s3 rm --recursive s3://B/p/ (its defaults)
#   rclone     rclone delete bench:B/p (its defaults)
#   floor      a bare boto3 loop, one request at a time: ListObjectsV2 of up
#              to 1000 keys under p/, then one DeleteObjects of those keys,
#              until the listing is empty.  Its own timing of the loop alone
#              (without Python's start and boto3's import) is the "loop" column.
#
# Each cell: RUNS runs (default 3), median wall time; after each run the
# prefix must list empty (checked straight against the server), or the
# script stops.  BENCH_SETTLE=S waits S seconds after each fill, before the
# tool runs (default 0).
#
#   bench/bench_clean.sh [--server rgw|moto] [--tools batch-j4,batch-j16,single-j16,aws-cli,rclone,floor]
#       [--runs N] [--count N] [--rtt-ms MS] [--bin path/to/rerizad]
# The markdown table goes to standard output and to bench/results/.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$RERIZAD_ROOT"

server=rgw
tools_arg=batch-j4,batch-j16,single-j16,aws-cli,rclone,floor
runs=3
count=5000
rtt_ms=20
bin=build/rerizad
while (($#)); do
  case "$1" in
    --server) server="$2"; shift 2 ;;
    --tools) tools_arg="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --count) count="$2"; shift 2 ;;
    --rtt-ms) rtt_ms="$2"; shift 2 ;;
    --bin) bin="$2"; shift 2 ;;
    -h|--help) sed -n '2,26p' "$0"; exit 0 ;;
    *) echo "error: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
IFS=, read -r -a tools <<<"$tools_arg"
for t in "${tools[@]}"; do
  case "$t" in
    batch-j[1-9]|batch-j[1-9][0-9]|single-j[1-9]|single-j[1-9][0-9]|aws-cli|rclone|floor) ;;
    *) echo "error: unknown tool $t (batch-jN, single-jN, aws-cli, rclone, floor)" >&2; exit 2 ;;
  esac
done
[[ "$server" == rgw || "$server" == moto ]] || { echo "error: --server is rgw or moto" >&2; exit 2; }
bench_binary "$bin"
aws_bin=/usr/bin/aws  # Debian's awscli, not another one earlier on PATH
BENCH_INSTALL_HINT="apt-get install awscli rclone" bench_require "$aws_bin" rclone
use_test_python

bench_start_work
bench_start_server "$server"
bench_s3util
bucket=clean-src
"${s3util[@]}" mkbucket "$bucket"

# fill: COUNT keys under p/ straight to the server; left: how many keys under
# p/ are there; floor: the bare loop (prints the loop's own seconds).
cat >"$work/clean.py" <<'PY'
import concurrent.futures, sys, time, boto3, botocore.config
ep, key, secret, region, cmd, bucket, *args = sys.argv[1:]
s3 = boto3.client("s3", endpoint_url=ep, region_name=region,
                  aws_access_key_id=key, aws_secret_access_key=secret,
                  config=botocore.config.Config(s3={"addressing_style": "path"},
                                                max_pool_connections=32))
if cmd == "fill":
    n = int(args[0])
    with concurrent.futures.ThreadPoolExecutor(32) as ex:
        list(ex.map(lambda i: s3.put_object(Bucket=bucket, Key=f"p/k{i:05d}", Body=b"0123456789abcdef"), range(n)))
elif cmd == "left":
    print(sum(p.get("KeyCount", 0) for p in
              s3.get_paginator("list_objects_v2").paginate(Bucket=bucket, Prefix="p/")))
elif cmd == "floor":
    t0 = time.monotonic()
    while True:
        page = s3.list_objects_v2(Bucket=bucket, Prefix="p/", MaxKeys=1000)
        objs = [{"Key": o["Key"]} for o in page.get("Contents", [])]
        if not objs:
            break
        r = s3.delete_objects(Bucket=bucket, Delete={"Objects": objs, "Quiet": True})
        if r.get("Errors"):
            sys.exit(f"DeleteObjects errors: {r['Errors'][:3]}")
    print(f"{time.monotonic() - t0:.3f}")
PY
clean_py() { env -u LD_PRELOAD "$RERIZAD_PYTHON" "$work/clean.py" "$1" "$key" "$secret" "$region" "${@:2}"; }

bench_homes Ceph
export "${aws_files[@]}"
bench_start_proxy --rtt-ms "$rtt_ms"
bench_point_tools "$proxy_endpoint"

mkdir -p bench/results
table="bench/results/clean-$(date -u +%Y%m%d-%H%M%S).md"
{
  echo "$count × 16-byte objects under p/ removed through latency_proxy.py at ${rtt_ms} ms round trip; $server_version, $(date -u '+%Y-%m-%d %H:%M') UTC; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "rerizad $("$bin" --version 2>/dev/null | head -1) ($bin; tree at $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src || echo ', src/ changed since')), $("$aws_bin" --version 2>&1 | cut -d' ' -f1), $(rclone version | head -1)"
  echo "$runs run(s) per cell, each on a fresh fill; medians.  Load: 1-minute load average at the cell's start."
  echo
  echo "| tool (what it ran) | wall [s] | loop [s] | runs (walls) | load |"
  echo "|---|---:|---:|---|---:|"
} | tee "$table"

for t in "${tools[@]}"; do
  case "$t" in
    batch-j*) cmd=("$bin" bucket clean --batch -j "${t#batch-j}" --prefix p/ "vuro://$bucket")
              what="bucket clean --batch -j ${t#batch-j} --prefix p/" ;;
    single-j*) cmd=("$bin" bucket clean -j "${t#single-j}" --prefix p/ "vuro://$bucket")
               what="bucket clean -j ${t#single-j} --prefix p/" ;;
    aws-cli) cmd=("$aws_bin" --endpoint-url "$endpoint" s3 rm --recursive --only-show-errors "s3://$bucket/p/")
             what="s3 rm --recursive" ;;
    rclone) cmd=(rclone delete "bench:$bucket/p"); what="delete" ;;
    floor) cmd=(clean_py "$endpoint" floor "$bucket"); what="ListObjectsV2 + DeleteObjects, 1000 keys a page, serial" ;;
  esac
  walls=(); loops=()
  load="$(cut -d' ' -f1 /proc/loadavg)"
  for _ in $(seq "$runs"); do
    clean_py "$direct" fill "$bucket" "$count"
    [[ "$(clean_py "$direct" left "$bucket")" == "$count" ]] || { echo "error: the fill did not leave $count keys" >&2; exit 1; }
    sleep "${BENCH_SETTLE:-0}"
    t0="$(date +%s.%N)"
    status=0
    "${cmd[@]}" >"$work/out" 2>"$work/err" </dev/null || status=$?
    t1="$(date +%s.%N)"
    if [[ $status != 0 ]]; then
      echo "error: $t exited $status: $(tail -3 "$work/err")" >&2; exit 1
    fi
    left="$(clean_py "$direct" left "$bucket")"
    [[ "$left" == 0 ]] || { echo "error: $t left $left keys under p/" >&2; exit 1; }
    walls+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')")
    [[ $t == floor ]] && loops+=("$(tail -1 "$work/out")")
  done
  w="$(printf '%s\n' "${walls[@]}" | median %.3f)"
  l="-"; ((${#loops[@]})) && l="$(printf '%s\n' "${loops[@]}" | median %.3f)"
  echo "| $t ($what) | $w | $l | ${#walls[@]} (${walls[*]}) | $load |" | tee -a "$table"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$table"
