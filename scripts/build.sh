#!/usr/bin/env bash
# Configures (once) and builds everything with Ninja, in parallel.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
if [ ! -f build/build.ninja ]; then
  cmake --preset dev >/dev/null
fi
cmake --build build --parallel "$(nproc)" "$@"
