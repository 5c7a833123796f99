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

# shellcheck source=tests/delivery/delivery.sh
. "$(dirname "${BASH_SOURCE[0]}")/delivery.sh"

readonly k_node_ftn=f1.n242.z2 k_point_ftn=p5.f1.n242.z2

ifdir=/usr/lib/ifmail
if [ ! -x "$ifdir/ifcico" ] || [ ! -x "$ifdir/ifindex" ]; then
  echo "SKIP: ifcico is not installed (scripts/setup-deps installs it when run as root)"
  exit "$k_skip"
fi
need_tools zip unzip cmp python3
# The system's own interpreter where there is one: a version manager's
# wrapper on PATH may take seconds to start on a busy machine.
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3

make_scratch qmzifc
mkdir -p "$w/nl" "$w/r/out" || exit 1
answer_pid="" call_pid="" job_pid=""
passed=0
fail_logs=("$w/s/log" "$w/r/log" "$w/q/logs/log")

cleanup() { end_test "$job_pid" "$call_pid" "$answer_pid"; }
trap cleanup EXIT
trap 'exit 1' HUP INT QUIT TERM

# --- configuration -----------------------------------------------------------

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

# Sets `job` to the only job listed in a FLO file, checked against its lines,
# and keeps its files to compare with what arrives.
flo_kept_job() {  # flo
  flo_job "$1"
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
flo_kept_job "$out/$k_node_base.flo"
node_job=$job
fill_batch two
queue "$k_point"
flo_kept_job "$out/$k_point_base.flo"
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
flo_kept_job "$out/$k_node_base.flo"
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
check_held_untouched call "$queued" four

finish_held_job
flo_held_job "$queued"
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
! outbound_files | grep -q -v -e '^./batch/' -e "^./$k_node_base.bsy\$" ||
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
