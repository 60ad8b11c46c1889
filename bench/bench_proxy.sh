#!/usr/bin/env bash
# How fast bytes pass through bench/latency_proxy.py: curl GET and PUT of
# SIZE (default 1 GiB) against bench/http_sink.py, straight and through the
# proxy with no delay and no cap, with a 20 ms round trip, and with the
# 50 MiB/s cap (the capped rows move SIZE_CAP, default 256 MiB, to keep them
# short).  Prints a markdown table of MiB/s (median of RUNS, default 3).
#
#   bench/bench_proxy.sh [runs]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
runs="${1:-3}"
size="${SIZE:-$((1 << 30))}"
size_cap="${SIZE_CAP:-$((256 << 20))}"
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

start() {  # start NAME CMD...: runs CMD in the background (its pid kept for
           # the clean-up) and waits until it has printed its port
  local name="$1"; shift
  "$@" >"$work/$name.port" &
  pids+=($!)
  for _ in $(seq 100); do [[ -s "$work/$name.port" ]] && break; sleep 0.1; done
}
port() { head -1 "$work/$1.port"; }

start sink python3 bench/http_sink.py 0
start plain python3 bench/latency_proxy.py 0 "127.0.0.1:$(port sink)"
start rtt python3 bench/latency_proxy.py --rtt-ms 20 0 "127.0.0.1:$(port sink)"
start cap python3 bench/latency_proxy.py --cap-mib-s 50 0 "127.0.0.1:$(port sink)"
sink="$(port sink)" plain="$(port plain)" rtt="$(port rtt)" cap="$(port cap)"
head -c "$size" /dev/zero >"$work/body"
head -c "$size_cap" /dev/zero >"$work/body-cap"

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
measure() {  # measure PORT BYTES BODY -> "get put" in MiB/s
  local port="$1" bytes="$2" body="$3" g=() p=() i
  for i in $(seq "$runs"); do
    g+=("$(curl -sS -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$port/$bytes")")
    p+=("$(curl -sS -o /dev/null -w '%{speed_upload}' -T "$body" "http://127.0.0.1:$port/up")")
  done
  echo "$(printf '%s\n' "${g[@]}" | median | awk '{printf "%.0f", $1 / 1048576}')" \
       "$(printf '%s\n' "${p[@]}" | median | awk '{printf "%.0f", $1 / 1048576}')"
}

echo "curl through bench/latency_proxy.py, $(date -u '+%Y-%m-%d %H:%M') UTC, median of $runs; load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| path | bytes | GET [MiB/s] | PUT [MiB/s] |"
echo "|---|---:|---:|---:|"
for row in "direct:$sink:$size:body" "proxy, no delay, no cap:$plain:$size:body" \
           "proxy, 20 ms:$rtt:$size:body" "proxy, 50 MiB/s cap:$cap:$size_cap:body-cap"; do
  IFS=: read -r name port bytes body <<<"$row"
  read -r g p < <(measure "$port" "$bytes" "$work/$body")
  echo "| $name | $((bytes >> 20)) MiB | $g | $p |"
done
echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
