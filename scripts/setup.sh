#!/usr/bin/env bash
# Installs every system package that the build, the tests and the demo need.
# Idempotent: a second run installs nothing. The only place that calls apt.
set -euo pipefail

SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libelf-dev libdw-dev elfutils
  nlohmann-json3-dev libyaml-cpp-dev libpugixml-dev libinih-dev
  libxxhash-dev xxhash libssl-dev zlib1g-dev libzstd-dev libpcre2-dev libboost-dev
  libspdlog-dev libfmt-dev libcurl4-openssl-dev libcurl4
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 python3-dev python3-pybind11 pybind11-dev python3-pytest
  python3-pandas python3-networkx python3-unicorn python3-mypy python3-pip python3-setuptools python3-wheel
  llvm-16 clang-16 libclang-rt-16-dev clang-format-14 binutils binutils-arm-none-eabi binutils-aarch64-linux-gnu
  rustfilt awscli graphviz dpkg-dev lintian file debootstrap help2man
)
# Taken from Debian's newer suite at low pin priority (bookworm lacks them).
NEWER_PACKAGES=(libcapstone-dev librapidfuzz-cpp-dev)
NEWER_SUITE=trixie

missing() {
  local p out=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || out+=("$p")
  done
  echo "${out[@]:-}"
}

add_newer_suite() {
  local src=/etc/apt/sources.list.d/pellam-${NEWER_SUITE}.sources
  local pin=/etc/apt/preferences.d/pellam-${NEWER_SUITE}
  [ -f "$src" ] && [ -f "$pin" ] && return 0
  echo "setup: adding Debian $NEWER_SUITE as an apt source at pin priority 50 ($src, $pin)" >&2
  # Reuse the archive address of the machine's own main Debian entry.
  local uri=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    uri=$(awk '/^URIs:/ && $2 !~ /security/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1=="deb" && $2 !~ /security/ && $2 ~ /^http/ {print $2; exit}' /etc/apt/sources.list)
  fi
  if [ -z "$uri" ]; then
    echo "setup: cannot find the machine's Debian archive in its apt sources" >&2
    exit 1
  fi
  $SUDO tee "$src" >/dev/null <<SRC
Types: deb
URIs: $uri
Suites: $NEWER_SUITE
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  $SUDO tee "$pin" >/dev/null <<PIN
Package: *
Pin: release n=$NEWER_SUITE
Pin-Priority: 50
PIN
  NEED_UPDATE=1
}

NEED_UPDATE=0
add_newer_suite
todo=$(missing "${PACKAGES[@]}")
# The image may bring its own Node.js (with npm); Debian's would conflict with it.
if ! command -v npm >/dev/null 2>&1; then todo="$todo nodejs npm"; fi
todo_newer=$(missing "${NEWER_PACKAGES[@]}")
if [ -n "$todo" ] || [ -n "$todo_newer" ] || [ "$NEED_UPDATE" = 1 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  if [ -n "$todo" ]; then
    echo "setup: installing with apt:$todo" >&2
    # shellcheck disable=SC2086
    $SUDO apt-get install -y -q --no-install-recommends $todo
  fi
  if [ -n "$todo_newer" ]; then
    args=()
    for p in $todo_newer; do args+=("$p/$NEWER_SUITE"); done
    echo "setup: installing from $NEWER_SUITE with apt: ${args[*]}" >&2
    $SUDO apt-get install -y -q --no-install-recommends "${args[@]}"
  fi
fi

# The loopback S3 server used by the tests.
ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -x "$ROOT/.tools/node_modules/.bin/s3rver" ]; then
  echo "setup: installing the loopback S3 test server (s3rver, npm) into $ROOT/.tools" >&2
  mkdir -p "$ROOT/.tools"
  (cd "$ROOT/.tools" && npm install --no-audit --no-fund --silent s3rver@3 >/dev/null)
fi
