#!/usr/bin/env bash
# Runs a command and adds a line "LABEL: wall W s, processor P s (user U,
# system S)" to a record file, counting every process the command started.
#   timed.sh RECORD LABEL COMMAND [ARGS...]
record=$1
label=$2
shift 2
start=$(date +%s.%N)
"$@"
rc=$?
end=$(date +%s.%N)
# The second line of `times`: user and system time of the finished children
# (taken in this shell: a subshell would start from zero).
tmp=$(mktemp)
times >"$tmp"
read -r user sys < <(sed -n 2p "$tmp" | sed 's/m/ /g; s/s//g' | awk '{printf "%.1f %.1f\n", $1*60+$2, $3*60+$4}')
rm -f "$tmp"
mkdir -p "$(dirname "$record")"
awk -v l="$label" -v s="$start" -v e="$end" -v u="$user" -v y="$sys" -v rc="$rc" \
  'BEGIN { printf "%s: wall %.1f s, processor %.1f s (user %.1f, system %.1f)%s\n", l, e - s, u + y, u, y, (rc ? ", failed" : "") }' >>"$record"
exit $rc
