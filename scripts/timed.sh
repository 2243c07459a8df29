#!/usr/bin/env bash
# Runs a command and adds a line "LABEL: wall W s, processor P s (user U,
# system S)" to a record file, counting every process the command started.
#   timed.sh RECORD LABEL COMMAND [ARGS...]
#
# With python3 at hand the command runs under scripts/reaped.py, so processes
# whose parent ended first are counted too; without it (before the set-up has
# installed it) only those their parents waited for are.
record=$1
label=$2
shift 2
start=$(date +%s.%N)
if [ -z "${TARNEL_TIMED_NO_REAPER:-}" ] && command -v python3 >/dev/null; then
  tmp=$(mktemp)
  python3 "$(dirname "$0")/reaped.py" "$tmp" "$@"
  rc=$?
  read -r user sys <"$tmp"
  rm -f "$tmp"
else
  "$@"
  rc=$?
  # The second line of `times`: user and system time of the finished
  # children (taken in this shell: a subshell would start from zero).
  tmp=$(mktemp)
  times >"$tmp"
  read -r user sys < <(sed -n 2p "$tmp" | sed 's/m/ /g; s/s//g' | awk '{printf "%.1f %.1f\n", $1*60+$2, $3*60+$4}')
  rm -f "$tmp"
fi
end=$(date +%s.%N)
mkdir -p "$(dirname "$record")"
awk -v l="$label" -v s="$start" -v e="$end" -v u="$user" -v y="$sys" -v rc="$rc" \
  'BEGIN { printf "%s: wall %.1f s, processor %.1f s (user %.1f, system %.1f)%s\n", l, e - s, u + y, u, y, (rc ? ", failed" : "") }' >>"$record"
exit $rc
