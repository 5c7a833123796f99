#!/bin/sh
# One qmz job written by hand, as an operator would without qmzbatch: the
# baseline that bench/job_bench.py compares qmzbatch against.
#
#   qmzjob.sh OUTDIR SPOOLDIR LOGFILE NODEBASE NODE OWNADDR BATCH ARCHIVER
#
# OUTDIR is the zone's outbound directory, NODEBASE the node's outbound base
# name (00f20001), ARCHIVER a command template with two %s (archive, batch).
set -eu
out=$1 spool=$2 logf=$3 base=$4 node=$5 own=$6 batch=$7 arc=$8

# The node's BSY file, created exclusively, removed on every way out.
bsy=$out/$base.bsy
(set -C; : >"$bsy") 2>/dev/null || exit 2
trap 'rm -f "$bsy"' EXIT

# The next job number, under the sequencer's lock.
seqf=$spool/seq/seq.qm
exec 9>>"$spool/seq/seq.qm.lock"
flock 9
n=0
[ -s "$seqf" ] && read -r n <"$seqf"
n=$((n + 1))
echo "$n" >"$seqf"
exec 9>&-
job=$(printf 'qq%06d' $((n % 1000000)))
data=$out/$job.zip
ctrl=$out/$job.qmz

# Pack, then empty the batch directory (a job written by hand takes the
# simple way; qmzbatch removes only what the archive holds, after listing).
# shellcheck disable=SC2059
if ! /bin/sh -c "$(printf "$arc" "$data" "$out/$batch")"; then
  rm -f "$data"
  exit 71
fi
/bin/sh -c "rm -f $out/$batch/*" || exit 71
[ -f "$data" ] && chmod 600 "$data"

user=$(id -un)
printf '%s qmzjob job %s: to %s / unpack %s.zip\n' "$(date '+%b %d %H:%M:%S')" "$job" "$node" "$job" >>"$logf"
umask 077
printf '# qmz 4.7\nU %s %s %s\nZ\nJ %s\nF %s.zip\nC unpack %s.zip\n# EOF\n' \
  "$user" "$own" "$node" "$job" "$job" "$job" >"$ctrl"

# Both lines at once under the FLO file's lock.
umask 022
exec 8>>"$out/$base.flo"
flock 8
printf '^%s\n^%s\n' "$data" "$ctrl" >&8
exec 8>&-
