#!/usr/bin/env bash
# Whole-tree copies, rerizad side by side with aws-cli, s3cmd, rclone and bare
# curl, all against one local moto server (signature checks off).  Two trees:
#   small  1000 files of 4 KiB (10 folders of 100)
#   large  20 files of 16 MiB
# each copied local->storage, storage->local (whole bucket) and
# storage->storage (whole bucket, server-side copies).  Destinations are
# cleared before every run (hyperfine --prepare).  Wall times are hyperfine
# medians; peak RSS is the median of GNU time's %M over the same timed runs
# (GNU time wraps each timed command).  Every destination is checked after
# the timed runs: keys, sizes and MD5 ETags, or SHA-256 of downloaded files.
#
#   bench/bench_copy.sh [path/to/rerizad] [runs]   (default: build/rerizad, 3)
# The markdown table goes to standard output and to bench/results/.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$RERIZAD_ROOT"
bench_binary "${1:-build/rerizad}"
runs="${2:-3}"
trees=(${TREES:-small large})
bench_require hyperfine curl aws s3cmd rclone /usr/bin/time sha256sum md5sum
use_test_python
aws_bin="$(dirname "$RERIZAD_PYTHON")/aws"
[[ -x "$aws_bin" ]] || aws_bin="$(command -v aws)"

bench_start_work
bench_start_server moto
endpoint="$direct"

tools=(rerizad aws-cli s3cmd rclone curl)

bench_s3util

# The trees, and a source bucket holding each.
bench_small_tree "$work/src-small"
mkdir -p "$work/src-large"
"$RERIZAD_PYTHON" - "$work" <<'PY'
import os, sys
w = sys.argv[1]
for i in range(20):
    with open(f"{w}/src-large/f{i:02d}.bin", "wb") as f:
        f.write(os.urandom(16 * 1024 * 1024))
PY
"${s3util[@]}" mkbucket small-src large-src $(printf 'up-%s ' "${tools[@]}") $(printf 'ss-%s ' "${tools[@]}")
for tree in small large; do
  "${s3util[@]}" fill "$tree-src" "$work/src-$tree"
  local_manifest "$work/src-$tree" >"$work/manifest-$tree"
  "${s3util[@]}" manifest "$tree-src" | cmp -s - "$work/manifest-$tree" ||
    { echo "error: the source bucket $tree-src is not the tree" >&2; exit 1; }
done
: >"$work/empty"

# rerizad's home through nss_wrapper; peers' files in the temporary folder.
bench_homes Other "multipart_threshold = 5GB"
bench_point_tools "$endpoint" "enable_multipart = False"

aws_=(env "${aws_files[@]}" "$aws_bin" --endpoint-url "$endpoint")
s3cmd_=(s3cmd -c "$work/s3cfg")
rclone_=(rclone --s3-upload-cutoff 5G)
curl_=(curl -sS -f --aws-sigv4 "aws:amz:$region:s3" --user "$key:$secret")

# curl has no listing nor tree walk of its own: one curl process per
# direction reads a config of one transfer per key (keys taken from the
# local tree), sending them one after the other on a reused connection.
for tree in small large; do
  src="$work/src-$tree"
  (cd "$src" && find . -type f -printf '%P\n' | LC_ALL=C sort) >"$work/keys-$tree"
  while read -r k; do
    printf 'upload-file = "%s/%s"\nurl = "%s/up-curl/%s"\noutput = "/dev/null"\n' "$src" "$k" "$endpoint" "$k"
  done <"$work/keys-$tree" >"$work/curl-up-$tree.cfg"
  while read -r k; do
    printf 'url = "%s/%s-src/%s"\noutput = "%s/down-curl/%s"\n' "$endpoint" "$tree" "$k" "$work" "$k"
  done <"$work/keys-$tree" >"$work/curl-down-$tree.cfg"
  first=1
  while read -r k; do
    [[ $first == 1 ]] || echo "next"
    first=0
    printf 'silent\nshow-error\nfail\naws-sigv4 = "aws:amz:%s:s3"\nuser = "%s:%s"\n' "$region" "$key" "$secret"
    printf 'header = "x-amz-copy-source: /%s-src/%s"\nupload-file = "%s"\nurl = "%s/ss-curl/%s"\noutput = "/dev/null"\n' \
      "$tree" "$k" "$work/empty" "$endpoint" "$k"
  done <"$work/keys-$tree" >"$work/curl-ss-$tree.cfg"
done

declare -A cmd prep what
for tree in small large; do
  src="$work/src-$tree"
  cmd[up,$tree,rerizad]="$(q "$bin" copy --recursive --force "$src" vuro://up-rerizad)"
  cmd[up,$tree,aws-cli]="$(q "${aws_[@]}" s3 cp --recursive --only-show-errors "$src" s3://up-aws-cli)"
  cmd[up,$tree,s3cmd]="$(q "${s3cmd_[@]}" put --recursive --disable-multipart --no-progress "$src/" s3://up-s3cmd/)"
  cmd[up,$tree,rclone]="$(q "${rclone_[@]}" copy "$src" bench:up-rclone)"
  cmd[up,$tree,curl]="$(q "${curl_[@]}" -K "$work/curl-up-$tree.cfg")"

  cmd[down,$tree,rerizad]="$(q "$bin" copy --force "vuro://$tree-src" "$work/down-rerizad")"
  cmd[down,$tree,aws-cli]="$(q "${aws_[@]}" s3 cp --recursive --only-show-errors "s3://$tree-src" "$work/down-aws-cli")"
  cmd[down,$tree,s3cmd]="$(q "${s3cmd_[@]}" get --recursive --no-progress "s3://$tree-src/" "$work/down-s3cmd/")"
  cmd[down,$tree,rclone]="$(q "${rclone_[@]}" copy "bench:$tree-src" "$work/down-rclone")"
  cmd[down,$tree,curl]="$(q "${curl_[@]}" --create-dirs -K "$work/curl-down-$tree.cfg")"

  cmd[ss,$tree,rerizad]="$(q "$bin" copy "vuro://$tree-src" vuro://ss-rerizad)"
  cmd[ss,$tree,aws-cli]="$(q "${aws_[@]}" s3 cp --recursive --only-show-errors "s3://$tree-src" s3://ss-aws-cli)"
  cmd[ss,$tree,s3cmd]="$(q "${s3cmd_[@]}" cp --recursive "s3://$tree-src/" s3://ss-s3cmd/)"
  cmd[ss,$tree,rclone]="$(q "${rclone_[@]}" copy "bench:$tree-src" bench:ss-rclone)"
  cmd[ss,$tree,curl]="$(q curl -K "$work/curl-ss-$tree.cfg")"
done
for t in "${tools[@]}"; do
  prep[up,$t]="$(q "${s3util[@]}" clear "up-$t")"
  # An empty folder waits for every download (s3cmd refuses a missing one).
  prep[down,$t]="$(q sh -c "rm -rf '$work/down-$t' && mkdir '$work/down-$t'")"
  prep[ss,$t]="$(q "${s3util[@]}" clear "ss-$t")"
done
what=(
  [up,rerizad]="copy --recursive --force DIR vuro://B (sequential)"
  [up,aws-cli]="s3 cp --recursive (10 threads, one PUT per file)"
  [up,s3cmd]="put --recursive --disable-multipart (sequential)"
  [up,rclone]="copy --s3-upload-cutoff 5G (4 transfers)"
  [up,curl]="one process, -K list of PUTs (sequential)"
  [down,rerizad]="copy --force vuro://B DIR (sequential)"
  [down,aws-cli]="s3 cp --recursive (10 threads)"
  [down,s3cmd]="get --recursive (sequential)"
  [down,rclone]="copy (4 transfers)"
  [down,curl]="one process, -K list of GETs, keys known (sequential)"
  [ss,rerizad]="copy vuro://A vuro://B (sequential)"
  [ss,aws-cli]="s3 cp --recursive s3://A s3://B (10 threads)"
  [ss,s3cmd]="cp --recursive (sequential)"
  [ss,rclone]="copy A: B: (server-side, 4 transfers)"
  [ss,curl]="one process, -K list of PUT x-amz-copy-source, keys known (sequential)"
)

results="$RERIZAD_ROOT/bench/results"
mkdir -p "$results"
stamp="$(date +%Y%m%dT%H%M%S)"
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
fail() { echo "error: $*" >&2; exit 1; }
check() {  # op tree tool: the destination after the last run is the whole tree
  local op="$1" tree="$2" t="$3"
  case "$op" in
    up|ss) "${s3util[@]}" manifest "$op-$t" >"$work/got" ;;
    down) local_manifest "$work/down-$t" >"$work/got" ;;
  esac
  cmp -s "$work/got" "$work/manifest-$tree" ||
    { diff "$work/got" "$work/manifest-$tree" | head >&2; fail "$t $op $tree: the destination differs from the tree"; }
}
for tree in "${trees[@]}"; do
  for op in up down ss; do
    args=() preps=()
    for t in "${tools[@]}"; do
      : >"$work/rss-$op-$tree-$t"
      args+=(-n "$t" "$(q /usr/bin/time -a -o "$work/rss-$op-$tree-$t" -f %M) ${cmd[$op,$tree,$t]}")
      preps+=(--prepare "${prep[$op,$t]}")
    done
    echo "timing $op of the $tree tree ($runs runs per tool)..." >&2
    hyperfine -N --runs "$runs" --style basic "${preps[@]}" \
      --export-json "$results/copy-$op-$tree-$stamp.json" "${args[@]}" >"$work/hyperfine.log" ||
      { cat "$work/hyperfine.log" >&2; fail "hyperfine $op $tree"; }
    for t in "${tools[@]}"; do
      check "$op" "$tree" "$t"
      printf '%s\t%s\t%s\t%s\n' "$op" "$tree" "$t" \
        "$(sort -n "$work/rss-$op-$tree-$t" | sed -n "$(((runs + 1) / 2))p")" >>"$work/rss.tsv"
    done
  done
done
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

{
  echo "Tree copies against local moto, $(date '+%Y-%m-%d %H:%M %Z'); load average before $load_before, after $load_after"
  echo "small: 1000 files of 4 KiB; large: 20 files of 16 MiB; $runs runs per tool, destinations cleared before each;" \
       "peak RSS: median over the timed runs"
  echo
  what_file="$work/what.tsv"
  for k in "${!what[@]}"; do printf '%s\t%s\n' "$k" "${what[$k]}"; done >"$what_file"
  "$RERIZAD_PYTHON" - "$results" "$stamp" "$work/rss.tsv" "$what_file" "${trees[@]}" <<'PY'
import json, sys
results, stamp, rss_file, what_file, *trees = sys.argv[1:]
rss = {}
for line in open(rss_file):
    op, tree, tool, kib = line.rstrip("\n").split("\t")
    rss[(op, tree, tool)] = int(kib)
what = dict(line.rstrip("\n").split("\t") for line in open(what_file))
names = {"up": "local→storage", "down": "storage→local", "ss": "storage→storage"}
print("| operation | tool (what it ran) | median [s] | ratio to curl | peak RSS [MiB] |")
print("|---|---|---:|---:|---:|")
for tree in trees:
    for op in ("up", "down", "ss"):
        data = json.load(open(f"{results}/copy-{op}-{tree}-{stamp}.json"))["results"]
        base = next(r["median"] for r in data if r["command"] == "curl")
        for r in data:
            t = r["command"]
            print(f"| {tree}: {names[op]} | {t} ({what[op + ',' + t]}) | {r['median']:.3f} "
                  f"| {r['median'] / base:.2f} | {rss[(op, tree, t)] / 1024:.1f} |")
PY
} | tee "$results/copy-$stamp.md"
