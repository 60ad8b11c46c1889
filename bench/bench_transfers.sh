#!/usr/bin/env bash
# rerizad beside aws-cli, rclone and s3cmd (Debian's packages, run at their
# defaults) and a bare signed curl, against a Ceph RADOS Gateway on loopback
# (or moto), directly and through bench/latency_proxy.py.
#
# Rows:
#   small-up / small-down / small-ss   1000 files of 4 KiB: local->bucket,
#                                      bucket->local, bucket->bucket
#   big-put / big-get                  one 1 GiB object
#   list-10k                           every key of a 10,000-key bucket
#   list-buckets                       rerizad list (the account's buckets)
# Networks:
#   loopback   straight to the server
#   rtt20      through the proxy, 20 ms round trip
#   rtt20cap   through the proxy, 20 ms round trip and 50 MiB/s per connection
#              and direction
#
# Tools: rerizad-jN is rerizad with --jobs N (default columns -j 1 and -j 16;
# the list rows have no -j and run once, under the first rerizad-jN column),
# "ref" is the binary of --ref-bin run without -j (an older build to compare
# with), then aws-cli, rclone, s3cmd and curl at their defaults.
#
# Each cell: RUNS runs (default 3; a cell whose first run takes LONG seconds
# or more, default 30, runs once), destination cleared before each; the
# median wall time, peak RSS, the tool's user+sys time (GNU time), the CPU
# time the server's and the proxy's processes spent meanwhile, and the load
# average at the cell's start are printed.  Every row also prints its floor:
# what one kept-alive connection needs for it (the requests times the round
# trip plus one for the connection, or the bytes over the cap), and curl
# alone is measured as the floor in practice.  Results are checked (keys,
# sizes, MD5 ETags, SHA-256 of downloads).
#
#   bench/bench_transfers.sh [--server rgw|moto] [--nets loopback,rtt20,rtt20cap]
#       [--rows small-up,...] [--tools rerizad-j1,rerizad-j16,aws-cli,rclone,s3cmd,curl]
#       [--runs N] [--long S] [--bin path/to/rerizad] [--ref-bin path/to/other/rerizad]
# The markdown tables (one line per cell, then one line per row and network
# with "wall / RSS" per tool) go to standard output and to bench/results/.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$RERIZAD_ROOT"

server=rgw
nets=loopback,rtt20,rtt20cap
rows=small-up,small-down,small-ss,big-put,big-get,list-10k,list-buckets
tools_arg=rerizad-j1,rerizad-j16,aws-cli,rclone,s3cmd,curl
runs=3
long=30
bin=build/rerizad
ref_bin=""
RTT_MS=20
CAP_MIB=50
while (($#)); do
  case "$1" in
    --server) server="$2"; shift 2 ;;
    --nets) nets="$2"; shift 2 ;;
    --rows) rows="$2"; shift 2 ;;
    --tools) tools_arg="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --long) long="$2"; shift 2 ;;
    --bin) bin="$2"; shift 2 ;;
    --ref-bin) ref_bin="$2"; shift 2 ;;
    -h|--help) sed -n '2,39p' "$0"; exit 0 ;;
    *) echo "error: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
IFS=, read -r -a nets <<<"$nets"
IFS=, read -r -a rows <<<"$rows"
IFS=, read -r -a tools <<<"$tools_arg"
bench_binary "$bin"
for t in "${tools[@]}"; do
  case "$t" in
    rerizad-j[1-9]|rerizad-j[1-9][0-9]|aws-cli|rclone|s3cmd|curl) ;;
    ref) [[ -n "$ref_bin" ]] || { echo "error: the tool ref needs --ref-bin" >&2; exit 2; }
         ref_bin="$(realpath "$ref_bin")"
         [[ -x "$ref_bin" ]] || { echo "error: $ref_bin is not executable" >&2; exit 1; } ;;
    *) echo "error: unknown tool $t (rerizad-jN, ref, aws-cli, rclone, s3cmd, curl)" >&2; exit 2 ;;
  esac
done
# The list rows have no -j: only the first rerizad-jN column runs them.
list_rerizad=""
for t in "${tools[@]}"; do [[ "$t" == rerizad-j* ]] && { list_rerizad="$t"; break; }; done
aws_bin=/usr/bin/aws  # Debian's awscli, not another one earlier on PATH
BENCH_INSTALL_HINT="apt-get install awscli rclone s3cmd curl time" \
  bench_require "$aws_bin" rclone s3cmd curl /usr/bin/time sha256sum md5sum
use_test_python

[[ "$server" == rgw || "$server" == moto ]] || { echo "error: --server is rgw or moto" >&2; exit 2; }
bench_start_work
bench_start_server "$server"
bench_s3util

# The data: a tree of 1000 x 4 KiB, a 1 GiB file, 10,000 empty keys.
echo "preparing data on $server_version ..." >&2
IFS=, ; rowlist=",${rows[*]},"; unset IFS
bench_small_tree "$work/src"
local_manifest "$work/src" >"$work/manifest-small"
"${s3util[@]}" mkbucket small-src big-src list-src \
  $(printf 'up-%s ' "${tools[@]}") $(printf 'ss-%s ' "${tools[@]}") $(printf 'put-%s ' "${tools[@]}")
big="$work/big.bin"
if [[ "$rowlist" == *,big-* ]]; then
  head -c 1G /dev/urandom >"$big"
  big_sha="$(sha256sum "$big" | cut -d' ' -f1)"
  big_md5="$(md5sum "$big" | cut -d' ' -f1)"
fi
if [[ "$rowlist" == *,small-down,* || "$rowlist" == *,small-ss,* ]]; then
  "${s3util[@]}" fill small-src "$work/src"
  "${s3util[@]}" manifest small-src | cmp -s - "$work/manifest-small" ||
    { echo "error: small-src does not hold the tree" >&2; exit 1; }
fi
if [[ "$rowlist" == *,big-get,* ]]; then
  mkdir -p "$work/bigdir" && ln "$big" "$work/bigdir/big.bin"
  "${s3util[@]}" fill big-src "$work/bigdir"
fi
if [[ "$rowlist" == *,list-10k,* ]]; then
  "${s3util[@]}" empties list-src 10000
  [[ "$("${s3util[@]}" manifest list-src | wc -l)" == 10000 ]] ||
    { echo "error: list-src does not hold 10000 keys" >&2; exit 1; }
fi
(cd "$work/src" && find . -type f -printf '%P\n' | LC_ALL=C sort) >"$work/keys-small"
: >"$work/empty"

# rerizad's home through nss_wrapper; every peer's files in the work folder.
bench_homes Ceph
export "${aws_files[@]}"

# Points every tool at an endpoint (the server or the proxy in front of it).
configure() {
  local ep="$1" sign k m first
  bench_point_tools "$ep"
  # curl: one process, one kept-alive connection, the transfers of a row
  # one after the other (keys known in advance: curl cannot list nor walk).
  sign="$(printf 'aws-sigv4 = "aws:amz:%s:s3"\nuser = "%s:%s"\nheader = "x-amz-content-sha256: UNSIGNED-PAYLOAD"\nsilent\nshow-error\nfail\n' "$region" "$key" "$secret")"
  { echo "$sign"; while read -r k; do
      printf 'upload-file = "%s/src/%s"\nurl = "%s/up-curl/%s"\noutput = "/dev/null"\n' "$work" "$k" "$ep" "$k"
    done <"$work/keys-small"; } >"$work/curl-up.cfg"
  { echo "$sign"; echo 'create-dirs'; while read -r k; do
      printf 'url = "%s/small-src/%s"\noutput = "%s/down-curl/%s"\n' "$ep" "$k" "$work" "$k"
    done <"$work/keys-small"; } >"$work/curl-down.cfg"
  first=1
  while read -r k; do  # per-transfer headers need "next" between them
    [[ $first == 1 ]] || echo "next"
    first=0
    echo "$sign"
    printf 'header = "x-amz-copy-source: /small-src/%s"\nupload-file = "%s"\nurl = "%s/ss-curl/%s"\noutput = "/dev/null"\n' \
      "$k" "$work/empty" "$ep" "$k"
  done <"$work/keys-small" >"$work/curl-ss.cfg"
  { echo "$sign"; for m in "" $(seq -f 'k%05g' 999 1000 8999); do
      printf 'url = "%s/list-src?marker=%s&max-keys=1000"\n' "$ep" "$m"
    done; } >"$work/curl-list.cfg"
}

gc=true
[[ "$server" != rgw ]] || gc="$(q timeout 120 radosgw-admin --conf "$work/rgw/ceph.conf" \
  --name client.rgw gc process --include-all) >/dev/null 2>&1 || true"
markers=("" $(seq -f 'k%05g' 999 1000 8999))
aws_=("$aws_bin" --endpoint-url)
# Sets cmd/what/check for a row and tool; $endpoint is the current one.
setup_cell() {
  local row="$1" t="$2" ep="$endpoint"
  # rerizad-jN and ref share their commands; -j goes wherever the command
  # takes it (not on the list rows).
  local fam="$t" rz=() jn=() jt=""
  case "$t" in
    rerizad-j*) fam=rerizad; rz=("$bin"); jn=(-j "${t#rerizad-j}"); jt=" -j ${t#rerizad-j}" ;;
    ref) fam=rerizad; rz=("$ref_bin") ;;
  esac
  local s3cmd_=(s3cmd -c "$work/s3cfg")
  local curl_=(curl -sS -f --aws-sigv4 "aws:amz:$region:s3" --user "$key:$secret"
               -H "x-amz-content-sha256: UNSIGNED-PAYLOAD")
  prep=true
  case "$row,$fam" in
    small-up,rerizad) cmd="$(q "${rz[@]}" copy "${jn[@]}" --recursive --force "$work/src" "vuro://up-$t")"; what="copy$jt --recursive --force DIR vuro://B" ;;
    small-up,aws-cli) cmd="$(q "${aws_[@]}" "$ep" s3 cp --recursive --only-show-errors "$work/src" s3://up-aws-cli)"; what="s3 cp --recursive (10 threads)" ;;
    small-up,rclone) cmd="$(q rclone copy "$work/src" bench:up-rclone)"; what="copy (4 transfers)" ;;
    small-up,s3cmd) cmd="$(q "${s3cmd_[@]}" put --recursive --no-progress "$work/src/" s3://up-s3cmd/)"; what="put --recursive" ;;
    small-up,curl) cmd="$(q curl -K "$work/curl-up.cfg")"; what="-K: 1000 PUTs, one connection" ;;
    small-down,rerizad) cmd="$(q "${rz[@]}" copy "${jn[@]}" --force vuro://small-src "$work/down-$t")"; what="copy$jt --force vuro://B DIR" ;;
    small-down,aws-cli) cmd="$(q "${aws_[@]}" "$ep" s3 cp --recursive --only-show-errors s3://small-src "$work/down-aws-cli")"; what="s3 cp --recursive (10 threads)" ;;
    small-down,rclone) cmd="$(q rclone copy bench:small-src "$work/down-rclone")"; what="copy (4 transfers)" ;;
    small-down,s3cmd) cmd="$(q "${s3cmd_[@]}" get --recursive --no-progress s3://small-src/ "$work/down-s3cmd/")"; what="get --recursive" ;;
    small-down,curl) cmd="$(q curl -K "$work/curl-down.cfg")"; what="-K: 1000 GETs, keys known, one connection" ;;
    small-ss,rerizad) cmd="$(q "${rz[@]}" copy "${jn[@]}" vuro://small-src "vuro://ss-$t")"; what="copy$jt vuro://A vuro://B" ;;
    small-ss,aws-cli) cmd="$(q "${aws_[@]}" "$ep" s3 cp --recursive --only-show-errors s3://small-src s3://ss-aws-cli)"; what="s3 cp --recursive (10 threads)" ;;
    small-ss,rclone) cmd="$(q rclone copy bench:small-src bench:ss-rclone)"; what="copy, server-side (4 transfers)" ;;
    small-ss,s3cmd) cmd="$(q "${s3cmd_[@]}" cp --recursive s3://small-src/ s3://ss-s3cmd/)"; what="cp --recursive" ;;
    small-ss,curl) cmd="$(q curl -K "$work/curl-ss.cfg")"; what="-K: 1000 copy PUTs, one connection" ;;
    big-put,rerizad) cmd="$(q "${rz[@]}" object put "${jn[@]}" --force --input "$big" "vuro://put-$t/big.bin")"; what="object put$jt --force --input" ;;
    big-put,aws-cli) cmd="$(q "${aws_[@]}" "$ep" s3 cp --only-show-errors "$big" s3://put-aws-cli/big.bin)"; what="s3 cp (8 MiB parts, 10 threads)" ;;
    big-put,rclone) cmd="$(q rclone copyto "$big" bench:put-rclone/big.bin)"; what="copyto (5 MiB parts, 4 at once)" ;;
    big-put,s3cmd) cmd="$(q "${s3cmd_[@]}" put --no-progress "$big" s3://put-s3cmd/big.bin)"; what="put (15 MiB parts, sequential)" ;;
    big-put,curl) cmd="$(q "${curl_[@]}" -o /dev/null -T "$big" "$ep/put-curl/big.bin")"; what="-T: one PUT" ;;
    big-get,rerizad) cmd="$(q "${rz[@]}" object get "${jn[@]}" --force --output "$work/dl/$t.bin" vuro://big-src/big.bin)"; what="object get$jt --force --output" ;;
    big-get,aws-cli) cmd="$(q "${aws_[@]}" "$ep" s3 cp --only-show-errors s3://big-src/big.bin "$work/dl/aws-cli.bin")"; what="s3 cp (8 MiB ranges, 10 threads)" ;;
    big-get,rclone) cmd="$(q rclone copyto bench:big-src/big.bin "$work/dl/rclone.bin")"; what="copyto" ;;
    big-get,s3cmd) cmd="$(q "${s3cmd_[@]}" get --force --no-progress s3://big-src/big.bin "$work/dl/s3cmd.bin")"; what="get" ;;
    big-get,curl) cmd="$(q "${curl_[@]}" -o "$work/dl/curl.bin" "$ep/big-src/big.bin")"; what="-o: one GET" ;;
    list-10k,rerizad)
      # bucket list prints one page per run: a user pages with --marker.
      cmd="$(q sh -c "for m in '' ${markers[*]:1}; do $(q "${rz[@]}") bucket list --max-keys 1000 --marker \"\$m\" vuro://list-src || exit 1; done")"
      what="bucket list --max-keys 1000 --marker M, 10 runs" ;;
    list-10k,aws-cli) cmd="$(q "${aws_[@]}" "$ep" s3 ls s3://list-src)"; what="s3 ls" ;;
    list-10k,rclone) cmd="$(q rclone lsf bench:list-src)"; what="lsf" ;;
    list-10k,s3cmd) cmd="$(q "${s3cmd_[@]}" ls s3://list-src)"; what="ls" ;;
    list-10k,curl) cmd="$(q curl -K "$work/curl-list.cfg")"; what="-K: 10 GETs of 1000, markers known" ;;
    list-buckets,rerizad) cmd="$(q "${rz[@]}" list)"; what="list" ;;
    list-buckets,aws-cli) cmd="$(q "${aws_[@]}" "$ep" s3 ls)"; what="s3 ls" ;;
    list-buckets,rclone) cmd="$(q rclone lsd bench:)"; what="lsd bench:" ;;
    list-buckets,s3cmd) cmd="$(q "${s3cmd_[@]}" ls)"; what="ls" ;;
    list-buckets,curl) cmd="$(q "${curl_[@]}" "$ep/")"; what="GET /" ;;
    *) echo "error: no command for $row/$t" >&2; exit 2 ;;
  esac
  case "$row" in
    small-up) prep="$(q "${s3util[@]}" clear "up-$t")" ;;
    small-ss) prep="$(q "${s3util[@]}" clear "ss-$t")" ;;
    # The in-memory store holds a few GiB: an earlier run's object goes now,
    # not at the gateway's next garbage collection (hours away by default).
    big-put) prep="$(q "${s3util[@]}" clear "put-$t") && $gc" ;;
    small-down) prep="$(q rm -rf "$work/down-$t")"
      if [[ $t == s3cmd ]]; then prep+="&& mkdir $(q "$work/down-s3cmd")"; fi ;;
    big-get) prep="$(q rm -rf "$work/dl")&& mkdir $(q "$work/dl")" ;;
  esac
}

# Checks what the last run of a cell left; prints nothing when right.
check_cell() {
  local row="$1" t="$2" out="$3"
  case "$row" in
    small-up) "${s3util[@]}" manifest "up-$t" | cmp -s - "$work/manifest-small" || echo "up-$t does not hold the tree" ;;
    small-ss) "${s3util[@]}" manifest "ss-$t" | cmp -s - "$work/manifest-small" || echo "ss-$t does not hold the tree" ;;
    small-down) local_manifest "$work/down-$t" | cmp -s - "$work/manifest-small" || echo "down-$t is not the tree" ;;
    big-put)
      local line size etag
      line="$("${s3util[@]}" manifest "put-$t")"; read -r _ size etag <<<"$line"
      [[ "$size" == $((1 << 30)) ]] || echo "put-$t/big.bin has size '$size'"
      [[ "$etag" == *-* || "$etag" == "$big_md5" ]] || echo "put-$t/big.bin has ETag $etag, not the MD5"
      # The in-memory store is small: drop the object now, not at the
      # gateway's next garbage collection (hours away by default).
      "${s3util[@]}" clear "put-$t"
      sh -c "$gc" ;;
    big-get) [[ "$(sha256sum <"$work/dl/$t.bin" | cut -d' ' -f1)" == "$big_sha" ]] || echo "dl/$t.bin differs" ;;
    # rerizad prints its listings with its log lines, on standard error.
    list-10k) local n; n="$(cat "$out" "$work/err" | grep -o 'k0[0-9]\{4\}' | sort -u | wc -l)"
      [[ "$n" == 10000 ]] || echo "the listing printed $n of 10000 keys" ;;
    list-buckets) cat "$out" "$work/err" | grep -q 'list-src' || echo "the listing lacks list-src" ;;
  esac
}

# The requests one kept-alive connection makes for a row, and its bytes.
declare -A requests=([small-up]=1000 [small-down]=1001 [small-ss]=1000 [big-put]=1 [big-get]=1
                     [list-10k]=10 [list-buckets]=1)
floor() {  # row net -> seconds
  local row="$1" net="$2"
  [[ "$net" == loopback ]] && { echo "-"; return; }
  local bytes=0
  [[ "$row" == big-* ]] && bytes=$((1 << 30))
  awk -v n="${requests[$row]}" -v rtt="$RTT_MS" -v b="$bytes" -v cap="$([[ $net == rtt20cap ]] && echo $CAP_MIB || echo 0)" \
    'BEGIN { t = (n + 1) * rtt / 1000; if (cap > 0) t += b / (cap * 1048576); printf "%.2f", t }'
}

# cpu_of (lib.sh) gives the CPU seconds of the server's and the proxy's
# processes; their share of a run is the difference.
sub() { awk -v a="$1" -v b="$2" -v f="${3:-%.2f}" 'BEGIN { printf f, b - a }'; }  # b - a

mkdir -p bench/results
stamp="$(date -u +%Y%m%d-%H%M%S)"
table="bench/results/transfers-$stamp.md"
{
  echo "Transfers against $server_version, $(date -u '+%Y-%m-%d %H:%M') UTC; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "rerizad $("$bin" --version 2>/dev/null | head -1) ($bin)${ref_bin:+, ref: $ref_bin}, $("$aws_bin" --version 2>&1 | cut -d' ' -f1), $(rclone version | head -1), $(s3cmd --version), $(curl --version | head -1 | cut -d' ' -f1-2)"
  echo "$runs run(s) per cell, one when the first takes ${long} s or more; medians.  CPU: user+sys seconds of the tool (GNU time), of the server's processes and of the proxy during the run.  Load: 1-minute load average at the cell's start."
  echo
  echo "| row | network | tool (what it ran) | wall [s] | floor [s] | peak RSS [MiB] | tool CPU [s] | server CPU [s] | proxy CPU [s] | runs | load |"
  echo "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"
} | tee "$table"

declare -A cell  # "row net tool" -> "wall / RSS" for the summary table
for net in "${nets[@]}"; do
  case "$net" in
    loopback) configure "$direct" ;;
    rtt20|rtt20cap)
      opts=(--rtt-ms "$RTT_MS")
      [[ "$net" == rtt20cap ]] && opts+=(--cap-mib-s "$CAP_MIB")
      bench_start_proxy "${opts[@]}"
      configure "$proxy_endpoint" ;;
    *) echo "error: unknown network $net" >&2; exit 2 ;;
  esac
  for row in "${rows[@]}"; do
    for t in "${tools[@]}"; do
      if [[ "$row" == list-* && "$t" == rerizad-j* && "$t" != "$list_rerizad" ]]; then
        cell["$row $net $t"]="(no -j)"
        continue
      fi
      setup_cell "$row" "$t"
      walls=(); rss=(); tcpu=(); scpu=(); pcpu=(); failed=""
      load="$(cut -d' ' -f1 /proc/loadavg)"
      for r in $(seq "$runs"); do
        sh -c "$prep" >/dev/null
        s0="$(cpu_of "${server_pids[@]}")"; p0="$(cpu_of $proxy_pid)"
        t0="$(date +%s.%N)"
        if ! timeout 900 /usr/bin/time -f '%U %S %M' -o "$work/time" sh -c "$cmd" >"$work/out" 2>"$work/err"; then
          failed="failed: $(grep -v '^Command exited' "$work/err" | tail -1 | tr '|' '/' | cut -c1-100)"
          break
        fi
        t1="$(date +%s.%N)"
        s1="$(cpu_of "${server_pids[@]}")"; p1="$(cpu_of $proxy_pid)"
        walls+=("$(sub "$t0" "$t1" %.3f)")
        read -r u sy m < <(tail -1 "$work/time")
        rss+=("$m"); tcpu+=("$(awk -v a="$u" -v b="$sy" 'BEGIN { printf "%.2f", a + b }')")
        scpu+=("$(sub "$s0" "$s1")"); pcpu+=("$(sub "$p0" "$p1")")
        awk -v w="${walls[-1]}" -v l="$long" 'BEGIN { exit !(w >= l) }' && break
      done
      # A failed or wrong cell is shown as such; the other cells still run.
      [[ -n "$failed" ]] || failed="$(check_cell "$row" "$t" "$work/out")"
      if [[ -n "$failed" ]]; then
        echo "$row/$t on $net: $failed" >&2
        echo "| $row | $net | $t ($what) | ${failed:0:60} | $(floor "$row" "$net") | - | - | - | - | ${#walls[@]} | $load |" | tee -a "$table"
        cell["$row $net $t"]="failed"
        continue
      fi
      w="$(printf '%s\n' "${walls[@]}" | median)"
      m="$(printf '%s\n' "${rss[@]}" | median %d | awk '{ printf "%.1f", $1 / 1024 }')"
      c="$(printf '%s\n' "${tcpu[@]}" | median %.2f)"
      sc="$(printf '%s\n' "${scpu[@]}" | median %.2f)"
      pc="-"; [[ -n "$proxy_pid" ]] && pc="$(printf '%s\n' "${pcpu[@]}" | median %.2f)"
      echo "| $row | $net | $t ($what) | $w | $(floor "$row" "$net") | $m | $c | $sc | $pc | ${#walls[@]} | $load |" | tee -a "$table"
      cell["$row $net $t"]="$w / $m"
    done
  done
  bench_stop_proxy
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$table"

# One line per row and network: wall [s] / peak RSS [MiB] per tool.
{
  echo
  printf '| row | network | floor [s] |'; printf ' %s |' "${tools[@]}"; echo
  printf '|---|---|---:|'; printf -- '---:|%.0s' "${tools[@]}"; echo
  for net in "${nets[@]}"; do
    for row in "${rows[@]}"; do
      printf '| %s | %s | %s |' "$row" "$net" "$(floor "$row" "$net")"
      for t in "${tools[@]}"; do printf ' %s |' "${cell["$row $net $t"]:--}"; done
      echo
    done
  done
} | tee -a "$table"
