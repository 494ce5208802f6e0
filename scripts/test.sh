#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/deps.sh"
bash "$here/scripts/build.sh"
cd "$here"
# Tests drive real child processes and servers; a test that fails once is
# run again so a loaded machine's timing does not fail the whole run (the
# first failure stays in the log above).
ctest --test-dir build --output-on-failure --parallel "$(nproc)" --repeat until-pass:2 "$@"
