# shellcheck shell=bash
# What the delivery tests share: the nodes, the built qmzbatch, a scratch
# tree with its qmzbatch configurations (one with an archiver the test holds
# back), and the steps that queue jobs and read FLO files. Sourced, not run:
#   . "$(dirname "${BASH_SOURCE[0]}")/delivery.sh"
# shellcheck source=scripts/lib/harness.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/harness.sh"

# shellcheck disable=SC2034  # the tests that source this use them
readonly k_skip=77
# shellcheck disable=SC2034
readonly k_sender=2:240/5 k_node=2:242/1 k_point=2:242/1.5
# shellcheck disable=SC2034
readonly k_node_base=00f20001 k_point_base=00f20001.pnt/00000005

qmzbatch=${QMZBATCH_BIN:-}
if [ -z "$qmzbatch" ] || [ ! -x "$qmzbatch" ]; then
  echo "FAIL: QMZBATCH_BIN must name the built qmzbatch binary"
  exit 1
fi

need_tools() {  # command...
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed"; exit 1; }
  done
}

# The scratch tree, with short paths: qmzbatch refuses outbound paths over
# 127 characters. Sets w (the tree), out (the sender's zone outbound, written
# by qmzbatch) and inb (the receiver's inbound); `fail` lists its files.
make_scratch() {  # mktemp prefix
  w=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX") || exit 1
  out=$w/s/bt/out
  inb=$w/r/in
  mkdir -p "$w/q/lib" "$w/q/spool/seq" "$w/q/logs" "$w/keep" "$out/batch" "$w/s/in" "$inb" ||
    exit 1
  write_qmz_config "$w/q/lib/config.qmz" "zip -q -j %s %s/*"
  write_held_archiver
  write_qmz_config "$w/q/lib/held.qmz" "$w/q/held-zip %s %s"
}

# Ends what the test started, by their ids, after letting a held archiver
# (or answerer) go on; removes the scratch tree once the test has passed
# (`passed` 1), keeps it otherwise.
end_test() {  # pid...
  local pid
  : >"$w/go"
  for pid in "$@"; do stop_pid "$pid"; done
  if [ "${passed:-0}" = 1 ]; then
    rm -rf "$w"
  else
    echo "scratch directory kept: $w"
  fi
}

fail_more() {
  echo "--- files"
  (cd "$w" && find . -path ./keep -prune -o -type f -print | sort)
}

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

# The held archiver: says it has started, waits for the test's go-ahead
# (a minute at most), then packs like the ordinary one.
write_held_archiver() {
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
}

# Fills the batch directory with a text file and incompressible data, both
# kept under keep/<tag>/ to compare with what arrives.
fill_batch() {  # tag
  mkdir -p "$w/keep/$1"
  printf 'job %s\nsecond line\n' "$1" >"$w/keep/$1/note.txt"
  head -c 70000 /dev/urandom >"$w/keep/$1/data.bin"
  cp "$w/keep/$1/note.txt" "$w/keep/$1/data.bin" "$out/batch/" || fail "cannot fill the batch directory"
}

# Starts qmzbatch in the background; its pid is `job_pid`.
start_job() {  # config node
  env -u LOGFILE -u TALVERN -u POSIXLY_CORRECT \
    "$qmzbatch" -c "$1" "$2" >>"$w/q/stdout" 2>>"$w/q/stderr" &
  job_pid=$!
}

# Queues the batch for the node; it must succeed and empty the batch.
queue() {  # node
  local rc
  start_job "$w/q/lib/config.qmz" "$1"
  finish "$job_pid" 20
  rc=$?
  job_pid=""
  [ "$rc" = 0 ] || fail "qmzbatch $1 ended with $rc"
  [ -z "$(ls -A "$out/batch")" ] || fail "qmzbatch $1 left files in the batch directory"
}

# Waits for the job that the held archiver keeps back, once released: it must
# succeed, free the node and leave nothing in the batch directory.
finish_held_job() {
  local rc
  : >"$w/go"
  finish "$job_pid" 20
  rc=$?
  job_pid=""
  [ "$rc" = 0 ] || fail "the held qmzbatch ended with $rc"
  [ ! -e "$out/$k_node_base.bsy" ] || fail "qmzbatch left the node's BSY file"
}

# Checks that a session (`what`: "poll", "call") left the node that the held
# job holds alone: its FLO file as kept in keep/held.flo, the files of the
# job queued before, and the batch files of `tag`.
check_held_untouched() {  # what queued tag
  local f
  cmp -s "$w/keep/held.flo" "$out/$k_node_base.flo" || fail "the node's FLO file changed during the $1"
  cmp -s "$w/keep/$2.zip" "$out/$2.zip" || fail "the queued archive changed during the $1"
  cmp -s "$w/keep/$2.qmz" "$out/$2.qmz" || fail "the queued control file changed during the $1"
  for f in data.bin note.txt; do
    # The job has moved what it packs into its stage inside the batch directory.
    cmp -s "$w/keep/$3/$f" "$out/batch/.qmz.$k_node_base/$f" || fail "batch file $f changed during the $1"
  done
}

# The two lines that a job puts into a FLO file, archive first.
flo_lines() { printf '^%s/%s.zip\n^%s/%s.qmz\n' "$out" "$1" "$out" "$1"; }

# Sets `job` to the only job listed in a FLO file, checked against its lines.
flo_job() {  # flo
  job=$(sed -n '1s|^\^.*/\(q[a-z][0-9]\{6\}\)\.zip$|\1|p' "$1")
  if [ -z "$job" ] || ! flo_lines "$job" | cmp -s - "$1"; then
    fail "FLO file $1: $(cat "$1")"
  fi
}

# Sets `held` to the job listed after `queued` in the node's FLO file, which
# must hold these two jobs and nothing else.
flo_held_job() {  # queued
  held=$(sed -n '3s|^\^.*/\(q[a-z][0-9]\{6\}\)\.zip$|\1|p' "$out/$k_node_base.flo")
  if [ -z "$held" ] || ! { flo_lines "$1"; flo_lines "$held"; } | cmp -s - "$out/$k_node_base.flo"; then
    fail "node's FLO file after the held job: $(cat "$out/$k_node_base.flo")"
  fi
}
