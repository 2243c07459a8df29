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
