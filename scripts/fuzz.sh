#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang, ASan and UBSan, and runs
# each for a bounded time from its seed corpus.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#   scripts/fuzz.sh --replay [TARGET...]
#
# SECONDS per target, 20 by default; TARGETs are names such as multipart (all
# by default). --replay runs each seed once, without fuzzing: a quick check
# that no seed crashes. The build goes to build/fuzz (FUZZ_BUILD_DIR overrides it). The
# seeds are copied to a scratch directory first, so the corpus in the repo does
# not grow. Prints per target the number of executions reached, and exits
# non-zero when any target finds a crash, leak, timeout, memory blow-up or
# failed property; the input that did it is kept under BUILD/artifacts/TARGET/.
set -euo pipefail
cd "$(dirname "$0")/.."

replay=0
if [ "${1:-}" = --replay ]; then
  replay=1
  seconds=0
  shift
else
  seconds=${1:-20}
  shift || true
  if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
    echo "usage: $0 [SECONDS] [TARGET...] | $0 --replay [TARGET...]" >&2
    exit 2
  fi
fi
build=${FUZZ_BUILD_DIR:-build/fuzz}
all=(request_path byte_range preconditions multipart listing_escape deliberate_request sniff flag_parser arg_value
  json_reader yaml_reader gzip_stream accounts_file basic_credentials https_redirect dav_body dav_if
  dav_destination dav_request)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")
for t in "${targets[@]}"; do
  [ -d "fuzz/corpus/$t" ] || { echo "no such fuzz target: $t" >&2; exit 2; }
done

for tool in clang clang++; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-test-deps.sh" >&2; exit 2; }
done
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DTALLOWBIN_FUZZ=ON -DTALLOWBIN_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target "${targets[@]/%/_fuzzer}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# What a target makes on disk goes there too (libFuzzer's _Exit skips clean-up).
export TMPDIR="$scratch"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=0
for t in "${targets[@]}"; do
  corpus="$scratch/$t"
  artifacts="$build/artifacts/$t"
  log="$build/logs/$t.log"
  rm -rf "$artifacts"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  cp fuzz/corpus/"$t"/* "$corpus"/
  opts=(-max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1
    -artifact_prefix="$artifacts/")
  [ -f "fuzz/$t.dict" ] && opts+=(-dict="fuzz/$t.dict")

  rc=0
  # The outer limit only catches a fuzzer that stops answering altogether.
  if [ "$replay" = 1 ]; then
    # Given files rather than a directory, libFuzzer runs each once.
    timeout --kill-after=10 120 "$build/fuzz/${t}_fuzzer" "${opts[@]}" "$corpus"/* >"$log" 2>&1 || rc=$?
    runs=$(find "$corpus" -type f | wc -l)
    if [ "$rc" -eq 0 ]; then
      printf '%-16s ok      %12s seeds replayed\n' "$t" "$runs"
      continue
    fi
  else
    timeout --kill-after=10 $((seconds * 2 + 120)) "$build/fuzz/${t}_fuzzer" "${opts[@]}" "$corpus" \
      >"$log" 2>&1 || rc=$?
  fi
  runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -n 1)
  [ -n "$runs" ] || runs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log" | tail -n 1)
  if [ "$rc" -eq 0 ]; then
    printf '%-16s ok      %12s runs in %ss\n' "$t" "${runs:-?}" "$seconds"
  else
    failed=1
    printf '%-16s FAILED  %12s runs, exit status %s, log %s\n' "$t" "${runs:-?}" "$rc" "$log"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|property failed)|^ *#[0-9]+ ' "$log" | head -n 30 >&2 || true
    grep -E '^(artifact_prefix|Base64)' "$log" >&2 || true
  fi
done
exit "$failed"
