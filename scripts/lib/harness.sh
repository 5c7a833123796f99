# shellcheck shell=bash
# What the bash test scripts share (tests/delivery/*.sh, scripts/check-package):
# waits with a deadline, and processes ended by their ids. Sourced, not run:
#   . "$root/scripts/lib/harness.sh"
# After sourcing it, a script sets
#   fail_prefix   what goes before "FAIL: " (default nothing)
#   fail_logs     an array of log files, each shown by its last lines
#   fail_tail     how many lines of each (default 40)
# and it may define fail_more, which fail runs last (to list files, say).

fail_prefix=${fail_prefix:-}
fail_tail=${fail_tail:-40}
fail_logs=()

# Says what failed, shows the logs, and ends the script with exit status 1
# (its EXIT trap runs).
fail() {
  local f
  {
    echo "${fail_prefix}FAIL: $*"
    for f in "${fail_logs[@]}"; do
      [ -f "$f" ] && { echo "--- $f"; tail -n "$fail_tail" "$f"; }
    done
    if declare -F fail_more >/dev/null; then fail_more; fi
  } >&2
  exit 1
}

# Whether `pid` names one process: never empty, 0 or negative, which kill
# would take for a whole group or for every process.
is_pid() {
  case $1 in
    '' | 0 | *[!0-9]*) return 1 ;;
  esac
}

running() { is_pid "$1" && kill -0 "$1" 2>/dev/null; }
not_running() { ! running "$1"; }

# Waits until the command succeeds; false once `seconds` have passed.
wait_until() {  # seconds command...
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
}

# Ends a child started in the background: TERM, then KILL if it has not gone
# within 2 s; then reaps it. Nothing for an empty or malformed pid.
stop_pid() {  # pid
  local pid=$1
  is_pid "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  wait_until 2 not_running "$pid"
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}

# Waits for a child started in the background: its exit status, or 124 when
# it overran `seconds` (it is then ended by its id).
finish() {  # pid seconds
  local pid=$1 seconds=$2
  is_pid "$pid" || return 124
  if ! wait_until "$seconds" not_running "$pid"; then
    stop_pid "$pid"
    return 124
  fi
  wait "$pid"
}
