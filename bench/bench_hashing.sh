#!/usr/bin/env bash
# Big objects with every byte proven: rerizad sends a Content-MD5 with every
# PUT (the one PutObject, or each part) and checks a download against the
# object's ETag (its MD5, or the MD5 of its parts' MD5s, by the part size
# that rerizad records in the object's metadata).  Measured on a Ceph RADOS
# Gateway on loopback (scripts/rgw.sh) beside the floors of the same run.
#
# Rows, one object of SIZE MiB (default 1024, random bytes):
#   put         the local file to a bucket
#   get-parts   to a local file, of an object rerizad put in parts (-j 16,
#               its part size): a composite ETag, the part size in metadata
#   get-single  to a local file, of an object stored with one PutObject
#               (boto3): a plain MD5 ETag
#   md5         md5sum of the file, page cache warm; no network, runs once
# Networks:
#   loopback    straight to the gateway
#   rtt20cap    through bench/latency_proxy.py, 20 ms round trip, 50 MiB/s per
#               connection and direction
# Tools:
#   rerizad-jN  rerizad object put/get -j N: with N 1 one PutObject / one GET,
#               otherwise parts / ranges of the part size (default rerizad's,
#               16 MiB; --part-size), N at once
#   curl-N      curl --aws-sigv4 with UNSIGNED-PAYLOAD; N 1: one PUT (-T) /
#               one GET (-o); otherwise -Z --parallel-max N: the file split in
#               N pieces of SIZE/N beforehand, N PUTs at once, each piece to
#               its own key / N ranged GETs at once, each range to its own
#               file (their concatenation is checked)
#   curl-NxM    the same with the file in M pieces, N transfers at once
#               (curl-16x64: the shape of rerizad -j 16 with 16 MiB parts)
#   md5sum      the md5 row
#   aws-cli     aws-cli v2 s3 cp at its defaults (8 MiB parts, 10 at once);
#   aws-cli-16  with max_concurrent_requests = 16, multipart_chunksize = 16MB
#   rclone      rclone copyto at its defaults; rclone-16 with
#               --s3-upload-concurrency 16 --s3-chunk-size 16M (put) and
#               --multi-thread-streams 16 (get)
# Default tools: loopback rerizad-j1,rerizad-j16,curl-1,curl-16,md5sum;
# rtt20cap rerizad-j16,aws-cli,aws-cli-16,rclone,rclone-16,curl-16.  --tools
# gives one list for every network (a tool runs the rows it has).
#
# Each cell: RUNS runs (default 3; a failed run ends the cell), destination
# cleared before each; medians of the wall time, the tool's user+sys CPU and
# peak RSS (GNU time), and the CPU the gateway's processes (and the proxy)
# spent meanwhile.  Every result is checked straight against the gateway:
# an upload's size and ETag (the file's MD5, or the MD5 of its parts' MD5s for
# the tool's part size; every piece's MD5 for curl-N), a download's SHA-256.
# After the timed runs each rerizad cell runs once more with "debug": true,
# untimed, to show the proof: a Content-MD5 on every PUT, and no download
# left unchecked against its ETag.
#
#   bench/bench_hashing.sh [--nets loopback,rtt20cap] [--rows put,get-parts,get-single,md5]
#       [--tools rerizad-j1,...] [--runs N] [--size-mib N] [--part-size MIB]
#       [--bin path/to/rerizad]
# The markdown tables go to standard output and to bench/results/.  The exit
# status is 1 when a cell failed, its check did not pass or a proof is missing.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$RERIZAD_ROOT"

nets_arg=loopback,rtt20cap
rows_arg=put,get-parts,get-single,md5
tools_arg=""
runs=3
size_mib=1024
part_mib=""
bin=build/rerizad
RTT_MS=20
CAP_MIB=50
while (($#)); do
  case "$1" in
    --nets) nets_arg="$2"; shift 2 ;;
    --rows) rows_arg="$2"; shift 2 ;;
    --tools) tools_arg="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --size-mib) size_mib="$2"; shift 2 ;;
    --part-size) part_mib="$2"; shift 2 ;;
    --bin) bin="$2"; shift 2 ;;
    -h|--help) sed -n '2,52p' "$0"; exit 0 ;;
    *) echo "error: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
IFS=, read -r -a nets <<<"$nets_arg"
IFS=, read -r -a rows <<<"$rows_arg"
declare -A default_tools=([loopback]=rerizad-j1,rerizad-j16,curl-1,curl-16,md5sum
                          [rtt20cap]=rerizad-j16,aws-cli,aws-cli-16,rclone,rclone-16,curl-16)
declare -A net_tools  # net -> its tools, comma-separated
all_tools=()          # every tool of some network, in order, once
for net in "${nets[@]}"; do
  [[ -n "${default_tools[$net]:-}" ]] || { echo "error: unknown network $net (loopback, rtt20cap)" >&2; exit 2; }
  net_tools[$net]="${tools_arg:-${default_tools[$net]}}"
  IFS=, read -r -a ts <<<"${net_tools[$net]}"
  for t in "${ts[@]}"; do
    case "$t" in
      rerizad-j[1-9]|rerizad-j[1-9][0-9]|curl-[1-9]|curl-[1-9][0-9]|md5sum|aws-cli|aws-cli-16|rclone|rclone-16) ;;
      curl-[1-9]x[1-9]|curl-[1-9]x[1-9][0-9]|curl-[1-9][0-9]x[1-9]|curl-[1-9][0-9]x[1-9][0-9]) ;;
      *) echo "error: unknown tool $t (rerizad-jN, curl-N, curl-NxM, md5sum, aws-cli, aws-cli-16, rclone, rclone-16)" >&2; exit 2 ;;
    esac
    [[ " ${all_tools[*]} " == *" $t "* ]] || all_tools+=("$t")
  done
done
for row in "${rows[@]}"; do
  case "$row" in put|get-parts|get-single|md5) ;;
    *) echo "error: unknown row $row (put, get-parts, get-single, md5)" >&2; exit 2 ;;
  esac
done
[[ "$size_mib" =~ ^[0-9]+$ ]] && ((size_mib >= 64)) ||
  { echo "error: --size-mib is 64 or more (rerizad moves objects in parts from 64 MiB)" >&2; exit 2; }
[[ -z "$part_mib" || "$part_mib" =~ ^[0-9]+$ ]] || { echo "error: --part-size is a number of MiB" >&2; exit 2; }
bench_binary "$bin"
aws_bin=/usr/bin/aws  # Debian's awscli, not another one earlier on PATH
BENCH_INSTALL_HINT="apt-get install radosgw ceph-mon ceph-osd awscli rclone curl time openssl" \
  bench_require "$aws_bin" rclone curl /usr/bin/time openssl sha256sum md5sum split
use_test_python

size=$((size_mib << 20))
pmib="${part_mib:-16}"  # rerizad's default part size
nparts=$(((size_mib + pmib - 1) / pmib))
pz=(); [[ -n "$part_mib" ]] && pz=(--part-size "$part_mib")
has_row() { [[ ",$rows_arg," == *",$1,"* ]]; }

bench_start_work
# Two sources, one upload at a time, and what the gateway has not freed yet.
export RGW_STORE_BYTES=$((size * 5 + (1 << 30)))
bench_start_server rgw
bench_s3util

echo "preparing ${size_mib} MiB on $server_version ..." >&2
big="$work/big.bin"
mkdir -p "$work/bigdir" "$work/dl"
head -c "$size" /dev/urandom >"$big"
big_sha="$(sha256sum "$big" | cut -d' ' -f1)"
big_md5="$(md5sum "$big" | cut -d' ' -f1)"

# The ETag each tool's upload must have: "0" the file's MD5, "P" (MiB) the
# MD5 of the MD5s of its parts of P MiB, "-N" appended.
cat >"$work/etags.py" <<'PY'
import hashlib, sys
path, *sizes = sys.argv[1:]
sizes = sorted({int(s) for s in sizes})
whole = hashlib.md5()
done = {p: [] for p in sizes}
part = {p: hashlib.md5() for p in sizes}
fill = dict.fromkeys(sizes, 0)
with open(path, "rb") as f:
    while block := f.read(1 << 20):  # every part size is whole MiB
        whole.update(block)
        for p in sizes:
            part[p].update(block)
            fill[p] += len(block)
            if fill[p] == p << 20:
                done[p].append(part[p].digest())
                part[p], fill[p] = hashlib.md5(), 0
print(0, whole.hexdigest())
for p in sizes:
    digests = done[p] + ([part[p].digest()] if fill[p] else [])
    print(p, f"{hashlib.md5(b''.join(digests)).hexdigest()}-{len(digests)}")
PY
declare -A etag_of
while read -r p e; do etag_of[$p]="$e"; done < <("$RERIZAD_PYTHON" "$work/etags.py" "$big" "$pmib" 5 8 16)
[[ "${etag_of[0]}" == "$big_md5" ]] || { echo "error: etags.py disagrees with md5sum" >&2; exit 1; }
# rclone sends one PutObject below its upload cutoff of 200 MiB.
rclone_parts() { ((size_mib >= 200)) && echo "$1" || echo 0; }
declare -A part_of=([rerizad-j1]=0 [curl-1]=0 [aws-cli]=8 [aws-cli-16]=16
                    [rclone]="$(rclone_parts 5)" [rclone-16]="$(rclone_parts 16)")
for t in "${all_tools[@]}"; do [[ "$t" == rerizad-j* && "$t" != rerizad-j1 ]] && part_of[$t]="$pmib"; done

# curl-N and curl-NxM: how many transfers at once, and in how many pieces.
curl_at_once() { local s="${1#curl-}"; echo "${s%x*}"; }
curl_pieces() { local s="${1#curl-}"; echo "${s#*x}"; }

# curl's pieces, "key size md5" lines of each piece count, sorted.
for t in "${all_tools[@]}"; do
  [[ "$t" == curl-* && "$t" != curl-1 ]] && has_row put || continue
  n="$(curl_pieces "$t")"
  [[ -d "$work/pieces-$n" ]] && continue
  mkdir -p "$work/pieces-$n"
  split -n "$n" -d -a 2 "$big" "$work/pieces-$n/big.bin."
  local_manifest "$work/pieces-$n" >"$work/pieces-$n.manifest"
done

"${s3util[@]}" mkbucket src-parts src-single $(printf 'put-%s ' "${all_tools[@]}")
if has_row get-single; then
  ln "$big" "$work/bigdir/big.bin"
  "${s3util[@]}" fill src-single "$work/bigdir"
  read -r s e _ < <("${s3util[@]}" head src-single big.bin)
  [[ "$s $e" == "$size $big_md5" ]] || { echo "error: src-single/big.bin is '$s $e'" >&2; exit 1; }
fi

bench_homes Ceph
export "${aws_files[@]}"
bench_aws_config "$work/aws/config16" "max_concurrent_requests = 16" "multipart_chunksize = 16MB"
bench_point_tools "$direct"
if has_row get-parts; then
  "$bin" object put -j 16 "${pz[@]}" --force --input "$big" vuro://src-parts/big.bin >/dev/null 2>"$work/err" ||
    { echo "error: the upload in parts failed: $(tail -3 "$work/err")" >&2; exit 1; }
  read -r s e m < <("${s3util[@]}" head src-parts big.bin rerizad-part-size)
  [[ "$s $e $m" == "$size ${etag_of[$pmib]} $((pmib << 20))" ]] ||
    { echo "error: src-parts/big.bin is '$s $e $m', not '$size ${etag_of[$pmib]} $((pmib << 20))'" >&2; exit 1; }
fi

# curl's transfers at once for endpoint EP, in one -K config per N: each
# PUT's piece to its own key, each GET's range to its own file.
configure() {
  local ep="$1" t n i chunk first last src sign
  sign="$(printf 'aws-sigv4 = "aws:amz:%s:s3"\nuser = "%s:%s"\nheader = "x-amz-content-sha256: UNSIGNED-PAYLOAD"\nsilent\nshow-error\nfail\n' "$region" "$key" "$secret")"
  for t in "${all_tools[@]}"; do
    [[ "$t" == curl-* && "$t" != curl-1 ]] || continue
    n="$(curl_pieces "$t")"
    if has_row put; then
      { echo "$sign"; for f in "$work/pieces-$n"/*; do
          printf 'upload-file = "%s"\nurl = "%s/put-%s/%s"\noutput = "/dev/null"\n' "$f" "$ep" "$t" "${f##*/}"
        done; } >"$work/curl-put-$t.cfg"
    fi
    chunk=$((size / n))
    for src in src-parts src-single; do
      for ((i = 0; i < n; i++)); do  # per-transfer ranges need "next" between them
        ((i == 0)) || echo "next"
        first=$((i * chunk)); last=$((i == n - 1 ? size - 1 : first + chunk - 1))
        echo "$sign"
        printf 'range = "%d-%d"\nurl = "%s/%s/big.bin"\noutput = "%s/dl/%s.%02d"\n' \
          "$first" "$last" "$ep" "$src" "$work" "$t" "$i"
      done >"$work/curl-get-$t-$src.cfg"
    done
  done
}

# Sets cmd, what, prep for a row and tool; $endpoint is the current one.
setup_cell() {
  local row="$1" t="$2" ep="$endpoint" n m src=src-parts out
  out="$work/dl/$t.bin"
  [[ "$row" == get-single ]] && src=src-single
  local curl_=(curl -sS -f --aws-sigv4 "aws:amz:$region:s3" --user "$key:$secret"
               -H "x-amz-content-sha256: UNSIGNED-PAYLOAD")
  local aws16=(env AWS_CONFIG_FILE="$work/aws/config16")
  local parts_note="" pn=""
  [[ -n "$part_mib" ]] && pn=" --part-size $part_mib"
  case "$t" in
    rerizad-j1) parts_note=" (one request)" ;;
    rerizad-j*) parts_note=" ($nparts parts of $pmib MiB)"; [[ "$row" != put ]] && parts_note=" ($nparts ranges of $pmib MiB)" ;;
  esac
  case "$row,$t" in
    md5,md5sum) cmd="$(q md5sum "$big")"; what="md5sum FILE" ;;
    put,rerizad-j*) n="${t#rerizad-j}"
      cmd="$(q "$bin" object put -j "$n" "${pz[@]}" --force --input "$big" "vuro://put-$t/big.bin")"
      what="object put -j $n$pn --force --input$parts_note" ;;
    get-*,rerizad-j*) n="${t#rerizad-j}"
      cmd="$(q "$bin" object get -j "$n" "${pz[@]}" --force --output "$out" "vuro://$src/big.bin")"
      what="object get -j $n$pn --force --output$parts_note" ;;
    put,curl-1) cmd="$(q "${curl_[@]}" -o /dev/null -T "$big" "$ep/put-$t/big.bin")"; what="-T: one PUT" ;;
    get-*,curl-1) cmd="$(q "${curl_[@]}" -o "$out" "$ep/$src/big.bin")"; what="-o: one GET" ;;
    put,curl-*) n="$(curl_at_once "$t")"; m="$(curl_pieces "$t")"
      cmd="$(q curl -Z --parallel-max "$n" -K "$work/curl-put-$t.cfg")"
      what="-Z --parallel-max $n: $m PUTs of $((size_mib / m)) MiB pieces, each its own key" ;;
    get-*,curl-*) n="$(curl_at_once "$t")"; m="$(curl_pieces "$t")"
      cmd="$(q curl -Z --parallel-max "$n" -K "$work/curl-get-$t-$src.cfg")"
      what="-Z --parallel-max $n: $m ranged GETs of $((size_mib / m)) MiB, each to its own file" ;;
    put,aws-cli) cmd="$(q "$aws_bin" --endpoint-url "$ep" s3 cp --only-show-errors "$big" "s3://put-$t/big.bin")"
      what="s3 cp (8 MiB parts, 10 at once)" ;;
    get-*,aws-cli) cmd="$(q "$aws_bin" --endpoint-url "$ep" s3 cp --only-show-errors "s3://$src/big.bin" "$out")"
      what="s3 cp (8 MiB ranges, 10 at once)" ;;
    put,aws-cli-16) cmd="$(q "${aws16[@]}" "$aws_bin" --endpoint-url "$ep" s3 cp --only-show-errors "$big" "s3://put-$t/big.bin")"
      what="s3 cp, max_concurrent_requests 16, multipart_chunksize 16MB" ;;
    get-*,aws-cli-16) cmd="$(q "${aws16[@]}" "$aws_bin" --endpoint-url "$ep" s3 cp --only-show-errors "s3://$src/big.bin" "$out")"
      what="s3 cp, max_concurrent_requests 16, multipart_chunksize 16MB" ;;
    put,rclone) cmd="$(q rclone copyto "$big" "bench:put-$t/big.bin")"; what="copyto (5 MiB parts, 4 at once, from 200 MiB)" ;;
    get-*,rclone) cmd="$(q rclone copyto "bench:$src/big.bin" "$out")"; what="copyto (4 streams from 250 MiB)" ;;
    put,rclone-16) cmd="$(q rclone copyto --s3-upload-concurrency 16 --s3-chunk-size 16M "$big" "bench:put-$t/big.bin")"
      what="copyto --s3-upload-concurrency 16 --s3-chunk-size 16M" ;;
    get-*,rclone-16) cmd="$(q rclone copyto --multi-thread-streams 16 "bench:$src/big.bin" "$out")"
      what="copyto --multi-thread-streams 16" ;;
    *) echo "error: no command for $row/$t" >&2; exit 2 ;;
  esac
  case "$row" in
    put) prep="$(q "${s3util[@]}" clear "put-$t") && bench_gc" ;;
    get-*) prep="$(q rm -rf "$work/dl") && mkdir $(q "$work/dl")" ;;
    md5) prep=true ;;
  esac
}
run_prep() { eval "$prep" >/dev/null; }

# Checks what the last run of a cell left; prints what was checked as
# "ok: WHAT", or what is wrong.
check_cell() {
  local row="$1" t="$2" s e m p got
  case "$row" in
    md5) [[ "$(cut -d' ' -f1 "$work/out")" == "$big_md5" ]] && echo "ok: the MD5" || echo "md5sum printed $(head -c 40 "$work/out")" ;;
    put)
      if [[ "$t" == curl-* && "$t" != curl-1 ]]; then
        "${s3util[@]}" manifest "put-$t" | cmp -s - "$work/pieces-$(curl_pieces "$t").manifest" &&
          echo "ok: $(curl_pieces "$t") keys, size and MD5 each" || echo "put-$t does not hold the pieces"
      else
        read -r s e m < <("${s3util[@]}" head "put-$t" big.bin rerizad-part-size) || true
        p="${part_of[$t]}"
        if [[ "$s" != "$size" ]]; then echo "put-$t/big.bin has size '$s'"
        elif [[ "$e" != "${etag_of[$p]}" ]]; then echo "put-$t/big.bin has ETag $e, not ${etag_of[$p]}"
        elif [[ "$t" == rerizad-j* && "$p" != 0 && "$m" != $((p << 20)) ]]; then echo "put-$t/big.bin records part size '$m'"
        elif [[ "$p" == 0 ]]; then echo "ok: size, MD5 ETag"
        else echo "ok: size, ETag of ${e##*-} parts of $p MiB"
        fi
      fi
      # The in-memory store is small: the object goes now.
      "${s3util[@]}" clear "put-$t"
      bench_gc ;;
    get-*)
      if [[ "$t" == curl-* && "$t" != curl-1 ]]; then
        got="$(cat "$work/dl/$t".[0-9][0-9] | sha256sum | cut -d' ' -f1)"
      else
        got="$(sha256sum <"$work/dl/$t.bin" | cut -d' ' -f1)"
      fi
      [[ "$got" == "$big_sha" ]] && echo "ok: SHA-256" || echo "the download differs"
      rm -rf "$work/dl" && mkdir "$work/dl" ;;
  esac
}

# One more run of a rerizad cell with "debug": true, untimed: prints how its
# bytes were proven, or "NO: why".
prove_cell() {
  local row="$1" t="$2" status=0 puts md5s left verdict
  run_prep
  bench_rerizad_config "$endpoint" '"debug": true'
  sh -c "$cmd" >"$work/out" 2>"$work/debug.log" </dev/null || status=$?
  bench_rerizad_config "$endpoint"
  if [[ $status != 0 ]]; then echo "NO: the debug run exited $status"; return; fi
  verdict="$(check_cell "$row" "$t")"
  if [[ "$verdict" != ok:* ]]; then echo "NO: the debug run left: $verdict"; return; fi
  case "$row" in
    put)
      puts="$(grep -c '^PUT http' "$work/debug.log" || true)"
      md5s="$(grep -c '^Content-MD5: ' "$work/debug.log" || true)"
      if ((puts > 0 && md5s == puts)); then echo "Content-MD5 on $md5s of $puts PUTs"
      else echo "NO: Content-MD5 on $md5s of $puts PUTs"; fi ;;
    get-*)
      left="$(grep -o 'not checked against its ETag.*' "$work/debug.log" | head -1 || true)"
      if ! grep -q '^DEBUG: Response s3/GetObject' "$work/debug.log"; then echo "NO: no debug output"
      elif [[ -n "$left" ]]; then echo "NO: ${left:0:80}"
      else echo "ETag checked"; fi ;;
  esac
}

applies() {  # row tool: whether the tool has the row
  [[ "$1" == md5 ]] && { [[ "$2" == md5sum ]]; return; }
  [[ "$2" != md5sum ]]
}

mkdir -p bench/results
table="bench/results/hashing-$(date -u +%Y%m%d-%H%M%S).md"
md5_speed="$(openssl speed -seconds 1 -bytes 16384 -evp md5 2>/dev/null |
  awk '/^md5/ { v = $2; sub("k", "", v); printf "%.0f MB/s", v / 1000 }')"
{
  echo "Big objects with every byte proven, ${size_mib} MiB, against $server_version, $(date -u '+%Y-%m-%d %H:%M') UTC; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "Machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')); \`openssl speed -seconds 1 -bytes 16384 -evp md5\`: $md5_speed"
  echo "$("$bin" --version 2>/dev/null | head -1) ($bin; tree at $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src || echo ', src/ changed since')), $("$aws_bin" --version 2>&1 | cut -d' ' -f1), $(rclone version | head -1), $(curl --version | head -1 | cut -d' ' -f1-2), $(md5sum --version | head -1)"
  echo "$runs run(s) per cell; medians.  rerizad's part size ${pmib} MiB$([[ -n "$part_mib" ]] || echo " (its default)"): $nparts parts.  CPU: user+sys seconds of the tool (GNU time), of the gateway's processes and of the proxy during the run.  Checked: what was verified on the gateway or the local file after the last run.  Proven: rerizad run once more with \"debug\": true."
  echo
  echo "| row | network | tool (what it ran) | wall [s] | MiB/s | tool CPU [s] | peak RSS [MiB] | gateway CPU [s] | proxy CPU [s] | checked | proven | runs | load |"
  echo "|---|---|---|---:|---:|---:|---:|---:|---:|---|---|---:|---:|"
} | tee "$table"

bad=0
md5_done=""
declare -A cell  # "row net tool" -> "wall / CPU" for the summary
for net in "${nets[@]}"; do
  case "$net" in
    loopback) ep="$direct" ;;
    rtt20cap) bench_start_proxy --rtt-ms "$RTT_MS" --cap-mib-s "$CAP_MIB"; ep="$proxy_endpoint" ;;
  esac
  bench_point_tools "$ep"
  configure "$ep"
  IFS=, read -r -a ts <<<"${net_tools[$net]}"
  for row in "${rows[@]}"; do
    shown="$net"
    if [[ "$row" == md5 ]]; then
      [[ -z "$md5_done" ]] || continue
      md5_done=1; shown=local
    fi
    for t in "${ts[@]}"; do
      applies "$row" "$t" || continue
      setup_cell "$row" "$t"
      walls=(); rss=(); tcpu=(); scpu=(); pcpu=(); failed=""
      load="$(cut -d' ' -f1 /proc/loadavg)"
      for _ in $(seq "$runs"); do
        run_prep
        if ! bench_timed_run "$cmd"; then
          failed="failed: $(grep -v '^Command exited' "$work/err" | tail -1 | tr '|' '/' | cut -c1-100)"
          break
        fi
        walls+=("$run_wall"); rss+=("$run_rss"); tcpu+=("$run_cpu")
        scpu+=("$run_server_cpu"); pcpu+=("$run_proxy_cpu")
      done
      checked=""
      if [[ -z "$failed" ]]; then
        checked="$(check_cell "$row" "$t")"
        [[ "$checked" == ok:* ]] && checked="${checked#ok: }" || failed="wrong: $checked"
      fi
      if [[ -n "$failed" ]]; then
        bad=1
        echo "$row/$t on $net: $failed" >&2
        echo "| $row | $shown | $t ($what) | ${failed:0:60} | - | - | - | - | - | - | - | ${#walls[@]} | $load |" | tee -a "$table"
        cell["$row $shown $t"]="failed"
        continue
      fi
      proven="-"
      if [[ "$t" == rerizad-j* ]]; then
        proven="$(prove_cell "$row" "$t")"
        [[ "$proven" != NO:* ]] || bad=1
      fi
      w="$(printf '%s\n' "${walls[@]}" | median)"
      mibs="$(awk -v s="$size_mib" -v w="$w" 'BEGIN { printf "%.0f", s / w }')"
      c="$(printf '%s\n' "${tcpu[@]}" | median %.2f)"
      m="$(printf '%s\n' "${rss[@]}" | median %d | awk '{ printf "%.1f", $1 / 1024 }')"
      sc="$(printf '%s\n' "${scpu[@]}" | median %.2f)"
      pc="-"; [[ "$net" != loopback && "$row" != md5 ]] && pc="$(printf '%s\n' "${pcpu[@]}" | median %.2f)"
      echo "| $row | $shown | $t ($what) | $w | $mibs | $c | $m | $sc | $pc | $checked | $proven | ${#walls[@]} | $load |" | tee -a "$table"
      cell["$row $shown $t"]="$w / $c"
    done
  done
  bench_stop_proxy
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$table"

# One line per row and network: wall [s] / tool CPU [s] per tool.
{
  echo
  printf '| row | network |'; printf ' %s |' "${all_tools[@]}"; echo
  printf '|---|---|'; printf -- '---:|%.0s' "${all_tools[@]}"; echo
  for row in "${rows[@]}"; do
    for net in "${nets[@]}" local; do
      line="" any=""
      for t in "${all_tools[@]}"; do
        v="${cell["$row $net $t"]:-}"; [[ -n "$v" ]] && any=1
        line+=" ${v:--} |"
      done
      if [[ -n "$any" ]]; then echo "| $row | $net |$line"; fi
    done
  done
} | tee -a "$table"
exit "$bad"
