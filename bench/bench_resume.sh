#!/usr/bin/env bash
# A 1 GiB GET over a link that breaks: bench/latency_proxy.py at a 20 ms round
# trip in front of a Ceph RADOS Gateway (or moto) cuts every connection once
# it has delivered 64 MiB of reply bytes (--cut-mib), so a download only
# completes if the tool goes on after each cut on a new connection.
#
# Tools: rerizad-jN is `rerizad object get -j N` (default columns -j 1 and
# -j 16), then aws-cli (`s3 cp`) and rclone (`copyto`), both at their
# defaults.
#
# Each cell: RUNS runs (default 3; stops after a failed run), the output file
# deleted before each.  Printed per cell: the median wall time, the median
# peak RSS (GNU time -v), how many runs completed (exit status 0), how many
# of those left the exact bytes (SHA-256 of the object), the cuts the proxy
# made per run, and the last error line of a failed run.
#
#   bench/bench_resume.sh [--server rgw|moto] [--tools rerizad-j1,rerizad-j16,aws-cli,rclone]
#       [--runs N] [--cut-mib MIB] [--rtt-ms MS] [--bin path/to/rerizad]
# The markdown table goes to standard output and to bench/results/.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$RERIZAD_ROOT"

server=rgw
tools_arg=rerizad-j1,rerizad-j16,aws-cli,rclone
runs=3
cut_mib=64
rtt_ms=20
bin=build/rerizad
while (($#)); do
  case "$1" in
    --server) server="$2"; shift 2 ;;
    --tools) tools_arg="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --cut-mib) cut_mib="$2"; shift 2 ;;
    --rtt-ms) rtt_ms="$2"; shift 2 ;;
    --bin) bin="$2"; shift 2 ;;
    -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
    *) echo "error: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
IFS=, read -r -a tools <<<"$tools_arg"
for t in "${tools[@]}"; do
  case "$t" in
    rerizad-j[1-9]|rerizad-j[1-9][0-9]|aws-cli|rclone) ;;
    *) echo "error: unknown tool $t (rerizad-jN, aws-cli, rclone)" >&2; exit 2 ;;
  esac
done
[[ "$server" == rgw || "$server" == moto ]] || { echo "error: --server is rgw or moto" >&2; exit 2; }
bench_binary "$bin"
aws_bin=/usr/bin/aws  # Debian's awscli, not another one earlier on PATH
BENCH_INSTALL_HINT="apt-get install awscli rclone time" \
  bench_require "$aws_bin" rclone /usr/bin/time sha256sum
use_test_python

bench_start_work
bench_start_server "$server"
bench_s3util

echo "preparing 1 GiB on $server_version ..." >&2
size=$((1 << 30))
mkdir -p "$work/bigdir" "$work/dl"
head -c "$size" /dev/urandom >"$work/bigdir/big.bin"
big_sha="$(sha256sum "$work/bigdir/big.bin" | cut -d' ' -f1)"
"${s3util[@]}" mkbucket big-src
"${s3util[@]}" fill big-src "$work/bigdir"
rm "$work/bigdir/big.bin"  # the downloads need the room

bench_homes Ceph
export "${aws_files[@]}"
# The proxy reports each cut on its standard error.
bench_start_proxy --rtt-ms "$rtt_ms" --cut-mib "$cut_mib" 2>"$work/cuts.log"
bench_point_tools "$proxy_endpoint"
cuts() { grep -c '^cut ' "$work/cuts.log" || true; }

mkdir -p bench/results
table="bench/results/resume-$(date -u +%Y%m%d-%H%M%S).md"
{
  cutting="each connection cut after ${cut_mib} MiB of reply bytes"
  awk -v c="$cut_mib" 'BEGIN { exit !(c == 0) }' && cutting="no cuts (--cut-mib 0)"
  echo "1 GiB GET through latency_proxy.py at ${rtt_ms} ms round trip, $cutting; $server_version, $(date -u '+%Y-%m-%d %H:%M') UTC; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "rerizad $("$bin" --version 2>/dev/null | head -1) ($bin; tree at $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src || echo ', src/ changed since')), $("$aws_bin" --version 2>&1 | cut -d' ' -f1), $(rclone version | head -1)"
  echo
  echo "| tool (what it ran) | wall [s] | peak RSS [MiB] | completed | bytes exact | cuts per run | runs | load | last error |"
  echo "|---|---:|---:|---:|---:|---|---:|---:|---|"
} | tee "$table"

for t in "${tools[@]}"; do
  out="$work/dl/$t.bin"
  case "$t" in
    rerizad-j*) cmd="$(q "$bin" object get -j "${t#rerizad-j}" --force --output "$out" vuro://big-src/big.bin)"
                what="object get -j ${t#rerizad-j} --force --output" ;;
    aws-cli) cmd="$(q "$aws_bin" --endpoint-url "$endpoint" s3 cp --only-show-errors s3://big-src/big.bin "$out")"
             what="s3 cp" ;;
    rclone) cmd="$(q rclone copyto bench:big-src/big.bin "$out")"; what="copyto" ;;
  esac
  walls=(); rss=(); cutlist=(); completed=0; exact=0; n=0; err=""
  load="$(cut -d' ' -f1 /proc/loadavg)"
  for _ in $(seq "$runs"); do
    rm -f "$out"
    n=$((n + 1))
    c0="$(cuts)"
    t0="$(date +%s.%N)"
    status=0
    timeout 900 /usr/bin/time -v -o "$work/time" sh -c "$cmd" >"$work/out" 2>"$work/err" || status=$?
    t1="$(date +%s.%N)"
    walls+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')")
    rss+=("$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time")")
    cutlist+=("$(($(cuts) - c0))")
    if [[ $status == 0 ]]; then
      completed=$((completed + 1))
      [[ -f "$out" && "$(sha256sum <"$out" | cut -d' ' -f1)" == "$big_sha" ]] && exact=$((exact + 1))
    else
      got="absent"; [[ -f "$out" ]] && got="$(stat -c %s "$out") bytes"
      err="exit $status, $got: $(grep -v '^\s*$' "$work/err" | tail -1 | tr '|' '/' | cut -c1-120)"
      break  # one failure tells; the next runs would fail alike
    fi
  done
  w="$(printf '%s\n' "${walls[@]}" | sort -g | awk '{a[NR]=$1} END {printf "%.3f", (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}')"
  m="$(printf '%s\n' "${rss[@]}" | sort -g | awk '{a[NR]=$1} END {printf "%.1f", ((NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2) / 1024}')"
  echo "| $t ($what) | $w | $m | $completed/$n | $exact/$n | ${cutlist[*]} | $n | $load | ${err:--} |" | tee -a "$table"
  rm -f "$out"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$table"
