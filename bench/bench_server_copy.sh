#!/usr/bin/env bash
# A large copy between buckets on the service's side: one object of SIZE MiB
# (default 1024, random bytes, put once straight to the server) copied from
# one bucket to another through bench/latency_proxy.py at a 20 ms round trip
# in front of a Ceph RADOS Gateway.  No byte of the object passes through
# the tools: what differs is how they ask the gateway to copy.
#
# Tools:
#   copyobject  rerizad copy vuro://A/src vuro://B/dst (its default: one
#               HeadObject, one CopyObject)
#   parts-jN    rerizad copy --copy-in-parts -j N (UploadPartCopy of 16 MiB
#               parts, N at once; default N 16)
#   parts64-jN  the same with --part-size 64
#   aws-cli     aws s3 cp s3://A/src s3://B/dst (its defaults: UploadPartCopy
#               of 8 MiB parts, 10 at once, from 8 MiB)
#   rclone      rclone copyto (its defaults: one CopyObject under 4.6 GiB)
#
# Each cell: RUNS runs (default 3), median wall time; after each run the copy
# must have the source's size and content type (checked straight against the
# server), or the script stops.  The gateway's store is in memory and copies
# in parts write the bytes again, which its garbage collection keeps for
# hours after a delete: the store is sized for about 14 copies of SIZE.
#
#   bench/bench_server_copy.sh [--tools copyobject,parts-j16,parts64-j16,aws-cli,rclone]
#       [--runs N] [--size-mib N] [--rtt-ms MS] [--bin path/to/rerizad]
# The markdown table goes to standard output and to bench/results/.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$RERIZAD_ROOT"

tools_arg=copyobject,parts-j16,parts64-j16,aws-cli,rclone
runs=3
size_mib=1024
rtt_ms=20
bin=build/rerizad
while (($#)); do
  case "$1" in
    --tools) tools_arg="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --size-mib) size_mib="$2"; shift 2 ;;
    --rtt-ms) rtt_ms="$2"; shift 2 ;;
    --bin) bin="$2"; shift 2 ;;
    -h|--help) sed -n '2,26p' "$0"; exit 0 ;;
    *) echo "error: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
IFS=, read -r -a tools <<<"$tools_arg"
for t in "${tools[@]}"; do
  case "$t" in
    copyobject|parts-j[1-9]|parts-j[1-9][0-9]|parts64-j[1-9]|parts64-j[1-9][0-9]|aws-cli|rclone) ;;
    *) echo "error: unknown tool $t (copyobject, parts-jN, parts64-jN, aws-cli, rclone)" >&2; exit 2 ;;
  esac
done
bench_binary "$bin"
aws_bin=/usr/bin/aws  # Debian's awscli, not another one earlier on PATH
BENCH_INSTALL_HINT="apt-get install awscli rclone" bench_require "$aws_bin" rclone
use_test_python

bench_start_work
export RGW_STORE_BYTES=$((size_mib * 1024 * 1024 * 14 + 1024 * 1024 * 1024))
bench_start_server rgw
bench_s3util
"${s3util[@]}" mkbucket copy-src copy-dst

cat >"$work/server_copy_util.py" <<'PY'
import os, sys, boto3, botocore.config
from boto3.s3.transfer import TransferConfig
ep, key, secret, region, cmd, *args = sys.argv[1:]
s3 = boto3.client("s3", endpoint_url=ep, region_name=region,
                  aws_access_key_id=key, aws_secret_access_key=secret,
                  config=botocore.config.Config(s3={"addressing_style": "path"}))
if cmd == "put":              # put SIZE_MIB: the source, random bytes, with a type and metadata
    path = args[0]
    s3.upload_file(path, "copy-src", "src.bin",
                   ExtraArgs={"ContentType": "video/mp4", "Metadata": {"origin": "bench"}},
                   Config=TransferConfig(multipart_threshold=64 << 20, multipart_chunksize=64 << 20))
elif cmd == "check":          # check KEY: size and content type as the source's
    src = s3.head_object(Bucket="copy-src", Key="src.bin")
    dst = s3.head_object(Bucket="copy-dst", Key=args[0])
    got = (dst["ContentLength"], dst["ContentType"], dst.get("Metadata", {}).get("origin"))
    print(" ".join(str(x) for x in got))
    if got[:2] != (src["ContentLength"], src["ContentType"]):
        sys.exit(f"copy differs: {got} from {src['ContentLength']} {src['ContentType']}")
PY
copy_py() { env -u LD_PRELOAD "$RERIZAD_PYTHON" "$work/server_copy_util.py" "$direct" "$key" "$secret" "$region" "$@"; }

head -c "${size_mib}M" /dev/urandom >"$work/src.bin"
copy_py put "$work/src.bin"
rm -f "$work/src.bin"

bench_homes Ceph
export "${aws_files[@]}"
bench_start_proxy --rtt-ms "$rtt_ms"
bench_point_tools "$proxy_endpoint"

mkdir -p bench/results
table="bench/results/server-copy-$(date -u +%Y%m%d-%H%M%S).md"
{
  echo "One ${size_mib} MiB object copied between two buckets through latency_proxy.py at ${rtt_ms} ms round trip; $server_version, $(date -u '+%Y-%m-%d %H:%M') UTC; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "rerizad $("$bin" --version 2>/dev/null | head -1) ($bin; tree at $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src || echo ', src/ changed since')), $("$aws_bin" --version 2>&1 | cut -d' ' -f1), $(rclone version | head -1)"
  echo "$runs run(s) per cell; medians.  Kept: the copy's size, content type and metadata entry \"origin\" as the gateway reports them."
  echo
  echo "| tool (what it ran) | wall [s] | kept | runs (walls) | load |"
  echo "|---|---:|---|---|---:|"
} | tee "$table"

n=0
for t in "${tools[@]}"; do
  walls=()
  load="$(cut -d' ' -f1 /proc/loadavg)"
  for _ in $(seq "$runs"); do
    n=$((n + 1))
    dst="dst-$n.bin"
    case "$t" in
      copyobject) cmd=("$bin" copy vuro://copy-src/src.bin "vuro://copy-dst/$dst")
                  what="copy" ;;
      parts-j*) cmd=("$bin" copy --copy-in-parts -j "${t#parts-j}" vuro://copy-src/src.bin "vuro://copy-dst/$dst")
                what="copy --copy-in-parts -j ${t#parts-j}" ;;
      parts64-j*) cmd=("$bin" copy --copy-in-parts --part-size 64 -j "${t#parts64-j}" vuro://copy-src/src.bin "vuro://copy-dst/$dst")
                  what="copy --copy-in-parts --part-size 64 -j ${t#parts64-j}" ;;
      aws-cli) cmd=("$aws_bin" --endpoint-url "$endpoint" s3 cp --only-show-errors s3://copy-src/src.bin "s3://copy-dst/$dst")
               what="s3 cp" ;;
      rclone) cmd=(rclone copyto bench:copy-src/src.bin "bench:copy-dst/$dst"); what="copyto" ;;
    esac
    t0="$(date +%s.%N)"
    status=0
    "${cmd[@]}" >"$work/out" 2>"$work/err" </dev/null || status=$?
    t1="$(date +%s.%N)"
    if [[ $status != 0 ]]; then
      echo "error: $t exited $status: $(tail -3 "$work/err")" >&2; exit 1
    fi
    kept="$(copy_py check "$dst")" || { echo "error: $t: $kept" >&2; exit 1; }
    walls+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')")
  done
  w="$(printf '%s\n' "${walls[@]}" | median %.3f)"
  echo "| $t ($what) | $w | $kept | ${#walls[@]} (${walls[*]}) | $load |" | tee -a "$table"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$table"
