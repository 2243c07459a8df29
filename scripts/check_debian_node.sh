#!/usr/bin/env bash
# Checks that the README's two commands work on a Debian 12 whose only Node.js
# is Debian's own 18.x: Debian's nodejs and libnode108 are unpacked into a
# folder that goes first on PATH, the pinned Node is fetched into a fresh
# folder, and `make test` and `make run` run from a clean clone of HEAD.
#   scripts/check_debian_node.sh [--no-test]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
run_tests=1
[ "${1:-}" = "--no-test" ] && run_tests=0

work=$(mktemp -d /tmp/tarnel-node18.XXXXXX)
trap 'rm -rf "$work"' EXIT
echo "check: working in $work"

# Debian's Node 18, unpacked (not installed).
# Debian's own version, even where another repository's Node is installed.
debver=$(apt-cache madison nodejs | awk -F'|' '$2 ~ /dfsg/ {gsub(/ /, "", $2); print $2; exit}')
[ -n "$debver" ] || { echo "check: no Debian nodejs in the package lists (apt-get update?)" >&2; exit 1; }
(cd "$work" && apt-get download -qq "nodejs=$debver" "libnode108=$debver" >/dev/null)
mkdir -p "$work/root"
for deb in "$work"/*.deb; do dpkg -x "$deb" "$work/root"; done
export LD_LIBRARY_PATH="$work/root/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export PATH="$work/root/usr/bin:$PATH"
v=$(node --version)
case "$v" in v18.*) ;; *) echo "check: expected Debian's Node 18 first on PATH, got $v" >&2; exit 1 ;; esac
echo "check: node on PATH is $v ($(command -v node))"

# A clean clone and a fresh folder for the pinned Node, so it is fetched.
git clone -q "$here" "$work/clone"
export TARNEL_NODE_DIR="$work/node"
cd "$work/clone"

if [ "$run_tests" = 1 ]; then
  make test
fi
make build
# `make run` starts the window: it must come up and stay up under Xvfb.
set +e
timeout 20 xvfb-run -a make run >"$work/run.log" 2>&1
rc=$?
set -e
if [ "$rc" -ne 124 ]; then
  echo "check: make run ended early (exit $rc)" >&2
  tail -n 30 "$work/run.log" >&2
  exit 1
fi
echo "check: make run started the window and kept it up for 20 s"
echo "check: pinned node used: $("$TARNEL_NODE_DIR/bin/node" --version)"
echo "check: passed"
