#!/usr/bin/env bash
# A throw-away Ceph RADOS Gateway (S3) on loopback: one monitor, one OSD with
# an in-memory object store, and radosgw, all living in one folder.
#
#   scripts/rgw.sh start DIR   start the three daemons in DIR (created; must
#                              not exist or be empty), make one S3 user, and
#                              print the lines of DIR/env:
#                                RGW_ENDPOINT=http://127.0.0.1:PORT
#                                RGW_ACCESS_KEY=...
#                                RGW_SECRET=...
#   scripts/rgw.sh user DIR UID ACCESS_KEY SECRET
#                              add another S3 user to the gateway of DIR
#   scripts/rgw.sh stop DIR    kill the daemons started in DIR and remove DIR
#
# Ports are picked free at start, nothing outside DIR is written, and every
# instance has its own fsid, so several can run side by side.  The store is
# in memory: stop kills with SIGKILL (the daemons take 5-10 s over SIGTERM).
# RGW_ACCESS_KEY and RGW_SECRET in the environment choose the user's keys;
# otherwise fixed test keys are used.  RGW_WATCH_PID names a process whose
# end stops the gateway too.  RGW_STORE_BYTES sizes the in-memory store
# (default 4 GiB).
set -euo pipefail

usage() { sed -n '2,22p' "$0" >&2; exit 2; }

(($# >= 2)) || usage
cmd="$1"
dir="$2"
starting=0

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

kill_recorded() {
  local f pid
  for f in "$dir"/pids/*; do
    [[ -f "$f" ]] || continue
    pid="$(cat "$f")"
    [[ "$pid" =~ ^[0-9]+$ ]] && kill -KILL "$pid" 2>/dev/null || true
  done
  for f in "$dir"/pids/*; do
    [[ -f "$f" ]] || continue
    pid="$(cat "$f")"
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    rm -f "$f"
  done
}

fail() {
  echo "rgw.sh: $*" >&2
  for log in "$dir"/log/*.log; do
    [[ -f "$log" ]] || continue
    echo "---- tail of $log" >&2
    tail -n 20 "$log" >&2
  done
  # A failed start leaves nothing running; a failed later step leaves the
  # gateway alone.
  ((starting)) && kill_recorded
  exit 1
}

# Waits until something accepts on 127.0.0.1:$1, or the process $2 dies.
wait_port() {
  local port="$1" pid="$2" name="$3" i
  for i in $(seq 300); do
    kill -0 "$pid" 2>/dev/null || fail "$name exited during start-up"
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  fail "$name does not listen on 127.0.0.1:$port after 30 s"
}

# Runs a daemon in the foreground of its own session, its PID recorded.
spawn() {
  local name="$1"; shift
  setsid "$@" </dev/null >>"$dir/log/$name.out" 2>&1 &
  echo $! >"$dir/pids/$name"
}

ceph_cli() { timeout 60 ceph --conf "$dir/ceph.conf" "$@"; }
rgw_admin() { timeout 60 radosgw-admin --conf "$dir/ceph.conf" --name client.rgw "$@"; }

add_user() {
  rgw_admin user create --uid="$1" --display-name="$1" \
    --access-key="$2" --secret-key="$3" >>"$dir/log/setup.log" 2>&1 ||
    fail "radosgw-admin user create $1 failed"
}

start() {
  for tool in ceph-mon ceph-osd radosgw radosgw-admin monmaptool ceph; do
    command -v "$tool" >/dev/null ||
      { echo "rgw.sh: $tool not found (packages radosgw ceph-mon ceph-osd)" >&2; exit 1; }
  done
  if [[ -e "$dir" ]] && [[ -n "$(ls -A "$dir")" ]]; then
    echo "rgw.sh: $dir exists and is not empty" >&2; exit 1
  fi
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  starting=1
  mkdir -p "$dir"/{run,log,pids,mon,osd,rgw,tmp}

  local fsid osd_uuid mon_port rgw_port
  fsid="$(python3 -c 'import uuid; print(uuid.uuid4())')"
  osd_uuid="$(python3 -c 'import uuid; print(uuid.uuid4())')"
  mon_port="$(free_port)"
  rgw_port="$(free_port)"
  while [[ "$rgw_port" == "$mon_port" ]]; do rgw_port="$(free_port)"; done

  cat >"$dir/ceph.conf" <<EOF
[global]
fsid = $fsid
mon host = v2:127.0.0.1:$mon_port
mon initial members = a
auth cluster required = none
auth service required = none
auth client required = none
ms mon client mode = crc secure
keyring = $dir/keyring
run dir = $dir/run
admin socket = $dir/run/\$name.asok
pid file = $dir/run/\$name.pid
log file = $dir/log/\$name.log
log to stderr = false
err to stderr = false
log to syslog = false
crash dir = $dir/tmp
tmp dir = $dir/tmp
mon data = $dir/mon/\$name
osd data = $dir/osd/\$name
osd objectstore = memstore
memstore device bytes = ${RGW_STORE_BYTES:-4294967296}
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd crush chooseleaf type = 0
mon allow pool size one = true
mon allow pool delete = true
mon warn on pool no redundancy = false
mon pg warn min per osd = 0
mon data avail warn = 1
mon data avail crit = 0
paxos propose interval = 0.05
osd check max object name len on startup = false

[client.rgw]
rgw frontends = beast endpoint=127.0.0.1:$rgw_port tcp_nodelay=1
rgw data = $dir/rgw
rgw relaxed region enforcement = true
rgw dns name = 127.0.0.1
EOF
  : >"$dir/keyring"

  monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$mon_port]" \
    "$dir/monmap" >>"$dir/log/setup.log" 2>&1 || fail "monmaptool failed"
  ceph-mon --conf "$dir/ceph.conf" --mkfs -i a --monmap "$dir/monmap" \
    >>"$dir/log/setup.log" 2>&1 || fail "ceph-mon --mkfs failed"
  spawn mon ceph-mon --conf "$dir/ceph.conf" -f -i a
  wait_port "$mon_port" "$(cat "$dir/pids/mon")" ceph-mon

  local osd_id
  osd_id="$(ceph_cli osd new "$osd_uuid" 2>>"$dir/log/setup.log")" || fail "ceph osd new failed"
  mkdir -p "$dir/osd/osd.$osd_id"
  ceph-osd --conf "$dir/ceph.conf" -i "$osd_id" --mkfs --osd-uuid "$osd_uuid" \
    >>"$dir/log/setup.log" 2>&1 || fail "ceph-osd --mkfs failed"
  spawn osd ceph-osd --conf "$dir/ceph.conf" -f -i "$osd_id"

  # The zone is set up before the gateway starts, which reads it only then.
  local access="${RGW_ACCESS_KEY:-AKIARGWTESTKEY000001}"
  local secret="${RGW_SECRET:-rgw/test/secret/key/00000000000000000000}"
  add_user rerizad-e2e "$access" "$secret"
  # The default zonegroup answers to the region our tests sign for, so a
  # CreateBucket with that LocationConstraint is at home.
  rgw_admin zonegroup modify --rgw-zonegroup=default --api-name=cn-east-1 \
    >>"$dir/log/setup.log" 2>&1 || fail "radosgw-admin zonegroup modify failed"
  # The low-frequency storage class that buckets may be created with.
  rgw_admin zonegroup placement add --rgw-zonegroup=default \
    --placement-id=default-placement --storage-class=line \
    >>"$dir/log/setup.log" 2>&1 || fail "radosgw-admin zonegroup placement add failed"
  rgw_admin zone placement add --rgw-zone=default --placement-id=default-placement \
    --storage-class=line --data-pool=default.rgw.buckets.data \
    >>"$dir/log/setup.log" 2>&1 || fail "radosgw-admin zone placement add failed"

  spawn rgw radosgw --conf "$dir/ceph.conf" --name client.rgw -f
  wait_port "$rgw_port" "$(cat "$dir/pids/rgw")" radosgw

  # With RGW_WATCH_PID set, the daemons go when that process goes, so a
  # test run that is killed leaves nothing behind.
  if [[ "${RGW_WATCH_PID:-}" =~ ^[0-9]+$ ]]; then
    setsid bash -c 'while kill -0 "$1" 2>/dev/null && [[ -d "$2" ]]; do sleep 1; done
                    [[ -d "$2" ]] && exec bash "$0" stop "$2"' \
      "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")" \
      "$RGW_WATCH_PID" "$dir" </dev/null >/dev/null 2>&1 &
  fi

  {
    echo "RGW_ENDPOINT=http://127.0.0.1:$rgw_port"
    echo "RGW_ACCESS_KEY=$access"
    echo "RGW_SECRET=$secret"
  } >"$dir/env"
  cat "$dir/env"
}

user() {
  [[ -f "$dir/ceph.conf" ]] || { echo "rgw.sh: $dir is not an rgw.sh folder" >&2; exit 1; }
  (($# == 3)) || usage
  add_user "$@"
}

stop() {
  [[ -d "$dir" ]] || return 0
  [[ -f "$dir/ceph.conf" ]] || { echo "rgw.sh: $dir is not an rgw.sh folder" >&2; exit 1; }
  kill_recorded
  rm -rf "$dir"
}

case "$cmd" in
  start) (($# == 2)) || usage; start ;;
  user) user "${@:3}" ;;
  stop) (($# == 2)) || usage; stop ;;
  *) usage ;;
esac
