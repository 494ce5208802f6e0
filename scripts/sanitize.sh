#!/usr/bin/env bash
# CI's sanitizer stages, after the dev build's tests (scripts/test.sh):
#  1. asan (AddressSanitizer + UndefinedBehaviorSanitizer): build, then the
#     whole test suite, and every fuzz target over its seed corpus once
#     (registered with CTest as fuzz_<name>).
#  2. tsan (ThreadSanitizer): build the concurrent packages' tests and run
#     them (mcp, core, engine, storage, pipeline, the management tools, the
#     export delivery).
# Each stage prints its wall time. A sanitizer report fails the test that
# caused it; nothing is suppressed.
#
#   scripts/sanitize.sh            both stages
#   scripts/sanitize.sh asan       one of them
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
jobs="${ORVIK_JOBS:-$(nproc)}"
which="${1:-all}"

# Reports stop the process with a stack; leaks are reported at exit.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"

timed() {
  local name="$1"
  shift
  local start
  start=$(date +%s)
  local rc=0
  "$@" || rc=$?
  echo "sanitize: ${name}: $(($(date +%s) - start)) s (exit ${rc})" >&2
  return "$rc"
}

configure() {
  if [ ! -f "build-$1/build.ninja" ]; then cmake --preset "$1" >/dev/null; fi
}

# The end-to-end tests drive the gateway through node test peers; they run
# in the dev build and are left out here: under the sanitizers the gateway
# starts several times slower and the peers' own time limits, not the
# gateway, decide whether they pass.
asan() {
  configure asan
  timed "asan build" cmake --build build-asan --parallel "$jobs"
  timed "asan tests" ctest --test-dir build-asan --output-on-failure --parallel "$jobs" -LE e2e
}

tsan_tests='^(mcp|core|engine|storage|storage_sqlite|pipeline|pipeline_interceptors|mcptools|exporthttp)$'
tsan() {
  configure tsan
  timed "tsan build" cmake --build build-tsan --parallel "$jobs" --target \
    orvik_mcp_test orvik_core_test orvik_engine_test orvik_storage_test orvik_storage_sqlite_test \
    orvik_pipeline_test orvik_pipeline_interceptors_test orvik_mcptools_test orvik_exporthttp_test \
    orvik_fake_mcp_server
  timed "tsan tests" ctest --test-dir build-tsan --output-on-failure --parallel "$jobs" -R "$tsan_tests"
}

case "$which" in
  asan) asan ;;
  tsan) tsan ;;
  all)
    asan
    tsan
    ;;
  *)
    echo "sanitize.sh: unknown stage \"$which\" (asan, tsan)" >&2
    exit 2
    ;;
esac
