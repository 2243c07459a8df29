#!/usr/bin/env bash
# Installs what building and testing Tarnel needs, and only what is missing.
# Safe to run any number of times.
set -euo pipefail
cd "$(dirname "$0")/.."

# The one list of Debian packages the project needs.
DEB_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git python3
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libfmt-dev libicu-dev
  libsqlite3-dev libpcre2-dev
  libyaml-cpp-dev libtomlplusplus-dev
  libcmark-gfm-dev libcmark-gfm-extensions-dev
  libpoppler-cpp-dev libqpdf-dev
  libzip-dev zlib1g-dev libbz2-dev liblzma-dev libzstd-dev libxml2-dev
  protobuf-compiler libdtl-dev uuid-dev libtree-sitter-dev libvterm-dev
  libbrotli-dev brotli
  libwebkit2gtk-4.1-dev libgtk-3-dev xvfb xauth webkit2gtk-driver
  libgtest-dev libgmock-dev b3sum sqlite3
)

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js may come from elsewhere on a developer's machine; only fetch it when absent.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Front-end packages, once the page exists.
if [ -f ui/package-lock.json ]; then
  stamp=ui/node_modules/.tarnel-lock-stamp
  if [ ! -f "$stamp" ] || ! cmp -s ui/package-lock.json "$stamp"; then
    (cd ui && npm ci --no-audit --no-fund --ignore-scripts)
    cp ui/package-lock.json "$stamp"
  fi
fi
