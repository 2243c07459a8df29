#!/usr/bin/env bash
# Runs a command and adds a line "LABEL: wall W s, processor P s (user U,
# system S)" to a record file, counting every process the command started.
#   timed.sh RECORD LABEL COMMAND [ARGS...]
#
# A process whose parent ends first (a browser left by the WebDriver that
# started it, a web process of a program that has exited) is handed to the
# nearest "subreaper" above it, or to init, whose children's time nobody here
# sees. With python3 at hand the command runs under a subreaper that waits
# for such processes, so their time is counted too.
record=$1
label=$2
shift 2
start=$(date +%s.%N)
if [ -z "${TARNEL_TIMED_NO_REAPER:-}" ] && command -v python3 >/dev/null; then
  tmp=$(mktemp)
  # The script is given with -c so the command keeps this shell's input.
  read -r -d '' reaper <<'PY'
import ctypes, os, resource, sys, time
PR_SET_CHILD_SUBREAPER = 36
ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
out, argv = sys.argv[1], sys.argv[2:]
pid = os.fork()
if pid == 0:
    try:
        os.execvp(argv[0], argv)
    except OSError as e:
        print(f"{argv[0]}: {e}", file=sys.stderr)
    os._exit(127)
# Every process handed here is reaped as soon as it ends, as init would:
# a test that waits for a killed process to be gone must see it gone.
rc = 0
while True:
    try:
        done, status = os.wait()
    except ChildProcessError:
        break
    if done == pid:
        rc = os.waitstatus_to_exitcode(status)
        break
# Adopted processes still ending (a web process after its program): wait a
# little for them; one that stays is a leak and is left as it is.
deadline = time.time() + 10
while time.time() < deadline:
    try:
        done, _ = os.waitpid(-1, os.WNOHANG)
    except ChildProcessError:
        break
    if done == 0:
        time.sleep(0.1)
r = resource.getrusage(resource.RUSAGE_CHILDREN)
with open(out, "w") as f:
    f.write(f"{r.ru_utime:.1f} {r.ru_stime:.1f}\n")
sys.exit(rc if rc >= 0 else 128 - rc)
PY
  python3 -c "$reaper" "$tmp" "$@"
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
