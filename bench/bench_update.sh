#!/usr/bin/env bash
# Updating a bucket from a local tree that has hardly changed: rerizad copy
# --skip-same beside aws-cli's s3 sync and rclone's copy --checksum, all with
# 16 requests at once, through bench/latency_proxy.py at a 20 ms round trip in
# front of a Ceph RADOS Gateway on loopback (scripts/rgw.sh).
#
# The tree: FILES files (default 10,000) of 1 KiB of random bytes in FOLDERS
# folders (default 100), every mtime an hour back.  Rows:
#   first     the tree into an empty bucket (cleared straight against the
#             gateway before each run)
#   same      the tree again, nothing changed (the bucket holds the tree)
#   changed   1 % of the files (picked at random, seed 1) hold new bytes of
#             the same size and their old mtime (set back from the old file,
#             as touch -r does), so a tool that compares size and mtime sees
#             no change; before each run the old bytes of those files are put
#             back straight to the gateway, so every run starts from the same
#             state.  A tool that leaves old bytes is shown as "MISSED n files"
#   mem       a tree of MEM_FILES files (default 100,000) of 1 KiB in
#             MEM_FOLDERS folders (default 1000): the first upload into an
#             empty bucket and a second, unchanged run, MEM_RUNS runs each
#             (default 1); for the peak RSS above all
# Tools, each with a bucket of its own:
#   rerizad   rerizad copy -r -j 16 --skip-same DIR vuro://B
#   aws-cli   aws s3 sync DIR s3://B (Debian's aws-cli v2; size and mtime),
#             max_concurrent_requests = 16
#   rclone    rclone copy --checksum --transfers 16 --checkers 16 DIR bench:B
#             (size and MD5)
# The bucket of a same or changed row that does not hold the tree is filled
# straight against the gateway (boto3) first, outside the timing.
#
# Each cell: RUNS runs (default 3); the medians of the wall time, the tool's
# user+sys CPU and peak RSS (GNU time), and the CPU the gateway's processes
# spent meanwhile; the requests the gateway logged during the last run (LIST:
# a GET of a bucket, GET/PUT/HEAD: of an object; any answered 300 or more
# counted by status); and, after every run, the bucket checked straight
# against the gateway: its keys, sizes and MD5 ETags against the local tree's.
#
#   bench/bench_update.sh [--rows first,same,changed,mem] [--tools rerizad,aws-cli,rclone]
#       [--mem-tools LIST] [--runs N] [--mem-runs N] [--files N] [--folders N]
#       [--mem-files N] [--mem-folders N] [--rtt-ms MS] [--bin path/to/rerizad]
# --mem-tools defaults to --tools.  The markdown tables go to standard output
# and to bench/results/.  The exit status is 1 when a run failed or left a
# bucket that is not the tree (a change MISSED is not a failure).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$RERIZAD_ROOT"

rows_arg=first,same,changed,mem
tools_arg=rerizad,aws-cli,rclone
mem_tools_arg=""
runs=3
mem_runs=1
files=10000
folders=100
mem_files=100000
mem_folders=1000
rtt_ms=20
bin=build/rerizad
while (($#)); do
  case "$1" in
    --rows) rows_arg="$2"; shift 2 ;;
    --tools) tools_arg="$2"; shift 2 ;;
    --mem-tools) mem_tools_arg="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --mem-runs) mem_runs="$2"; shift 2 ;;
    --files) files="$2"; shift 2 ;;
    --folders) folders="$2"; shift 2 ;;
    --mem-files) mem_files="$2"; shift 2 ;;
    --mem-folders) mem_folders="$2"; shift 2 ;;
    --rtt-ms) rtt_ms="$2"; shift 2 ;;
    --bin) bin="$2"; shift 2 ;;
    -h|--help) sed -n '2,43p' "$0"; exit 0 ;;
    *) echo "error: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
IFS=, read -r -a rows <<<"$rows_arg"
# A tool named twice runs once.
uniq_list() { tr , '\n' <<<"$1" | awk 'NF && !seen[$0]++' | paste -sd,; }
IFS=, read -r -a tools <<<"$(uniq_list "$tools_arg")"
IFS=, read -r -a mem_tools <<<"$(uniq_list "${mem_tools_arg:-$tools_arg}")"
for row in "${rows[@]}"; do
  case "$row" in first|same|changed|mem) ;;
    *) echo "error: unknown row $row (first, same, changed, mem)" >&2; exit 2 ;;
  esac
done
for t in "${tools[@]}" "${mem_tools[@]}"; do
  case "$t" in rerizad|aws-cli|rclone) ;;
    *) echo "error: unknown tool $t (rerizad, aws-cli, rclone)" >&2; exit 2 ;;
  esac
done
for n in "$runs" "$mem_runs" "$files" "$folders" "$mem_files" "$mem_folders" "$rtt_ms"; do
  [[ "$n" =~ ^[0-9]+$ ]] && ((n > 0)) || { echo "error: $n is not a positive number" >&2; exit 2; }
done
((folders <= files && mem_folders <= mem_files)) || { echo "error: more folders than files" >&2; exit 2; }
((files >= 100)) || { echo "error: --files is 100 or more (the changed row changes 1 % of them)" >&2; exit 2; }
has_row() { [[ ",$rows_arg," == *",$1,"* ]]; }
uses_rerizad() { [[ " ${tools[*]} " == *" rerizad "* ]] || { has_row mem && [[ " ${mem_tools[*]} " == *" rerizad "* ]]; }; }
bench_binary "$bin"
aws_bin=/usr/bin/aws  # Debian's awscli, not another one earlier on PATH
BENCH_INSTALL_HINT="apt-get install radosgw ceph-mon ceph-osd awscli rclone time" \
  bench_require "$aws_bin" rclone /usr/bin/time
use_test_python
# A run of the mem row with aws-cli takes minutes.
export BENCH_TIMEOUT="${BENCH_TIMEOUT:-1800}"

bench_start_work
# Room for every tool's bucket of the big tree, and for what the gateway has
# not freed yet of a bucket cleared.
export RGW_STORE_BYTES="${RGW_STORE_BYTES:-$((8 << 30))}"
bench_start_server rgw
bench_s3util
rgw_log="$work/rgw/log/client.rgw.log"

# The trees, their manifests and the change set.
cat >"$work/tree.py" <<'PY'
import hashlib, os, random, shutil, sys, time
cmd, *args = sys.argv[1:]
def files(root):
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)
if cmd == "make":          # make DIR FILES FOLDERS: 1 KiB files of random bytes, mtime an hour back
    root, n, nd = args[0], int(args[1]), int(args[2])
    per = n // nd
    wd, wf = max(3, len(str(nd - 1))), max(3, len(str(per)))
    mtime = int(time.time()) - 3600
    for j in range(nd):
        d = os.path.join(root, f"d{j:0{wd}d}")
        os.makedirs(d)
        for i in range(per + (j < n % nd)):
            p = os.path.join(d, f"f{i:0{wf}d}.bin")
            with open(p, "wb") as f:
                f.write(os.urandom(1024))
            os.utime(p, (mtime, mtime))
elif cmd == "changes":     # changes DIR N OLD NEW: N files at random; their bytes and mtime
    root, n, old, new = args[0], int(args[1]), args[2], args[3]  # kept in OLD, new bytes of the same size in NEW
    for rel in sorted(random.Random(1).sample(files(root), n)):
        for top in (old, new):
            os.makedirs(os.path.dirname(os.path.join(top, rel)), exist_ok=True)
        shutil.copy2(os.path.join(root, rel), os.path.join(old, rel))
        with open(os.path.join(new, rel), "wb") as f:
            f.write(os.urandom(os.path.getsize(os.path.join(root, rel))))
elif cmd == "apply":       # apply DIR FROM REF: FROM's files over DIR's, each with the mtime of REF's (touch -r)
    root, src, ref = args
    for rel in files(src):
        shutil.copyfile(os.path.join(src, rel), os.path.join(root, rel))
        st = os.stat(os.path.join(ref, rel))
        os.utime(os.path.join(root, rel), ns=(st.st_atime_ns, st.st_mtime_ns))
elif cmd == "manifest":    # manifest DIR: "path size md5" lines, sorted
    root = args[0]
    for rel in files(root):
        with open(os.path.join(root, rel), "rb") as f:
            data = f.read()
        print(rel, len(data), hashlib.md5(data).hexdigest())
elif cmd == "compare":     # compare WANT [OLD] < manifest of a bucket: "ok: exact",
    def load(lines):       # "ok: MISSED n files" (n keys still hold OLD's bytes) or what is wrong
        return {k: (s, e) for k, s, e in (l.split() for l in lines if l.strip())}
    want = load(open(args[0]))
    old = load(open(args[1])) if len(args) > 1 else {}
    got = load(sys.stdin)
    missing, extra = want.keys() - got.keys(), got.keys() - want.keys()
    differ = [k for k in want.keys() & got.keys() if got[k] != want[k]]
    missed = [k for k in differ if k in old and got[k] == old[k]]
    others = sorted(set(differ) - set(missed))
    if missing or extra or others:
        bad = sorted(missing)[:1] + sorted(extra)[:1] + others[:1]
        print(f"wrong: {len(missing)} missing, {len(extra)} extra, {len(others)} other bytes (e.g. {', '.join(bad)})")
    elif missed:
        print(f"ok: MISSED {len(missed)} files")
    else:
        print("ok: exact")
PY
tree_py() { "$RERIZAD_PYTHON" "$work/tree.py" "$@"; }
tree="$work/tree"
nchanged=$((files / 100))
echo "preparing $files files in $folders folders on $server_version ..." >&2
tree_py make "$tree" "$files" "$folders"
tree_py manifest "$tree" >"$work/manifest-old"
tree_py changes "$tree" "$nchanged" "$work/chg-old" "$work/chg-new"
tree_py apply "$tree" "$work/chg-new" "$work/chg-old"
tree_py manifest "$tree" >"$work/manifest-new"
tree_py apply "$tree" "$work/chg-old" "$work/chg-old"
tree_py manifest "$tree" | cmp -s - "$work/manifest-old" || { echo "error: the tree was not restored" >&2; exit 1; }
[[ "$(diff "$work/manifest-old" "$work/manifest-new" | grep -c '^>')" == "$nchanged" ]] ||
  { echo "error: the change set is not $nchanged files" >&2; exit 1; }
mem_tree="$work/tree-mem"
if has_row mem; then
  echo "preparing $mem_files files in $mem_folders folders ..." >&2
  tree_py make "$mem_tree" "$mem_files" "$mem_folders"
  tree_py manifest "$mem_tree" >"$work/manifest-mem"
fi
"${s3util[@]}" mkbucket $(printf 'up-%s ' "${tools[@]}")
has_row mem && "${s3util[@]}" mkbucket $(printf 'mem-%s ' "${mem_tools[@]}")

bench_homes Ceph "max_concurrent_requests = 16"
export "${aws_files[@]}"
if uses_rerizad && [[ "$("$bin" copy --help 2>&1 || true)" != *--skip-same* ]]; then
  echo "error: $bin has no copy --skip-same (run the peers alone: --tools aws-cli,rclone)" >&2; exit 1
fi
bench_start_proxy --rtt-ms "$rtt_ms"
bench_point_tools "$proxy_endpoint"

# Sets cmd and what: TOOL updating bucket B from DIR.
setup_tool() {
  local t="$1" dir="$2" b="$3"
  case "$t" in
    rerizad) cmd="$(q "$bin" copy -r -j 16 --skip-same "$dir" "vuro://$b")"; what="copy -r -j 16 --skip-same DIR vuro://B" ;;
    aws-cli) cmd="$(q "$aws_bin" --endpoint-url "$endpoint" s3 sync --only-show-errors "$dir" "s3://$b")"
             what="s3 sync, max_concurrent_requests = 16" ;;
    rclone) cmd="$(q rclone copy --checksum --transfers 16 --checkers 16 "$dir" "bench:$b")"
            what="copy --checksum --transfers 16 --checkers 16" ;;
  esac
}

# Makes bucket B hold the tree of DIR (manifest MANIFEST), straight against
# the gateway, unless it does already.
seed() {
  local b="$1" dir="$2" manifest="$3"
  "${s3util[@]}" manifest "$b" | cmp -s - "$manifest" && return 0
  echo "filling $b ..." >&2
  "${s3util[@]}" clear "$b"
  bench_gc
  "${s3util[@]}" fill "$b" "$dir"
  "${s3util[@]}" manifest "$b" | cmp -s - "$manifest" || { echo "error: $b does not hold the tree after a fill" >&2; exit 1; }
}

# Waits until the gateway's log has stopped growing (it is written by a
# thread of its own).
log_settled() {
  local a b
  b="$(stat -c %s "$rgw_log")"
  for _ in $(seq 20); do
    sleep 0.2
    a="$b"; b="$(stat -c %s "$rgw_log")"
    [[ "$a" == "$b" ]] && return 0
  done
}

# The requests the gateway logged since the log was emptied, by kind:
# "LIST n, PUT n, ...", the kinds seen only, then those answered with a
# status of 300 or more: "status 503: n".
requests() {
  log_settled
  grep -a 'beast: ' "$rgw_log" | awk '
    match($0, /"[A-Z]+ [^ ]+ HTTP/) {
      split(substr($0, RSTART + 1, RLENGTH - 6), r, " ")
      path = r[2]; sub(/\?.*/, "", path)
      obj = path ~ /^\/[^\/]+\/./
      if (r[1] == "GET") kind = obj ? "GET" : "LIST"
      else if (r[1] == "PUT" || r[1] == "HEAD" || r[1] == "DELETE") kind = obj ? r[1] : r[1] "-bucket"
      else kind = r[1]
      n[kind]++
      rest = substr($0, RSTART + RLENGTH)
      if (match(rest, /" [0-9][0-9][0-9] /) && (s = substr(rest, RSTART + 2, 3)) >= 300) bad[s]++
    }
    END {
      split("LIST PUT GET HEAD POST DELETE", order, " ")
      for (i = 1; i <= 6; i++) if (order[i] in n) { out = out sep order[i] " " n[order[i]]; sep = ", "; delete n[order[i]] }
      for (k in n) { out = out sep k " " n[k]; sep = ", " }
      for (s in bad) { out = out sep "status " s ": " bad[s]; sep = ", " }
      print (out == "" ? "none" : out)
    }'
}

mkdir -p bench/results
table="bench/results/update-$(date -u +%Y%m%d-%H%M%S).md"
{
  echo "Updating a bucket from a local tree through latency_proxy.py at ${rtt_ms} ms round trip; $server_version, $(date -u '+%Y-%m-%d %H:%M') UTC; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "Machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')).  $("$bin" --version 2>/dev/null | head -1) ($bin; tree at $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src || echo ', src/ changed since')), $("$aws_bin" --version 2>&1 | cut -d' ' -f1), $(rclone version | head -1)"
  echo "Tree: $files files of 1 KiB in $folders folders; changed: $nchanged of them, new bytes, same size and mtime$(has_row mem && echo "; mem: $mem_files files of 1 KiB in $mem_folders folders")."
  echo "$runs run(s) per cell ($mem_runs for mem); medians.  CPU: user+sys seconds of the tool (GNU time) and of the gateway's processes during the run.  Requests: what the gateway logged in the last run.  Bucket: checked after every run straight against the gateway (keys, sizes, MD5 ETags)."
  echo
  echo "| row | tool (what it ran) | wall [s] | tool CPU [s] | peak RSS [MiB] | gateway CPU [s] | requests (last run) | bucket after each run | runs (walls) | load |"
  echo "|---|---|---:|---:|---:|---:|---|---|---|---:|"
} | tee "$table"

bad=0
declare -A cell  # "row tool" -> "wall / CPU / RSS" for the summary
# Runs one cell: ROW label, TOOL, N runs, PREP (shell) before each run, the
# bucket B, and the manifests it must match: WANT, and OLD for bytes a tool
# may have missed.  $cmd and $what are set.
run_cell() {
  local label="$1" t="$2" n="$3" prep="$4" b="$5" want="$6" old="${7:-}"
  local walls=() rss=() tcpu=() scpu=() verdicts=() failed="" load reqs="-" v
  load="$(cut -d' ' -f1 /proc/loadavg)"
  for _ in $(seq "$n"); do
    eval "$prep" >/dev/null
    log_settled; : >"$rgw_log"
    if ! bench_timed_run "$cmd"; then
      failed="failed: $(grep -v '^Command exited' "$work/err" | tail -1 | tr '|' '/' | cut -c1-100)"
      break
    fi
    reqs="$(requests)"
    walls+=("$run_wall"); rss+=("$run_rss"); tcpu+=("$run_cpu"); scpu+=("$run_server_cpu")
    v="$("${s3util[@]}" manifest "$b" | tree_py compare "$want" ${old:+"$old"})"
    [[ "$v" == ok:* ]] || { failed="$v"; break; }
    verdicts+=("${v#ok: }")
  done
  if [[ -n "$failed" ]]; then
    bad=1
    echo "$label/$t: $failed" >&2
    echo "| $label | $t ($what) | ${failed:0:80} | - | - | - | $reqs | - | ${#walls[@]} (${walls[*]}) | $load |" | tee -a "$table"
    cell["$label $t"]="failed"
    return
  fi
  local w c m sc kept
  w="$(printf '%s\n' "${walls[@]}" | median)"
  c="$(printf '%s\n' "${tcpu[@]}" | median %.2f)"
  m="$(printf '%s\n' "${rss[@]}" | median %d | awk '{ printf "%.1f", $1 / 1024 }')"
  sc="$(printf '%s\n' "${scpu[@]}" | median %.2f)"
  kept="$(printf '%s\n' "${verdicts[@]}" | sort -u | paste -sd';' | sed 's/;/; /g')"
  echo "| $label | $t ($what) | $w | $c | $m | $sc | $reqs | $kept | ${#walls[@]} (${walls[*]}) | $load |" | tee -a "$table"
  cell["$label $t"]="$w / $c / $m"
  [[ "$kept" == exact ]] || cell["$label $t"]+=" ($kept)"
}

labels=()
for row in "${rows[@]}"; do
  case "$row" in
    first)
      labels+=(first)
      for t in "${tools[@]}"; do
        setup_tool "$t" "$tree" "up-$t"
        run_cell first "$t" "$runs" "$(q "${s3util[@]}" clear "up-$t") && bench_gc" "up-$t" "$work/manifest-old"
      done ;;
    same)
      labels+=(same)
      for t in "${tools[@]}"; do
        seed "up-$t" "$tree" "$work/manifest-old"
        setup_tool "$t" "$tree" "up-$t"
        run_cell same "$t" "$runs" true "up-$t" "$work/manifest-old"
      done ;;
    changed)
      labels+=(changed)
      for t in "${tools[@]}"; do
        seed "up-$t" "$tree" "$work/manifest-old"
        tree_py apply "$tree" "$work/chg-new" "$work/chg-old"
        setup_tool "$t" "$tree" "up-$t"
        # Each run: the old bytes of the change set back in the bucket.
        run_cell changed "$t" "$runs" "$(q "${s3util[@]}" fill "up-$t" "$work/chg-old")" \
          "up-$t" "$work/manifest-new" "$work/manifest-old"
        tree_py apply "$tree" "$work/chg-old" "$work/chg-old"
      done ;;
    mem)
      labels+=("mem first" "mem same")
      for t in "${mem_tools[@]}"; do
        setup_tool "$t" "$mem_tree" "mem-$t"
        run_cell "mem first" "$t" "$mem_runs" "$(q "${s3util[@]}" clear "mem-$t") && bench_gc" "mem-$t" "$work/manifest-mem"
        [[ "${cell["mem first $t"]}" == failed ]] && seed "mem-$t" "$mem_tree" "$work/manifest-mem"
        run_cell "mem same" "$t" "$mem_runs" true "mem-$t" "$work/manifest-mem"
        # The store is in memory: this bucket goes before the next tool's.
        "${s3util[@]}" clear "mem-$t"
        bench_gc
      done ;;
  esac
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$table"

# One line per row: wall [s] / tool CPU [s] / peak RSS [MiB] per tool.
all_tools=("${tools[@]}")
for t in "${mem_tools[@]}"; do [[ " ${all_tools[*]} " == *" $t "* ]] || all_tools+=("$t"); done
{
  echo
  printf '| row (wall [s] / CPU [s] / RSS [MiB]) |'; printf ' %s |' "${all_tools[@]}"; echo
  printf '|---|'; printf -- '---:|%.0s' "${all_tools[@]}"; echo
  for label in "${labels[@]}"; do
    printf '| %s |' "$label"
    for t in "${all_tools[@]}"; do printf ' %s |' "${cell["$label $t"]:--}"; done
    echo
  done
} | tee -a "$table"
exit "$bad"
