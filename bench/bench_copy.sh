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
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
cd "$RERIZAD_ROOT"
bin="$(realpath "${1:-build/rerizad}")"
runs="${2:-3}"
trees=(${TREES:-small large})
[[ -x "$bin" ]] || { echo "error: $bin is not built; run scripts/setup.sh" >&2; exit 1; }
for tool in hyperfine curl aws s3cmd rclone /usr/bin/time sha256sum md5sum; do
  command -v "$tool" >/dev/null || { echo "error: $tool is missing" >&2; exit 1; }
done
use_test_python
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

setsid env $(env | grep -o '^AWS_[A-Za-z_]*' | sed 's/^/-u /') \
  "$RERIZAD_PYTHON" -m moto.server -H 127.0.0.1 -p "$port" >"$work/moto.log" 2>&1 &
moto_pid=$!
for _ in $(seq 200); do
  curl -s -o /dev/null "$endpoint/moto-api/" && break
  sleep 0.05
done

tools=(rerizad aws-cli s3cmd rclone curl)

# A small boto3 helper: bucket creation, filling, clearing and manifests.
cat >"$work/s3util.py" <<'PY'
import hashlib, os, sys, boto3
ep, key, secret, region, cmd, *args = sys.argv[1:]
s3 = boto3.client("s3", endpoint_url=ep, region_name=region,
                  aws_access_key_id=key, aws_secret_access_key=secret)
def keys(bucket):
    for page in s3.get_paginator("list_objects").paginate(Bucket=bucket):
        yield from page.get("Contents", [])
if cmd == "mkbucket":
    for b in args:
        s3.create_bucket(Bucket=b, CreateBucketConfiguration={"LocationConstraint": region})
elif cmd == "fill":          # fill BUCKET DIR: every file under DIR, keyed by its relative path
    bucket, root = args
    for d, _, files in os.walk(root):
        for f in files:
            path = os.path.join(d, f)
            with open(path, "rb") as fh:
                s3.put_object(Bucket=bucket, Key=os.path.relpath(path, root), Body=fh)
elif cmd == "clear":         # clear BUCKET
    batch = [{"Key": o["Key"]} for o in keys(args[0])]
    for i in range(0, len(batch), 1000):
        s3.delete_objects(Bucket=args[0], Delete={"Objects": batch[i:i + 1000]})
elif cmd == "manifest":      # manifest BUCKET: "key size md5" lines, sorted
    for o in sorted(keys(args[0]), key=lambda o: o["Key"]):
        print(o["Key"], o["Size"], o["ETag"].strip('"'))
PY
s3util=("$RERIZAD_PYTHON" "$work/s3util.py" "$endpoint" "$key" "$secret" "$region")
local_manifest() {  # "path size md5" lines of the files under a folder, sorted
  (cd "$1" && find . -type f -printf '%P\n' | LC_ALL=C sort | while read -r f; do
     echo "$f $(stat -c %s "$f") $(md5sum <"$f" | cut -d' ' -f1)"; done)
}

# The trees, and a source bucket holding each.
mkdir -p "$work/src-small" "$work/src-large"
"$RERIZAD_PYTHON" - "$work" <<'PY'
import os, sys
w = sys.argv[1]
for d in range(10):
    os.makedirs(f"{w}/src-small/d{d}", exist_ok=True)
    for i in range(100):
        with open(f"{w}/src-small/d{d}/f{i:03d}.bin", "wb") as f:
            f.write(os.urandom(4096))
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
home="$work/home"
mkdir -p "$home/.aws" "$work/peerhome" "$work/aws"
printf '[default]\naws_access_key_id = %s\naws_secret_access_key = %s\n' "$key" "$secret" >"$home/.aws/credentials"
printf '{\n    "endpoint": "%s",\n    "region": "%s"\n}' "$endpoint" "$region" >"$home/.aws/config.json"
echo "bench:x:$(id -u):$(id -g):bench:$home:/bin/sh" >"$work/passwd"
echo "bench:x:$(id -g):" >"$work/group"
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

q() { printf '%q ' "$@"; }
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
