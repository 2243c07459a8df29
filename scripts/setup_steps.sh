# Helpers of scripts/setup.sh, sourced (and by its test).

# A Node.js taken from the registry trusts only the certificate list built
# into it, so behind a company's TLS inspection (whose root is installed in
# the system's store) its npm fails where the system's own tools succeed.
# Node reads extra roots from NODE_EXTRA_CA_CERTS: point it at the system's
# bundle (or $1) unless the user has chosen one.
use_system_certificates() {
  local bundle=${1:-/etc/ssl/certs/ca-certificates.crt}
  if [ -z "${NODE_EXTRA_CA_CERTS:-}" ] && [ -r "$bundle" ]; then
    export NODE_EXTRA_CA_CERTS=$bundle
  fi
}

# Runs an npm command; when it fails, says which step failed and prints the
# cause from npm's own log, which npm itself may not show (a failed
# certificate check can end in "Exit handler never called!" alone).
npm_step() { # description command...
  local what=$1 rc log started
  shift
  started=$(date +%s)
  "$@" && return 0
  rc=$?
  echo "setup: $what failed (exit status $rc)" >&2
  log=$(ls -t "${npm_config_cache:-$HOME/.npm}"/_logs/*-debug-*.log 2>/dev/null | head -n1)
  if [ -n "$log" ] && [ "$(stat -c %Y "$log")" -ge "$started" ]; then
    echo "setup: the cause, from npm's log $log:" >&2
    grep -E ' (error|verbose stack|verbose reason)' "$log" | grep -v 'Exit handler never called' | tail -n 15 >&2
  fi
  return "$rc"
}

# Runs apt-get (through $SUDO when set). Another package install (unattended
# upgrades at boot, say) may hold the package manager's locks: apt-get waits
# for the dpkg lock when given a timeout, but `apt-get update` gives up on
# the package lists' lock at once. Either way the wait is said, the command
# tried again for up to TARNEL_APT_LOCK_WAIT seconds (ten minutes unless
# set), and a lock still held then ends it with a message saying so. The
# first try does not wait, so that the wait is said before it starts.
apt_get() { # apt-get arguments...
  local limit=${TARNEL_APT_LOCK_WAIT:-600} start=$SECONDS timeout=0 said="" err rc lock
  while :; do
    rc=0
    { err=$(${SUDO:-} env LC_ALL=C DEBIAN_FRONTEND=noninteractive \
              apt-get -o DPkg::Lock::Timeout="$timeout" "$@" 2>&1 1>&3 3>&-) || rc=$?; } 3>&1
    [ "$rc" -eq 0 ] && { [ -z "$err" ] || printf '%s\n' "$err" >&2; return 0; }
    # apt's own line, which names the lock and who holds it.
    lock=$(printf '%s\n' "$err" | grep -m1 -e 'Could not get lock ' -e 'Unable to lock directory ' \
             -e 'Unable to acquire the dpkg frontend lock ' | sed 's/^E: //; s/[.?]*$//' || true)
    if [ -z "$lock" ]; then
      printf '%s\n' "$err" >&2
      return "$rc"
    fi
    if [ -z "$said" ]; then
      echo "setup: another package install holds the package manager's lock ($lock); waiting up to $limit s for it"
      said=1
    elif [ $((SECONDS - start)) -ge "$limit" ]; then
      echo "setup: another package install still holds the package manager's lock after $limit s" \
           "($lock); run this again once it has finished, or set TARNEL_APT_LOCK_WAIT to wait longer" >&2
      return "$rc"
    else
      sleep 1
    fi
    timeout=$((limit - (SECONDS - start)))
    [ "$timeout" -ge 0 ] || timeout=0
  done
}
