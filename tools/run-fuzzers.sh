#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each for the
# given number of seconds (default 30), seeded from the sample configuration
# files. Exits non-zero when a fuzzer finds a fault; its input is left in
# build/fuzz/findings.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
build=build/fuzz

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMPTOOL_BUILD_FUZZ=ON -DMPTOOL_BUILD_BENCH=OFF -DMPTOOL_SANITIZE=OFF >/dev/null
cmake --build "$build" -j2 --target cfgparser_fuzz pgdecode_fuzz pgseed

corpus="$build/corpus"
findings="$build/findings"
mkdir -p "$corpus/cfgparser" "$corpus/pgdecode" "$findings"
for cfg in tests/fixtures/configure/*.cfg; do
  name="$(basename "$cfg" .cfg)"
  cp "$cfg" "$corpus/cfgparser/$name"
  "$build/fuzz/pgseed" "$cfg" "$corpus/pgdecode/$name"
done

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
run() {
  local target="$1" max_len="$2"
  echo "== $target: ${seconds}s"
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/$target-" \
      "$corpus/${target%_fuzz}" 2>"$build/$target.log"; then
    tail -n 40 "$build/$target.log"
    status=1
  else
    grep -E "^stat::(number_of_executed_units|new_units_added)" "$build/$target.log" || true
  fi
}
run cfgparser_fuzz 16384
run pgdecode_fuzz 4096
exit $status
