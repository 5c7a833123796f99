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

# shellcheck source=tests/delivery/delivery.sh
. "$(dirname "${BASH_SOURCE[0]}")/delivery.sh"

binkd=$(command -v binkd || true)
[ -z "$binkd" ] && [ -x /usr/sbin/binkd ] && binkd=/usr/sbin/binkd
if [ -z "$binkd" ]; then
  echo "SKIP: binkd is not installed (scripts/setup-deps installs it when run as root)"
  exit "$k_skip"
fi
need_tools zip unzip cmp

make_scratch qmzdel
mkdir -p "$w/r/tmp" "$w/r/bt/out" || exit 1
receiver_pid="" poll_pid="" job_pid=""
passed=0
fail_tail=60
fail_logs=("$w/s/binkd.log" "$w/r/binkd.log" "$w/q/logs/log")

cleanup() { end_test "$job_pid" "$poll_pid" "$receiver_pid"; }
trap cleanup EXIT
trap 'exit 1' HUP INT QUIT TERM

# --- configuration -----------------------------------------------------------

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
check_held_untouched poll "$queued" five

finish_held_job
[ -z "$(ls -A "$out/batch")" ] || fail "the held job left files in the batch directory"
flo_held_job "$queued"
check_job "$held" "$k_node.0" five

poll "$k_node"
check_count 10
check_delivered "$queued" "$held"
[ -z "$(outbound_files)" ] || fail "the sender left files in its outbound: $(outbound_files)"

passed=1
echo "PASS: delivered 5 jobs through binkd in $((SECONDS - start)) s"
