#!/usr/bin/env bash
# Delivery through a real FTN mailer. Jobs that the built qmzbatch queues in
# a Binkley-style outbound are sent by one binkd (the sender, which polls) to
# another (the receiver, a server on a free loopback port):
#   1. a job for a node and one for a point of it arrive byte for byte, in
#      the order of their FLO lines, and the sender deletes them ('^') and
#      the FLO files;
#   2. while qmzbatch holds the node's BSY file (its archiver is held back
#      by the test), a poll sends the point's job but nothing of the node,
#      and leaves the half-made job and the queued one alone; once released,
#      the next poll sends both of the node's jobs in FLO order.
# Every wait has a deadline; the processes it starts are ended by their ids.
# Exit codes: 0 passed, 1 failed, 77 skipped (no binkd on this machine).
set -u

readonly k_skip=77
readonly k_sender=2:240/5 k_node=2:242/1 k_point=2:242/1.5
readonly k_node_base=00f20001 k_point_base=00f20001.pnt/00000005

qmzbatch=${QMZBATCH_BIN:-}
if [ -z "$qmzbatch" ] || [ ! -x "$qmzbatch" ]; then
  echo "FAIL: QMZBATCH_BIN must name the built qmzbatch binary"
  exit 1
fi
binkd=$(command -v binkd || true)
[ -z "$binkd" ] && [ -x /usr/sbin/binkd ] && binkd=/usr/sbin/binkd
if [ -z "$binkd" ]; then
  echo "SKIP: binkd is not installed (scripts/setup-deps installs it when run as root)"
  exit "$k_skip"
fi
for tool in zip unzip cmp; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed"; exit 1; }
done

# Short scratch paths: qmzbatch refuses outbound paths over 127 characters.
w=$(mktemp -d "${TMPDIR:-/tmp}/qmzdel.XXXXXX") || exit 1
out=$w/s/bt/out                # the sender's zone outbound, written by qmzbatch
inb=$w/r/in                    # the receiver's inbound
receiver_pid="" poll_pid="" job_pid=""
passed=0

stop_pid() {  # pid: TERM, then KILL if it has not gone within 2 s
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 20; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}

cleanup() {
  : >"$w/go"                   # a held archiver ends on its own at once
  stop_pid "$job_pid"
  stop_pid "$poll_pid"
  stop_pid "$receiver_pid"
  if [ "$passed" = 1 ]; then
    rm -rf "$w"
  else
    echo "scratch directory kept: $w"
  fi
}
trap cleanup EXIT
trap 'exit 1' HUP INT QUIT TERM

fail() {
  echo "FAIL: $*"
  local f
  for f in "$w/s/binkd.log" "$w/r/binkd.log" "$w/q/logs/log"; do
    [ -f "$f" ] && { echo "--- $f"; tail -n 60 "$f"; }
  done
  echo "--- files"
  (cd "$w" && find . -path ./keep -prune -o -type f -print | sort)
  exit 1
}

# Waits until the command succeeds; false once `seconds` have passed.
wait_until() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
}

running() { kill -0 "$1" 2>/dev/null; }
not_running() { ! kill -0 "$1" 2>/dev/null; }

# Waits for a child started in the background: its exit code, or 124 when it
# overran `seconds` (it is then killed by its id).
finish() {  # pid seconds
  local pid=$1 seconds=$2
  if ! wait_until "$seconds" not_running "$pid"; then
    stop_pid "$pid"
    return 124
  fi
  wait "$pid"
}

# --- configuration -----------------------------------------------------------

mkdir -p "$w/q/lib" "$w/q/spool/seq" "$w/q/logs" "$w/keep" \
  "$out/batch" "$w/s/in" "$inb" "$w/r/tmp" "$w/r/bt/out" || exit 1

write_qmz_config() {  # file, archiver template
  cat >"$1" <<EOF
libdir $w/q/lib
spooldir $w/q/spool
logdir $w/q/logs
Outbound $w/s/bt
address $k_sender
zone 2 fidonet.org fidonet out
QMZBatchArc $2
QMZBatchArcV $2
QMZBatchArcExt .zip
QMZBatchArcCmd unpack
QMZDataFlav Normal
EOF
}
write_qmz_config "$w/q/lib/config.qmz" "zip -q -j %s %s/*"

# The held archiver: says it has started, waits for the test's go-ahead
# (a minute at most), then packs like the ordinary one.
cat >"$w/q/held-zip" <<EOF
#!/bin/sh
: >"$w/started"
i=0
while [ ! -e "$w/go" ]; do
  i=\$((i + 1))
  [ \$i -gt 600 ] && exit 1
  sleep 0.1
done
exec zip -q -j "\$1" "\$2"/*
EOF
chmod 755 "$w/q/held-zip"
write_qmz_config "$w/q/lib/held.qmz" "$w/q/held-zip %s %s"

# The receiver answers for the node and for its point; short timeouts keep a
# broken session from outliving the test's deadlines.
write_receiver_config() {  # port
  cat >"$w/r/binkd.cfg" <<EOF
domain fidonet $w/r/bt/out 2
address $k_node@fidonet $k_point@fidonet
sysname receiver
sysop test
location loopback
nodeinfo TCP,BINKP
log $w/r/binkd.log
loglevel 4
conlog 0
listen 127.0.0.1:$1
timeout 10s
inbound $inb
inbound-nonsecure $inb
temp-inbound $w/r/tmp
EOF
}

# The sender only calls out (binkd -p), one connection at a time, so a poll
# is one session that has ended when the process has.
write_sender_config() {  # port of the receiver
  cat >"$w/s/binkd.cfg" <<EOF
domain fidonet $out 2
address $k_sender@fidonet
sysname sender
sysop test
location loopback
nodeinfo TCP,BINKP
log $w/s/binkd.log
loglevel 4
conlog 0
maxclients 1
call-delay 1s
rescan-delay 1s
connect-timeout 5s
timeout 10s
inbound $w/s/in
inbound-nonsecure $w/s/in
node $k_node@fidonet 127.0.0.1:$1 -
node $k_point@fidonet 127.0.0.1:$1 -
EOF
}

# Starts the receiver on a free port: binkd ends at once when the port is
# taken, and then another random port is tried.
listening() { grep -q "listen on 127.0.0.1:$1" "$w/r/binkd.log"; }
settled() { listening "$1" || not_running "$receiver_pid"; }
start_receiver() {
  local attempt port
  for ((attempt = 0; attempt < 5; attempt++)); do
    port=$((20000 + RANDOM % 40000))
    write_receiver_config "$port"
    : >"$w/r/binkd.log"
    "$binkd" -s "$w/r/binkd.cfg" >"$w/r/stdout" 2>&1 &
    receiver_pid=$!
    wait_until 5 settled "$port"
    if listening "$port"; then
      write_sender_config "$port"
      return 0
    fi
    stop_pid "$receiver_pid"
    receiver_pid=""
    grep -q 'bind()' "$w/r/binkd.log" || break
  done
  fail "the receiving binkd did not start listening"
}

# --- steps -------------------------------------------------------------------

# Fills the batch directory with a text file and incompressible data, both
# kept under keep/<tag>/ to compare with what arrives.
fill_batch() {  # tag
  mkdir -p "$w/keep/$1"
  printf 'job %s\nsecond line\n' "$1" >"$w/keep/$1/note.txt"
  head -c 70000 /dev/urandom >"$w/keep/$1/data.bin"
  cp "$w/keep/$1/note.txt" "$w/keep/$1/data.bin" "$out/batch/" || fail "cannot fill the batch directory"
}

start_job() {  # config node
  env -u LOGFILE -u TALVERN -u POSIXLY_CORRECT \
    "$qmzbatch" -c "$1" "$2" >>"$w/q/stdout" 2>>"$w/q/stderr" &
  job_pid=$!
}

queue() {  # node
  local rc
  start_job "$w/q/lib/config.qmz" "$1"
  finish "$job_pid" 20
  rc=$?
  job_pid=""
  [ "$rc" = 0 ] || fail "qmzbatch $1 ended with $rc"
  [ -z "$(ls -A "$out/batch")" ] || fail "qmzbatch $1 left files in the batch directory"
}

poll() {  # node...
  local args=() a rc
  for a in "$@"; do args+=(-P "$a"); done
  "$binkd" -p "${args[@]}" "$w/s/binkd.cfg" >>"$w/s/stdout" 2>&1 &
  poll_pid=$!
  finish "$poll_pid" 20
  rc=$?
  poll_pid=""
  [ "$rc" = 0 ] || fail "the polling binkd ended with $rc"
}

user=$(id -un 2>/dev/null) || user=root

# The two lines that a job puts into a FLO file, archive first.
flo_lines() { printf '^%s/%s.zip\n^%s/%s.qmz\n' "$out" "$1" "$out" "$1"; }

# Checks the job's files in the outbound: the control file's lines, and an
# archive holding exactly the batch files of `tag`; both are kept.
check_job() {  # job node tag
  local job=$1 node=$2 tag=$3 f
  printf '# qmz 4.7\nU %s %s.0 %s\nZ\nJ %s\nF %s.zip\nC unpack %s.zip\n# EOF\n' \
    "$user" "$k_sender" "$node" "$job" "$job" "$job" >"$w/keep/$job.want"
  cmp -s "$w/keep/$job.want" "$out/$job.qmz" || fail "control file of $job: $(cat "$out/$job.qmz")"
  [ "$(unzip -Z1 "$out/$job.zip" | sort | tr '\n' ' ')" = "data.bin note.txt " ] ||
    fail "archive of $job does not hold the batch files"
  for f in data.bin note.txt; do
    unzip -p "$out/$job.zip" "$f" | cmp -s - "$w/keep/$tag/$f" || fail "$f in $job differs"
  done
  cp "$out/$job.zip" "$out/$job.qmz" "$w/keep/" || fail "cannot keep $job"
}

# Sets `job` to the only job listed in a FLO file, checked against its lines.
flo_job() {  # flo
  job=$(sed -n '1s|^\^.*/\(q[a-z][0-9]\{6\}\)\.zip$|\1|p' "$1")
  if [ -z "$job" ] || ! flo_lines "$job" | cmp -s - "$1"; then
    fail "FLO file $1: $(cat "$1")"
  fi
}

# Files arrived at the receiver, in arrival order.
received() { sed -n 's/.*\] rcvd: \([^ ]*\) .*/\1/p' "$w/r/binkd.log"; }
received_count() { [ "$(received | wc -l)" -ge "$1" ]; }

# Waits until `count` files have arrived in all (by the receiver's log), no
# more, and all of them are in its inbound.
check_count() {  # count
  wait_until 10 received_count "$1" || fail "only $(received | wc -l) of $1 files arrived"
  [ "$(received | wc -l)" = "$1" ] || fail "more arrived than was queued: $(received | tr '\n' ' ')"
  [ "$(find "$inb" -type f | wc -l)" = "$1" ] || fail "inbound: $(ls "$inb")"
}

# Checks that the jobs' files arrived intact, and in the order in which a
# FLO file lists them (what else arrived may come between).
check_delivered() {  # job...
  local job want="" got pats=()
  for job in "$@"; do
    cmp -s "$w/keep/$job.zip" "$inb/$job.zip" || fail "$job.zip arrived changed or not at all"
    cmp -s "$w/keep/$job.qmz" "$inb/$job.qmz" || fail "$job.qmz arrived changed or not at all"
    want+="$job.zip $job.qmz "
    pats+=(-e "$job.")
  done
  got=$(received | grep -F "${pats[@]}" | tr '\n' ' ')
  [ "$got" = "$want" ] || fail "arrival order: $got; wanted: $want"
}

outbound_files() { (cd "$out" && find . -type f | sort); }

# --- 1. a node and a point -----------------------------------------------------

start=$SECONDS
start_receiver

fill_batch one
queue "$k_node"
# A power cut during an earlier append left the point's FLO file ending in
# the start of a path (its directory): the job marks that line done, and
# binkd passes over it.
mkdir -p "$out/${k_point_base%/*}"
printf '^%s' "$out/${k_point_base%/*}" >"$out/$k_point_base.flo"
fill_batch two
queue "$k_point"
flo_job "$out/$k_node_base.flo"
node_job=$job
[ "$(sed -n 1p "$out/$k_point_base.flo")" = "~$out/${k_point_base%/*}" ] ||
  fail "torn FLO line not marked done: $(cat "$out/$k_point_base.flo")"
sed 1d "$out/$k_point_base.flo" >"$w/point.flo"
flo_job "$w/point.flo"
point_job=$job
check_job "$node_job" "$k_node.0" one
check_job "$point_job" "$k_point" two
[ ! -e "$out/$k_node_base.bsy" ] || fail "qmzbatch left the node's BSY file"

poll "$k_node"
check_count 4
check_delivered "$node_job"
check_delivered "$point_job"
[ -z "$(outbound_files)" ] || fail "the sender left files in its outbound: $(outbound_files)"

# --- 2. the sender keeps off a node that qmzbatch holds -------------------------

fill_batch three
queue "$k_node"
flo_job "$out/$k_node_base.flo"
queued=$job
check_job "$queued" "$k_node.0" three
fill_batch four
queue "$k_point"
flo_job "$out/$k_point_base.flo"
point_job=$job
check_job "$point_job" "$k_point" four

fill_batch five
start_job "$w/q/lib/held.qmz" "$k_node"
wait_until 10 test -e "$w/started" || fail "the held archiver did not start"
[ -e "$out/$k_node_base.bsy" ] || fail "qmzbatch runs without the node's BSY file"
cp "$out/$k_node_base.flo" "$w/keep/held.flo"

poll "$k_node" "$k_point"
check_count 6
check_delivered "$point_job"
running "$job_pid" || fail "the held qmzbatch ended during the poll"
[ -e "$out/$k_node_base.bsy" ] || fail "the node's BSY file went during the poll"
cmp -s "$w/keep/held.flo" "$out/$k_node_base.flo" || fail "the node's FLO file changed during the poll"
cmp -s "$w/keep/$queued.zip" "$out/$queued.zip" || fail "the queued archive changed during the poll"
cmp -s "$w/keep/$queued.qmz" "$out/$queued.qmz" || fail "the queued control file changed during the poll"
for f in data.bin note.txt; do
  # The job has moved what it packs into its stage inside the batch directory.
  cmp -s "$w/keep/five/$f" "$out/batch/.qmz.$k_node_base/$f" || fail "batch file $f changed during the poll"
done

: >"$w/go"
finish "$job_pid" 20
rc=$?
job_pid=""
[ "$rc" = 0 ] || fail "the held qmzbatch ended with $rc"
[ ! -e "$out/$k_node_base.bsy" ] || fail "qmzbatch left the node's BSY file"
[ -z "$(ls -A "$out/batch")" ] || fail "the held job left files in the batch directory"
held=$(sed -n '3s|^\^.*/\(q[a-z][0-9]\{6\}\)\.zip$|\1|p' "$out/$k_node_base.flo")
if [ -z "$held" ] || ! { flo_lines "$queued"; flo_lines "$held"; } | cmp -s - "$out/$k_node_base.flo"; then
  fail "node's FLO file after the held job: $(cat "$out/$k_node_base.flo")"
fi
check_job "$held" "$k_node.0" five

poll "$k_node"
check_count 10
check_delivered "$queued" "$held"
[ -z "$(outbound_files)" ] || fail "the sender left files in its outbound: $(outbound_files)"

passed=1
echo "PASS: delivered 5 jobs through binkd in $((SECONDS - start)) s"
