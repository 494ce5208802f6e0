#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, and the npm
# test peers pinned in tests/peers. Safe to run again: it only installs what
# is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libsqlite3-dev sqlite3 tzdata
  nlohmann-json3-dev
  libyaml-dev
  python3-yaml
  libtomlplusplus-dev
  libcurl4-openssl-dev
  libcpp-httplib-dev
  libcli11-dev
  libfmt-dev
  libre2-dev
  libssl-dev
  libsecret-1-dev libglib2.0-dev
  libutf8proc-dev
  libpsl-dev publicsuffix
  libarchive-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc  # the OTLP tests' collector
  dbus dbus-x11 gnome-keyring
  tmux procps psmisc curl openssl python3
  clang-14 libclang-rt-14-dev libfuzzer-14-dev
  chromium fonts-dejavu-core
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js may come from another source that bundles npm; only ask Debian
# for it when there is none.
if ! command -v npm >/dev/null 2>&1; then
  for p in nodejs npm; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# npm test peers (MCP reference servers and the SDK client) from the lock file.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -f "$here/tests/peers/package-lock.json" ]; then
  if [ ! -d "$here/tests/peers/node_modules" ] || \
     [ "$here/tests/peers/package-lock.json" -nt "$here/tests/peers/node_modules/.package-lock.json" ]; then
    (cd "$here/tests/peers" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
