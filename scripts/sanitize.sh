#!/usr/bin/env bash
# CI's sanitizer stages, after the dev build's tests (scripts/test.sh):
#  1. asan (AddressSanitizer + UndefinedBehaviorSanitizer): build, then the
#     whole test suite, and every fuzz target over its seed corpus once
#     (registered with CTest as fuzz_<name>).
#  2. tsan (ThreadSanitizer): build, then the whole test suite but for the
#     end-to-end tests and the two suites named at tsan_skip below.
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

# Left out of the TSan stage: the end-to-end tests (as above), and two
# suites whose threads belong to libraries built without the sanitizer,
# whose own locks (futexes) ThreadSanitizer cannot see, so that it reports
# their handovers of memory as races: `credentials` (glib's D-Bus thread,
# behind libsecret) and `observability_otlp` (the threads of its collector,
# built on gRPC and abseil).
tsan_skip='^(credentials|observability_otlp)$'
tsan() {
  configure tsan
  timed "tsan build" cmake --build build-tsan --parallel "$jobs"
  timed "tsan tests" ctest --test-dir build-tsan --output-on-failure --parallel "$jobs" -LE e2e -E "$tsan_skip"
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
