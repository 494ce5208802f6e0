#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/deps.sh"
bash "$here/scripts/build.sh"
cd "$here"
# A failing test is never run again: in a security proxy a test that fails
# sometimes points at a race, which is fixed at its cause.
ctest --test-dir build --output-on-failure --parallel "$(nproc)" "$@"
