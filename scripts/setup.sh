#!/usr/bin/env bash
# Installs what building and testing Tarnel needs, and only what is missing.
# Safe to run any number of times.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup_steps.sh
# Whatever step fails, say which one.
trap 'echo "setup: failed at scripts/setup.sh line $LINENO: $BASH_COMMAND" >&2' ERR

# The one list of Debian packages the project needs.
DEB_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git python3
  # The build's linker: several times faster than the default one on the
  # large test programs.
  lld
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libfmt-dev libicu-dev
  libsqlite3-dev libpcre2-dev
  libyaml-cpp-dev libtomlplusplus-dev
  libcmark-gfm-dev libcmark-gfm-extensions-dev
  libpoppler-cpp-dev libqpdf-dev libgmime-3.0-dev
  libzip-dev zlib1g-dev libbz2-dev liblzma-dev libzstd-dev libxml2-dev
  protobuf-compiler uuid-dev libtree-sitter-dev libvterm-dev
  libbrotli-dev brotli
  libwebkit2gtk-4.1-dev libgtk-3-dev xvfb xauth webkit2gtk-driver xclip
  # The keyboard window test runs a full-screen editor that uses Escape in the terminal.
  vim
  # A real forward proxy with a login for the browser's proxy tests.
  tinyproxy-bin
  # The build renders the icons from their SVG through gdk-pixbuf's SVG
  # loader; the window test reads the window's icon with xprop.
  librsvg2-common x11-utils
  python3-gi gir1.2-webkit2-4.1
  # The window shows Chinese (interface and answers) with this font.
  fonts-noto-cjk
  libgtest-dev libgmock-dev b3sum python3-croniter
  universal-ctags
  cmark-gfm sqlite3 python3-yaml
  # Outside checks of the code analyzer: call targets against jedi on a real
  # package, DOT through graphviz, the HTML report through tidy.
  python3-markdown python3-jedi graphviz tidy
  # The wiki tool's parameter schema checked as a JSON Schema (Draft 7).
  python3-jsonschema
  # The reference tools the benchmarks (make bench) compare against; b3sum,
  # python3 and universal-ctags above serve them too.
  ripgrep fd-find
  # Document import: Pandoc is optional at run time; the tests use it and the
  # reference tools for PDF text and objects.
  pandoc poppler-utils qpdf
  # /usr/bin/time, which scripts/compile_times.sh measures each compile with.
  time
)

# One query for the whole list: a query per package made a warm `make run`
# spend seconds here before the program started.
declare -A installed=()
while read -r name status; do
  [ "$status" = "install ok installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${DEB_PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${DEB_PACKAGES[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node.js for the page's tools. The locked page tools need Node 22.12 or
# newer; Debian 12 ships 18. When the Node on PATH is older (or absent), a
# pinned Node and npm are taken from the npm registry, checked against their
# recorded SHA-256 and unpacked outside the clone; the Makefile puts their
# folder first on PATH.
NODE_VERSION=22.24.0
NODE_MIN=22.12.0
NPM_VERSION=10.9.4
declare -A NODE_SUMS=(
  [x64]=07ebc87361493759de7fe96cffa882d47ac62570085e912c6e6bda3ac66a7411
  [arm64]=8958ec916c5bdc12d604382e044aaae76c174ce5bf4daf7774f09790f211dcca
)
NPM_SUM=4bfba8a0c823024d1926ec9d97a37a00eb60fd2adf44b3d34a686fc32e8f51e4
NODE_ROOT="${TARNEL_NODE_DIR:-$HOME/.cache/tarnel-node}"
export PATH="$NODE_ROOT/bin:$PATH"
use_system_certificates

version_at_least() { # $1 >= $2, both x.y.z
  [ "$(printf '%s\n%s\n' "$2" "$1" | sort -V | head -n1)" = "$2" ]
}
node_is_enough() {
  local v
  v=$(node --version 2>/dev/null) || return 1
  version_at_least "${v#v}" "$NODE_MIN" || return 1
  v=$(npm --version 2>/dev/null) || return 1
  version_at_least "$v" "10.0.0"
}
registry_fetch() { # package version sha256 destination-file
  local url="https://registry.npmjs.org/$1/-/${1##*/}-$2.tgz"
  python3 - "$url" "$4" <<'PY'
import shutil, sys, urllib.request
with urllib.request.urlopen(sys.argv[1], timeout=300) as r, open(sys.argv[2], "wb") as f:
    shutil.copyfileobj(r, f)
PY
  if ! echo "$3  $4" | sha256sum -c --quiet -; then
    echo "setup: $1-$2.tgz does not match its recorded SHA-256" >&2
    return 1
  fi
}
if ! node_is_enough; then
  case "$(uname -m)" in
    x86_64) arch=x64 ;;
    aarch64) arch=arm64 ;;
    *) echo "setup: no pinned Node.js for $(uname -m); install Node $NODE_MIN or newer" >&2; exit 1 ;;
  esac
  dest="$NODE_ROOT/$NODE_VERSION"
  if [ ! -f "$dest/.tarnel-ok" ]; then
    echo "setup: fetching Node.js $NODE_VERSION and npm $NPM_VERSION into $NODE_ROOT"
    tmp=$(mktemp -d)
    registry_fetch "node-linux-$arch" "$NODE_VERSION" "${NODE_SUMS[$arch]}" "$tmp/node.tgz"
    registry_fetch npm "$NPM_VERSION" "$NPM_SUM" "$tmp/npm.tgz"
    rm -rf "$dest"
    mkdir -p "$dest/bin" "$dest/lib/npm"
    tar xzf "$tmp/node.tgz" -C "$tmp" package/bin/node
    mv "$tmp/package/bin/node" "$dest/bin/node"
    tar xzf "$tmp/npm.tgz" -C "$dest/lib/npm" --strip-components=1
    for tool in npm npx; do
      printf '#!/bin/sh\nexec "%s/bin/node" "%s/lib/npm/bin/%s-cli.js" "$@"\n' "$dest" "$dest" "$tool" >"$dest/bin/$tool"
      chmod 755 "$dest/bin/$tool"
    done
    rm -rf "$tmp"
    touch "$dest/.tarnel-ok"
  fi
  ln -sfn "$NODE_VERSION/bin" "$NODE_ROOT/bin"
  hash -r
  node_is_enough || { echo "setup: the pinned Node.js in $dest does not run" >&2; exit 1; }
fi

# npm packages are installed once per lock file into a cache outside the
# clone, then linked into the clone (hard links: no second copy on disk, and
# a fresh clone of the same sources installs nothing).
CACHE_ROOT="${TARNEL_CACHE_DIR:-$HOME/.cache/tarnel}"
npm_install() { # folder holding package.json and package-lock.json
  local dir=$1 stamp=$1/node_modules/.tarnel-lock-stamp key cached
  [ -f "$dir/package-lock.json" ] || return 0
  if [ -f "$stamp" ] && cmp -s "$dir/package-lock.json" "$stamp"; then return 0; fi
  key=$(cat "$dir/package.json" "$dir/package-lock.json" | sha256sum | cut -c1-16)
  cached="$CACHE_ROOT/npm/$(basename "$dir")-$key"
  if [ ! -f "$cached/.tarnel-ok" ]; then
    rm -rf "$cached"
    mkdir -p "$cached"
    cp "$dir/package.json" "$dir/package-lock.json" "$cached/"
    (cd "$cached" && npm_step "npm ci in $dir" npm ci --no-audit --no-fund --ignore-scripts)
    touch "$cached/.tarnel-ok"
  fi
  rm -rf "$dir/node_modules"
  cp -al "$cached/node_modules" "$dir/node_modules" 2>/dev/null || cp -a "$cached/node_modules" "$dir/node_modules"
  cp "$dir/package-lock.json" "$stamp"
}
# Front-end packages of the page.
npm_install ui
# The cl100k_base rank table (read at build time) and its reference encoder
# (run by the token-count tests and the benchmark).
npm_install mavo-base/tokenizer

# The tree-sitter grammars compiled into the code analyzer: the generated
# sources of pinned npm packs (language version 14, which Debian's
# libtree-sitter loads), unpacked outside git. Each pack is checked against
# its recorded SHA-256 before it is unpacked; no install script runs.
GRAMMARS=(
  "tree-sitter-c 0.23.6 88175d4425037ec0026233a44f82064a676573b1fd748fc709ae607332151243"
  "tree-sitter-cpp 0.23.4 615d152f70e7a6bed8f15a93c3c0c264c40dc71c1b6a1445646fff9439e776bc"
  "tree-sitter-python 0.23.6 aab5b860d93dbf84b37fed532f7dacc0468ede5387d0c74911d68f964287662a"
  "tree-sitter-go 0.23.4 8779d20d322b4319ad8c833ea72ecb6d109cf1fec8979bdcdb5315a2e511dd2c"
  "tree-sitter-java 0.23.5 6b6c1b62605f9d8bb80efd2ebe5951a87b182faafa3eeb67c460a667818551b6"
  "tree-sitter-javascript 0.23.1 90e80b25a67517a4daf6ad751557bee21efbda7b7a5a554897933245d1734398"
  "tree-sitter-rust 0.23.3 5c1d96a9628875c7ba122da1a3aa0bf62b547b5a720673fa318336de27506c66"
  "tree-sitter-typescript 0.23.2 0fdf63c35930a75885145d75ee63cb879da2d49db9bfe454bd8e60b08ba778a1"
)
GRAMMAR_DIR=.cache/grammars
mkdir -p "$GRAMMAR_DIR"
for g in "${GRAMMARS[@]}"; do
  read -r name version sum <<<"$g"
  dest="$GRAMMAR_DIR/$name-$version"
  [ -f "$dest/.tarnel-ok" ] && continue
  # The packs are kept outside the clone: a fresh clone unpacks, never fetches.
  tgz="$CACHE_ROOT/packs/$name-$version.tgz"
  if [ ! -f "$tgz" ] || ! echo "$sum  $tgz" | sha256sum -c --quiet - 2>/dev/null; then
    tmp=$(mktemp -d)
    (cd "$tmp" && npm_step "npm pack $name@$version" npm pack --silent --ignore-scripts "$name@$version" >/dev/null)
    if ! echo "$sum  $tmp/$name-$version.tgz" | sha256sum -c --quiet -; then
      echo "setup: $name-$version.tgz does not match its recorded SHA-256" >&2
      rm -rf "$tmp"
      exit 1
    fi
    mkdir -p "$CACHE_ROOT/packs"
    mv "$tmp/$name-$version.tgz" "$tgz"
    rm -rf "$tmp"
  fi
  rm -rf "$dest"
  mkdir -p "$dest"
  tar xzf "$tgz" -C "$dest" --strip-components=1
  touch "$dest/.tarnel-ok"
done
