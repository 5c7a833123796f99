#!/usr/bin/env bash
# Delivery through a second FTN mailer that reads the BSY file's holder.
# Jobs that the built qmzbatch queues are sent by one ifcico (the caller) to
# another (the answerer, started as inetd would start it: its standard input
# and output one loopback connection):
#   1. a job for a node and one for a point of it arrive byte for byte, and
#      the caller deletes them ('^') and the FLO files (a point's mail goes
#      when the point's own address is called);
#   2. while qmzbatch holds the node (its archiver is held back by the
#      test), a call sends nothing and leaves the BSY file, the FLO file and
#      the queued job alone; once released, the next call sends both jobs;
#   3. while ifcico holds the node, qmzbatch ends with 2 and touches
#      nothing, and ifcico's BSY file is still there when qmzbatch has gone.
# ifcico takes a BSY file whose holder is not running for stale: this test
# fails if qmzbatch's BSY file does not name it.
# Every wait has a deadline; the processes it starts are ended by their ids.
# Exit codes: 0 passed, 1 failed, 77 skipped (no ifcico on this machine).
set -u

readonly k_skip=77
readonly k_sender=2:240/5 k_node=2:242/1 k_point=2:242/1.5
readonly k_node_ftn=f1.n242.z2 k_point_ftn=p5.f1.n242.z2
readonly k_node_base=00f20001 k_point_base=00f20001.pnt/00000005

qmzbatch=${QMZBATCH_BIN:-}
if [ -z "$qmzbatch" ] || [ ! -x "$qmzbatch" ]; then
  echo "FAIL: QMZBATCH_BIN must name the built qmzbatch binary"
  exit 1
fi
ifdir=/usr/lib/ifmail
if [ ! -x "$ifdir/ifcico" ] || [ ! -x "$ifdir/ifindex" ]; then
  echo "SKIP: ifcico is not installed (scripts/setup-deps installs it when run as root)"
  exit "$k_skip"
fi
for tool in zip unzip cmp python3; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed"; exit 1; }
done
# The system's own interpreter where there is one: a version manager's
# wrapper on PATH may take seconds to start on a busy machine.
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3

# Short scratch paths: qmzbatch refuses outbound paths over 127 characters.
w=$(mktemp -d "${TMPDIR:-/tmp}/qmzifc.XXXXXX") || exit 1
out=$w/s/bt/out                # the caller's outbound, written by qmzbatch
inb=$w/r/in                    # the answerer's inbound
answer_pid="" call_pid="" job_pid=""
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
  : >"$w/go"                   # a held archiver or answerer goes on at once
  stop_pid "$job_pid"
  stop_pid "$call_pid"
  stop_pid "$answer_pid"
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
  for f in "$w/s/log" "$w/r/log" "$w/q/logs/log"; do
    [ -f "$f" ] && { echo "--- $f"; tail -n 40 "$f"; }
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

mkdir -p "$w/q/lib" "$w/q/spool/seq" "$w/q/logs" "$w/keep" "$w/nl" \
  "$out/batch" "$w/s/in" "$inb" "$w/r/out" || exit 1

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

# ifcico finds the systems it calls in a node list, indexed beside it.
cat >"$w/nl/nodelist" <<EOF
Zone,2,Test_Zone,Loopback,Test,000-0-0-0,300,CM,XA
Host,240,Sender_Net,Loopback,Test,000-0-0-0,300,CM,XA
,5,Sender,Loopback,Test,000-0-0-0,300,CM,XA
Host,242,Receiver_Net,Loopback,Test,000-0-0-0,300,CM,XA
,1,Receiver,Loopback,Test,000-0-0-0,300,CM,XA
EOF

write_ifcico_config() {  # side, its outbound, its addresses...
  local side=$1 outbound=$2 a
  shift 2
  {
    echo "logfile $w/$side/log"
    echo "debugfile $w/$side/debug"
    for a in "$@"; do echo "address $a"; done
    echo "inbound $w/$side/in"
    echo "listinbound $w/$side/in"
    echo "protinbound $w/$side/in"
    echo "outbound $outbound"
    echo "nodelist $w/nl/nodelist"
    echo "database $w/$side/db"
    echo "sequencer $w/$side/seq"
    echo "options (time Any0000-2359) NoHold"
    echo "Name $side"
    echo "Location Loopback"
    echo "SysOp Test"
    echo "Phone 000-0-0-0"
    echo "Speed 300"
    echo "Flags XA,CM"
  } >"$w/$side/config"
}
write_ifcico_config s "$out" "$k_sender"
write_ifcico_config r "$w/r/out" "$k_node" "$k_point"
"$ifdir/ifindex" -I "$w/s/config" >"$w/nl/ifindex.out" 2>&1 || fail "ifindex failed"

# The answerer: listens on a free loopback port (written to the file `port`),
# accepts one call within 30 s, waits for the file `hold` to go when it
# exists (30 s at most), then becomes `ifcico -r 0` on the connection.
cat >"$w/answer.py" <<'EOF'
import os, socket, sys, time
w = sys.argv[1]
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.bind(("127.0.0.1", 0))
s.listen(1)
s.settimeout(30)
with open(w + "/port.new", "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename(w + "/port.new", w + "/port")
try:
    conn, _ = s.accept()
except socket.timeout:
    sys.exit(3)
s.close()
open(w + "/accepted", "w").close()
end = time.time() + 30
while os.path.exists(w + "/hold") and time.time() < end:
    time.sleep(0.1)
os.dup2(conn.fileno(), 0)
os.dup2(conn.fileno(), 1)
conn.close()
os.execv(sys.argv[2], sys.argv[2:])
EOF

start_answerer() {
  rm -f "$w/port" "$w/accepted"
  "$python" "$w/answer.py" "$w" "$ifdir/ifcico" -I "$w/r/config" -r 0 >"$w/r/stdout" 2>&1 &
  answer_pid=$!
  wait_until 20 test -e "$w/port" || fail "the answering side did not listen"
}

# Starts the caller on the answerer's port; ifcico's call record (.sts) is
# removed first, so that no earlier call delays this one.
start_call() {  # ftn address
  find "$out" -name '*.sts' -delete
  "$ifdir/ifcico" -I "$w/s/config" -x g -a "127.0.0.1:$(cat "$w/port")" "$1" \
    >>"$w/s/stdout" 2>&1 &
  call_pid=$!
}

# A whole call: the caller's exit code must be `want`; the answerer is gone
# afterwards (ended by its id if it got no call).
call() {  # ftn address, exit code wanted
  local rc
  start_answerer
  start_call "$1"
  finish "$call_pid" 30
  rc=$?
  call_pid=""
  finish "$answer_pid" 15 >/dev/null
  answer_pid=""
  [ "$rc" = "$2" ] || fail "the calling ifcico $1 ended with $rc, not $2"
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

# The two lines that a job puts into a FLO file, archive first.
flo_lines() { printf '^%s/%s.zip\n^%s/%s.qmz\n' "$out" "$1" "$out" "$1"; }

# Sets `job` to the only job listed in a FLO file, checked against its lines,
# and keeps its files to compare with what arrives.
flo_job() {  # flo tag
  job=$(sed -n '1s|^\^.*/\(q[a-z][0-9]\{6\}\)\.zip$|\1|p' "$1")
  if [ -z "$job" ] || ! flo_lines "$job" | cmp -s - "$1"; then
    fail "FLO file $1: $(cat "$1")"
  fi
  [ "$(unzip -Z1 "$out/$job.zip" | sort | tr '\n' ' ')" = "data.bin note.txt " ] ||
    fail "archive of $job does not hold the batch files"
  cp "$out/$job.zip" "$out/$job.qmz" "$w/keep/" || fail "cannot keep $job"
}

# The jobs' files arrived intact.
check_delivered() {  # job...
  local job
  for job in "$@"; do
    cmp -s "$w/keep/$job.zip" "$inb/$job.zip" || fail "$job.zip arrived changed or not at all"
    cmp -s "$w/keep/$job.qmz" "$inb/$job.qmz" || fail "$job.qmz arrived changed or not at all"
  done
}

inbound_count() { find "$inb" -maxdepth 1 -type f | wc -l; }
# The caller's outbound without its call records.
outbound_files() { (cd "$out" && find . -type f ! -name '*.sts' | sort); }

# --- 1. a node and a point -----------------------------------------------------

start=$SECONDS

fill_batch one
queue "$k_node"
flo_job "$out/$k_node_base.flo"
node_job=$job
fill_batch two
queue "$k_point"
flo_job "$out/$k_point_base.flo"
point_job=$job

call "$k_node_ftn" 0
check_delivered "$node_job"
[ "$(inbound_count)" = 2 ] || fail "the node's call sent more: $(ls "$inb")"
[ ! -e "$out/$k_node_base.flo" ] || fail "the node's FLO file stayed"
call "$k_point_ftn" 0
check_delivered "$point_job"
[ "$(inbound_count)" = 4 ] || fail "the point's call sent more: $(ls "$inb")"
[ -z "$(outbound_files)" ] || fail "the caller left files in its outbound: $(outbound_files)"

# --- 2. the caller keeps off a node that qmzbatch holds --------------------------

fill_batch three
queue "$k_node"
flo_job "$out/$k_node_base.flo"
queued=$job

fill_batch four
start_job "$w/q/lib/held.qmz" "$k_node"
wait_until 10 test -e "$w/started" || fail "the held archiver did not start"
[ "$(cat "$out/$k_node_base.bsy" 2>/dev/null)" = "$job_pid" ] ||
  fail "the BSY file does not name the running qmzbatch ($job_pid)"
cp "$out/$k_node_base.flo" "$w/keep/held.flo"

call "$k_node_ftn" 4           # ifcico: "system locked"
[ "$(inbound_count)" = 4 ] || fail "a call sent files while qmzbatch held the node: $(ls "$inb")"
running "$job_pid" || fail "the held qmzbatch ended during the call"
[ "$(cat "$out/$k_node_base.bsy" 2>/dev/null)" = "$job_pid" ] || fail "the BSY file changed during the call"
cmp -s "$w/keep/held.flo" "$out/$k_node_base.flo" || fail "the node's FLO file changed during the call"
cmp -s "$w/keep/$queued.zip" "$out/$queued.zip" || fail "the queued archive changed during the call"
cmp -s "$w/keep/$queued.qmz" "$out/$queued.qmz" || fail "the queued control file changed during the call"
for f in data.bin note.txt; do
  # The job has moved what it packs into its stage inside the batch directory.
  cmp -s "$w/keep/four/$f" "$out/batch/.qmz.$k_node_base/$f" || fail "batch file $f changed during the call"
done

: >"$w/go"
finish "$job_pid" 20
rc=$?
job_pid=""
[ "$rc" = 0 ] || fail "the held qmzbatch ended with $rc"
[ ! -e "$out/$k_node_base.bsy" ] || fail "qmzbatch left the node's BSY file"
held=$(sed -n '3s|^\^.*/\(q[a-z][0-9]\{6\}\)\.zip$|\1|p' "$out/$k_node_base.flo")
if [ -z "$held" ] || ! { flo_lines "$queued"; flo_lines "$held"; } | cmp -s - "$out/$k_node_base.flo"; then
  fail "node's FLO file after the held job: $(cat "$out/$k_node_base.flo")"
fi
cp "$out/$held.zip" "$out/$held.qmz" "$w/keep/" || fail "cannot keep $held"

call "$k_node_ftn" 0
check_delivered "$queued" "$held"
[ "$(inbound_count)" = 8 ] || fail "inbound after the release: $(ls "$inb")"
[ -z "$(outbound_files)" ] || fail "the caller left files in its outbound: $(outbound_files)"

# --- 3. qmzbatch keeps off a node that ifcico holds ----------------------------

fill_batch five
: >"$w/hold"                   # the answerer keeps the call waiting
start_answerer
start_call "$k_node_ftn"
wait_until 10 test -e "$w/accepted" || fail "the call did not connect"
[ -s "$out/$k_node_base.bsy" ] || fail "ifcico holds the node without a BSY file naming it"
cp "$out/$k_node_base.bsy" "$w/keep/ifcico.bsy"
cp "$w/q/spool/seq/seq.qm" "$w/keep/seq.qm"
start_job "$w/q/lib/config.qmz" "$k_node"
finish "$job_pid" 20
rc=$?
job_pid=""
[ "$rc" = 2 ] || fail "qmzbatch ended with $rc while ifcico held the node"
cmp -s "$w/keep/ifcico.bsy" "$out/$k_node_base.bsy" || fail "qmzbatch touched ifcico's BSY file"
cmp -s "$w/keep/seq.qm" "$w/q/spool/seq/seq.qm" || fail "qmzbatch drew a job number"
[ -z "$(outbound_files | grep -v -e '^./batch/' -e "^./$k_node_base.bsy\$")" ] ||
  fail "qmzbatch queued beside ifcico: $(outbound_files)"
for f in data.bin note.txt; do
  cmp -s "$w/keep/five/$f" "$out/batch/$f" || fail "batch file $f changed"
done
rm -f "$w/hold"
finish "$call_pid" 30
rc=$?
call_pid=""
finish "$answer_pid" 15 >/dev/null
answer_pid=""
[ "$rc" = 0 ] || fail "the holding ifcico ended with $rc"
[ ! -e "$out/$k_node_base.bsy" ] || fail "ifcico's BSY file stayed after its call"

passed=1
echo "PASS: delivered 4 jobs through ifcico, kept off each other's held node, in $((SECONDS - start)) s"
