# Set-up shared by the benchmark scripts; source it, don't run it.
# shellcheck shell=bash disable=SC2034  # the variables set here are for the script
#
# A script calls, in this order:
#   bench_binary PATH             -> bin: rerizad's absolute path, checked
#   bench_require TOOL...         the tools it runs, or it stops
#   use_test_python               (scripts/lib.sh) -> RERIZAD_PYTHON
#   bench_start_work              -> work: a temporary folder, removed at exit
#                                 with everything started below
#   bench_start_server rgw|moto   -> direct, key, secret, server_version,
#                                 server_pids; moto_pid for moto
#   bench_s3util                  -> s3util: a boto3 helper, always straight to
#                                 the server (mkbucket, fill, empties, clear,
#                                 manifest)
#   ... the data, made with s3util ...
#   bench_homes PROVIDER [LINE...]  rerizad's home and every peer's files in
#                                 the work folder (see there)
#   bench_point_tools ENDPOINT [LINE...]  points rerizad, s3cmd and rclone at
#                                 the server or at a proxy in front of it
#   bench_start_proxy OPTION...   -> proxy_pid, proxy_endpoint; bench_stop_proxy
# and, as it needs them:
#   bench_aws_config FILE [LINE...]  another aws-cli config (other "s3 =" options)
#   bench_rerizad_config ENDPOINT [MEMBER...]  rerizad's config.json anew
#   bench_gc                      the gateway's garbage collection, now
#   bench_timed_run CMD           one run under GNU time -> run_wall, run_cpu,
#                                 run_rss, run_server_cpu, run_proxy_cpu
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

region=cn-east-1

q() { printf '%q ' "$@"; }

# Sets bin to the absolute path of the rerizad binary PATH; stops when it is
# not built.
bench_binary() {
  bin="$(realpath "$1")"
  [[ -x "$bin" ]] || { echo "error: $bin is not built; run scripts/setup.sh" >&2; exit 1; }
}

# Stops unless every tool named is there.  BENCH_INSTALL_HINT, when set, is
# added to the message.
bench_require() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null ||
      { echo "error: $tool is missing${BENCH_INSTALL_HINT:+ ($BENCH_INSTALL_HINT)}" >&2; exit 1; }
  done
}

# A port free on loopback now.
bench_free_port() {
  "${RERIZAD_PYTHON:-python3}" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

moto_pid=""
proxy_pid=""
server_pids=()

# Stops what was started and removes the work folder; the EXIT trap.
bench_cleanup() {
  [[ -n "$proxy_pid" ]] && { kill "$proxy_pid" 2>/dev/null || true; wait "$proxy_pid" 2>/dev/null || true; }
  if [[ -n "$moto_pid" ]]; then kill -TERM -- "-$moto_pid" 2>/dev/null || true; wait "$moto_pid" 2>/dev/null || true; fi
  if [[ -n "${work:-}" ]]; then
    [[ -f "$work/rgw/ceph.conf" ]] && "$RERIZAD_ROOT/scripts/rgw.sh" stop "$work/rgw" || true
    rm -rf "$work"
  fi
}

bench_start_work() {
  work="$(mktemp -d)"
  trap bench_cleanup EXIT
}

# A throw-away Ceph RADOS Gateway (scripts/rgw.sh) or a moto server (its own
# process group, AWS_* scrubbed, no signature checks) on a free loopback port.
bench_start_server() {
  case "$1" in
    rgw)
      "$RERIZAD_ROOT/scripts/rgw.sh" start "$work/rgw" >/dev/null
      source "$work/rgw/env"
      direct="$RGW_ENDPOINT"; key="$RGW_ACCESS_KEY"; secret="$RGW_SECRET"
      server_version="$(radosgw --version | head -1)"
      local f
      server_pids=()
      for f in mon osd rgw; do server_pids+=("$(cat "$work/rgw/pids/$f")"); done ;;
    moto)
      local port
      port="$(bench_free_port)"
      direct="http://127.0.0.1:$port"; key=AKIABENCHLOCAL000001; secret=bench/local/secret/000000000000000000000
      setsid env $(env | grep -o '^AWS_[A-Za-z_]*' | sed 's/^/-u /') \
        "$RERIZAD_PYTHON" -m moto.server -H 127.0.0.1 -p "$port" >"$work/moto.log" 2>&1 &
      moto_pid=$!
      for _ in $(seq 200); do curl -s -o /dev/null "$direct/moto-api/" && break; sleep 0.05; done
      server_version="moto $("$RERIZAD_PYTHON" -c 'import moto; print(moto.__version__)')"
      server_pids=("$moto_pid") ;;
    *) echo "error: the server is rgw or moto" >&2; exit 2 ;;
  esac
}

# A boto3 helper, always straight to the server: buckets, filling, clearing,
# manifests.  Run as "${s3util[@]}" COMMAND ARGS.
bench_s3util() {
  cat >"$work/s3util.py" <<'PY'
import concurrent.futures, os, sys, boto3, botocore.config
ep, key, secret, region, cmd, *args = sys.argv[1:]
s3 = boto3.client("s3", endpoint_url=ep, region_name=region,
                  aws_access_key_id=key, aws_secret_access_key=secret,
                  config=botocore.config.Config(s3={"addressing_style": "path"},
                                                max_pool_connections=16))
def keys(bucket):
    for page in s3.get_paginator("list_objects").paginate(Bucket=bucket):
        yield from page.get("Contents", [])
if cmd == "mkbucket":
    for b in args:
        s3.create_bucket(Bucket=b, CreateBucketConfiguration={"LocationConstraint": region})
elif cmd == "fill":          # fill BUCKET DIR: every file under DIR, keyed by its relative path
    bucket, root = args
    paths = [os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs]
    def put(path):
        with open(path, "rb") as fh:
            s3.put_object(Bucket=bucket, Key=os.path.relpath(path, root), Body=fh)
    with concurrent.futures.ThreadPoolExecutor(8) as ex:
        list(ex.map(put, paths))
elif cmd == "empties":       # empties BUCKET N: keys k00000.. with no body
    bucket, n = args[0], int(args[1])
    with concurrent.futures.ThreadPoolExecutor(16) as ex:
        list(ex.map(lambda i: s3.put_object(Bucket=bucket, Key=f"k{i:05d}", Body=b""), range(n)))
elif cmd == "clear":         # clear BUCKET
    batch = [{"Key": o["Key"]} for o in keys(args[0])]
    for i in range(0, len(batch), 1000):
        s3.delete_objects(Bucket=args[0], Delete={"Objects": batch[i:i + 1000]})
elif cmd == "manifest":      # manifest BUCKET: "key size etag" lines, sorted
    for o in sorted(keys(args[0]), key=lambda o: o["Key"]):
        print(o["Key"], o["Size"], o["ETag"].strip('"'))
elif cmd == "head":          # head BUCKET KEY [META]: "size etag value", value of the
    h = s3.head_object(Bucket=args[0], Key=args[1])  # metadata entry META or "-"
    meta = h.get("Metadata", {}).get(args[2], "-") if len(args) > 2 else "-"
    print(h["ContentLength"], h["ETag"].strip('"'), meta)
PY
  s3util=("$RERIZAD_PYTHON" "$work/s3util.py" "$direct" "$key" "$secret" "$region")
}

# "path size md5" lines of the files under a folder, sorted.
local_manifest() {
  (cd "$1" && find . -type f -printf '%P\n' | LC_ALL=C sort | while read -r f; do
     echo "$f $(stat -c %s "$f") $(md5sum <"$f" | cut -d' ' -f1)"; done)
}

# The small tree: 10 folders of 100 files of 4 KiB, random bytes, in DIR.
bench_small_tree() {
  mkdir -p "$1"
  "$RERIZAD_PYTHON" - "$1" <<'PY'
import os, sys
for d in range(10):
    os.makedirs(f"{sys.argv[1]}/d{d}", exist_ok=True)
    for i in range(100):
        with open(f"{sys.argv[1]}/d{d}/f{i:03d}.bin", "wb") as f:
            f.write(os.urandom(4096))
PY
}

# rerizad's home through nss_wrapper ($work/home, its credentials file); the
# peers' files in the work folder: aws-cli's config (region, path-style
# addressing, and the LINEs given, each an "s3 =" option such as
# "multipart_threshold = 5GB") and credentials, named by aws_files for
# whoever passes them on; rclone's remote "bench" of provider PROVIDER, by
# environment; HOME a folder of its own so that no peer reads the user's
# files.  AWS_* are unset.  Call it after the data is made: from here on,
# every process is started with nss_wrapper.
bench_homes() {
  local provider="$1" line v
  shift
  home="$work/home"
  mkdir -p "$home/.aws" "$work/peerhome" "$work/aws"
  printf '[default]\naws_access_key_id = %s\naws_secret_access_key = %s\n' "$key" "$secret" >"$home/.aws/credentials"
  echo "bench:x:$(id -u):$(id -g):bench:$home:/bin/sh" >"$work/passwd"
  echo "bench:x:$(id -g):" >"$work/group"
  bench_aws_config "$work/aws/config" "$@"
  printf '[default]\naws_access_key_id = %s\naws_secret_access_key = %s\n' "$key" "$secret" >"$work/aws/credentials"
  aws_files=(AWS_CONFIG_FILE="$work/aws/config" AWS_SHARED_CREDENTIALS_FILE="$work/aws/credentials")
  : >"$work/rclone.conf"
  for v in $(env | grep -o '^AWS_[A-Za-z_]*'); do unset "$v"; done
  export HOME="$work/peerhome" LD_PRELOAD="$NSS_WRAPPER_LIB" \
         NSS_WRAPPER_PASSWD="$work/passwd" NSS_WRAPPER_GROUP="$work/group" \
         RCLONE_CONFIG="$work/rclone.conf" \
         RCLONE_CONFIG_BENCH_TYPE=s3 RCLONE_CONFIG_BENCH_PROVIDER="$provider" \
         RCLONE_CONFIG_BENCH_ACCESS_KEY_ID="$key" RCLONE_CONFIG_BENCH_SECRET_ACCESS_KEY="$secret" \
         RCLONE_CONFIG_BENCH_REGION="$region" RCLONE_CONFIG_BENCH_FORCE_PATH_STYLE=true
}

# An aws-cli config FILE: region, path-style addressing and the LINEs given,
# each an "s3 =" option such as "max_concurrent_requests = 16".
bench_aws_config() {
  local file="$1" line
  shift
  {
    printf '[default]\nregion = %s\ns3 =\n' "$region"
    for line in "$@"; do printf '    %s\n' "$line"; done
    printf '    addressing_style = path\n'
  } >"$file"
}

# rerizad's config.json in its home: ENDPOINT, the region, and the MEMBERs
# given, each a JSON member such as '"debug": true'.
bench_rerizad_config() {
  local ep="$1" m
  shift
  {
    printf '{\n    "endpoint": "%s",\n    "region": "%s"' "$ep" "$region"
    for m in "$@"; do printf ',\n    %s' "$m"; done
    printf '\n}'
  } >"$home/.aws/config.json"
}

# Points rerizad (its config.json), s3cmd ($work/s3cfg, with the LINEs given
# added, such as "enable_multipart = False") and rclone at ENDPOINT; sets
# endpoint.  aws-cli and curl take the endpoint on their command lines.
bench_point_tools() {
  local ep="$1" hostport="${1#http://}" line
  shift
  endpoint="$ep"
  bench_rerizad_config "$ep"
  export RCLONE_CONFIG_BENCH_ENDPOINT="$ep"
  {
    cat <<EOF
[default]
access_key = $key
secret_key = $secret
host_base = $hostport
host_bucket = $hostport
bucket_location = $region
use_https = False
signature_v2 = False
EOF
    for line in "$@"; do echo "$line"; done
    echo "progress_meter = False"
  } >"$work/s3cfg"
}

# bench/latency_proxy.py in front of the server, with the OPTIONs given
# (--rtt-ms N, --cap-mib-s N); sets proxy_pid and proxy_endpoint.  It runs
# without nss_wrapper.
bench_start_proxy() {
  : >"$work/proxy.port"
  env -u LD_PRELOAD "$RERIZAD_PYTHON" "$RERIZAD_ROOT/bench/latency_proxy.py" "$@" 0 "${direct#http://}" >"$work/proxy.port" &
  proxy_pid=$!
  for _ in $(seq 100); do [[ -s "$work/proxy.port" ]] && break; sleep 0.1; done
  proxy_endpoint="http://127.0.0.1:$(head -1 "$work/proxy.port")"
}

bench_stop_proxy() {
  if [[ -n "$proxy_pid" ]]; then kill "$proxy_pid"; wait "$proxy_pid" 2>/dev/null || true; proxy_pid=""; fi
}

# The median of the numbers on standard input, printed with the printf
# format given (default %.3f).
median() {
  sort -g | awk -v f="${1:-%.3f}" '{a[NR]=$1} END {printf f "\n", (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'
}

# CPU seconds (user+sys) spent so far by the processes given, threads
# included; a server's or a proxy's share of a run is the difference.
cpu_of() {
  local pid total=0 f
  for pid in "$@"; do
    [[ -r "/proc/$pid/stat" ]] || continue
    # Fields 14 and 15 after the parenthesised command name.
    f="$(sed 's/.*) //' "/proc/$pid/stat" | cut -d' ' -f12,13)"
    total=$((total + ${f% *} + ${f#* }))
  done
  awk -v t="$total" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }'
}

# The gateway's garbage collection, now: an object deleted from its
# in-memory store is freed at once, not hours later.  Nothing on moto.
bench_gc() {
  [[ -f "$work/rgw/ceph.conf" ]] || return 0
  timeout 120 radosgw-admin --conf "$work/rgw/ceph.conf" --name client.rgw gc process --include-all >/dev/null 2>&1 || true
}

# Runs the shell command CMD once under GNU time (at most BENCH_TIMEOUT
# seconds, default 900), its output in $work/out and $work/err, and sets
# run_wall (seconds), run_cpu (the command's user+sys seconds), run_rss (its
# peak RSS, KiB) and run_server_cpu, run_proxy_cpu (the CPU seconds that
# server_pids and proxy_pid spent meanwhile).  Returns CMD's status.
bench_timed_run() {
  local s0 p0 t0 t1 u sy status=0
  s0="$(cpu_of "${server_pids[@]}")"; p0="$(cpu_of $proxy_pid)"
  t0="$(date +%s.%N)"
  timeout "${BENCH_TIMEOUT:-900}" /usr/bin/time -f '%U %S %M' -o "$work/time" sh -c "$1" \
    >"$work/out" 2>"$work/err" </dev/null || status=$?
  t1="$(date +%s.%N)"
  run_server_cpu="$(awk -v a="$s0" -v b="$(cpu_of "${server_pids[@]}")" 'BEGIN { printf "%.2f", b - a }')"
  run_proxy_cpu="$(awk -v a="$p0" -v b="$(cpu_of $proxy_pid)" 'BEGIN { printf "%.2f", b - a }')"
  run_wall="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')"
  read -r u sy run_rss < <(tail -1 "$work/time" 2>/dev/null) || true
  run_cpu="$(awk -v a="$u" -v b="$sy" 'BEGIN { printf "%.2f", a + b }')"
  return "$status"
}
