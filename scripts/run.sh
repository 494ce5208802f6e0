#!/usr/bin/env bash
# Installs what is missing, builds, and runs the gateway: `orvik start` on the
# default configuration, or the command given as arguments.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/deps.sh" >&2
bash "$here/scripts/build.sh" --target orvik >&2
if [ "$#" -eq 0 ]; then set -- start; fi
exec "$here/build/src/cmd/orvik/orvik" "$@"
