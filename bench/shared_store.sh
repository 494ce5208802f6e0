#!/usr/bin/env bash
# Many gateways on one store at full size: 8 `orvik start` processes with
# 2,000 calls each on one orvik.db (every call recorded, one exact shared
# rate limit), then 20 gateways killed with SIGKILL mid-stream (sound
# database, no connector left, the next start works). The checks are those
# of tests/e2e/shared_store_e2e.mjs; this prints how long each part took.
#
#   bench/shared_store.sh [build-dir]     (default: build)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
export ORVIK_BIN="$build/src/cmd/orvik/orvik"
export ORVIK_FAKE_SERVER="$build/tests/peers/orvik_fake_mcp_server"
export ORVIK_PEERS="$here/tests/peers"
export ORVIK_STORE_GATEWAYS="${ORVIK_STORE_GATEWAYS:-8}"
export ORVIK_STORE_CALLS="${ORVIK_STORE_CALLS:-2000}"
export ORVIK_STORE_KILLS="${ORVIK_STORE_KILLS:-20}"
cmake --build "$build" --target orvik orvik_fake_mcp_server >/dev/null
exec node --test-reporter=spec "$here/tests/e2e/shared_store_e2e.mjs"
