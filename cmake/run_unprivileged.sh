#!/usr/bin/env bash
# Runs a test program as an unprivileged user when the suite runs as root, so
# tests of what file modes refuse still run where CI runs (root reads and
# writes through any mode). Not as root, it runs the program as it is.
#   run_unprivileged.sh PROGRAM [ARGS...]
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  exec "$@"
fi
program=$1
shift
nobody=$(id -u nobody)
nogroup=$(id -g nobody)
as_nobody=(setpriv --reuid="$nobody" --regid="$nogroup" --clear-groups --inh-caps=-all --bounding-set=-all)
# The build folder may sit where the unprivileged user cannot reach (under
# /root, say): the program runs from a private copy it can read, made in the
# temporary folder when that user can pass through it (a run's own TMPDIR
# is private to root), else in /tmp.
base=/tmp
if [ -n "${TMPDIR:-}" ] && "${as_nobody[@]}" test -x "$TMPDIR"; then
  base=$TMPDIR
fi
work=$(mktemp -d -p "$base")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
cp "$program" "$work/program"
chmod 755 "$work/program"
mkdir -m 1777 "$work/tmp"
set +e
"${as_nobody[@]}" env HOME="$work/tmp" TMPDIR="$work/tmp" "$work/program" "$@"
rc=$?
set -e
exit $rc
