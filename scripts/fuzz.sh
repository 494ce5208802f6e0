#!/usr/bin/env bash
# Runs the libFuzzer targets of the asan build (build-asan, configured with
# the asan preset and built here when missing).
#
#   scripts/fuzz.sh                 every target, 60 s each
#   scripts/fuzz.sh json 300        one target for five minutes
#   scripts/fuzz.sh --regress       every target over its seed corpus once
#
# New inputs that grow coverage go to build-asan/fuzz/<target>/ (the seed
# corpus in the repository is only read); a crash is written there as
# crash-<hash> and ends the run with the target's failure. Add a crashing
# input to the target's testdata/ folder once the fault is fixed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
build=build-asan
list="$build/fuzz_targets.txt"

regress=0
if [ "${1:-}" = "--regress" ]; then
  regress=1
  shift
fi
only="${1:-}"
seconds="${2:-60}"

if [ ! -f "$build/build.ninja" ]; then
  cmake --preset asan >/dev/null
fi
targets=()
while read -r name exe corpus; do
  if [ -z "$only" ] || [ "$name" = "$only" ]; then targets+=("$name"); fi
done < "$list"
if [ "${#targets[@]}" -eq 0 ]; then
  echo "fuzz.sh: no fuzz target named \"$only\"; there are: $(cut -d' ' -f1 "$list" | tr '\n' ' ')" >&2
  exit 2
fi
exes=()
for t in "${targets[@]}"; do exes+=("orvik_${t}_fuzz"); done
cmake --build "$build" --parallel "${ORVIK_JOBS:-$(nproc)}" --target "${exes[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
status=0
while read -r name exe corpus; do
  if [ -n "$only" ] && [ "$name" != "$only" ]; then continue; fi
  if [ "$regress" = 1 ]; then
    echo "== $name: seed corpus" >&2
    "$exe" -runs=0 "$corpus" || status=1
    continue
  fi
  out="$build/fuzz/$name"
  mkdir -p "$out"
  echo "== $name: ${seconds} s" >&2
  # -rss_limit_mb: a target that needs more than this for one input has a
  # memory fault worth a report. -timeout: one input running that long is
  # a hang.
  (cd "$out" && "$exe" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
      -max_len=65536 -print_final_stats=1 . "$corpus") || status=1
done < "$list"
exit "$status"
