#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each for the
# given number of seconds (default 30), from its seeds: the corpus checked in
# under fuzz/corpus/<target> (seeds and the inputs of past findings) and
# seeds made from the test fixtures. Exits non-zero when a fuzzer finds a
# fault; its input is left in build/fuzz/findings.
#
#   tools/run-fuzzers.sh [seconds] [target...]
#
# With MPTOOL_FUZZ_SEED set (the test command sets it), each target runs from
# that seed for at most its own number of inputs (about five seconds' worth
# on a 2-core machine) within the time given, so the test command explores
# the same inputs on every run and fails only where the code changed; a run
# without it explores anew from a random seed.
set -euo pipefail
cd "$(dirname "$0")/.."
# The compiler cache finds the objects of another clone (tools/run-tests.sh).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR=1

seconds="${1:-30}"
shift || true
build=build/fuzz

all_targets=(cfgparser_fuzz pgdecode_fuzz devreply_fuzz opalreply_fuzz fwimage_fuzz mediasize_fuzz linuxtext_fuzz simline_fuzz
  toolfiles_fuzz panelfiles_fuzz bulkonly_fuzz redirport_fuzz)
if [ $# -gt 0 ]; then targets=("$@"); else targets=("${all_targets[@]}"); fi

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMPTOOL_BUILD_FUZZ=ON -DMPTOOL_BUILD_BENCH=OFF -DMPTOOL_SANITIZE=OFF >/dev/null
cmake --build "$build" -j2 --target "${targets[@]}" pgseed

corpus="$build/corpus"
findings="$build/findings"
rm -rf "$corpus"
mkdir -p "$findings"
for t in "${all_targets[@]}"; do
  mkdir -p "$corpus/${t%_fuzz}"
  if [ -d "fuzz/corpus/${t%_fuzz}" ]; then
    cp fuzz/corpus/"${t%_fuzz}"/* "$corpus/${t%_fuzz}/"
  fi
done
for cfg in tests/fixtures/configure/*.cfg; do
  name="$(basename "$cfg" .cfg)"
  cp "$cfg" "$corpus/cfgparser/$name"
  "$build/fuzz/pgseed" "$cfg" "$corpus/pgdecode/$name"
done
# The settings file of the simulated station, behind the two leading bytes
# (device, serial length) of toolfiles_fuzz's input.
{ printf '\001\000'; cat tests/fixtures/workdir/mptool-sim.ini; } >"$corpus/toolfiles/mptool-sim-ini"
cp tests/fixtures/linux/mountinfo "$corpus/linuxtext/mountinfo"
cp tests/fixtures/linux/swaps "$corpus/linuxtext/swaps"
n=0
while IFS= read -r -d '' f; do
  n=$((n + 1))
  cp "$f" "$corpus/linuxtext/uevent-$n"
done < <(find tests/fixtures/linux/sys -name uevent -print0)

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TMPDIR="${TMPDIR:-/tmp}"
status=0
max_len() {
  case "$1" in
    cfgparser_fuzz) echo 16384 ;;
    pgdecode_fuzz) echo 4096 ;;
    devreply_fuzz | opalreply_fuzz) echo 8192 ;;
    fwimage_fuzz) echo 8192 ;;
    mediasize_fuzz) echo 64 ;;
    toolfiles_fuzz | panelfiles_fuzz) echo 4096 ;;
    linuxtext_fuzz | simline_fuzz) echo 4096 ;;
    bulkonly_fuzz | redirport_fuzz) echo 4096 ;;
  esac
}
fixed_runs() {
  case "$1" in
    cfgparser_fuzz) echo 2500 ;;
    pgdecode_fuzz) echo 20000 ;;
    devreply_fuzz | opalreply_fuzz | linuxtext_fuzz) echo 15000 ;;
    fwimage_fuzz) echo 2800 ;;
    mediasize_fuzz) echo 6000 ;;
    toolfiles_fuzz) echo 600 ;;
    panelfiles_fuzz) echo 80 ;;
    simline_fuzz) echo 70000 ;;
    bulkonly_fuzz) echo 600 ;;
    redirport_fuzz) echo 250 ;;
  esac
}
# Targets with a finding not yet mended: its input is kept in fuzz/open/ and
# the fixed-seed run of the test command leaves the target out until then.
open_findings=()
for target in "${targets[@]}"; do
  if [ -n "${MPTOOL_FUZZ_SEED:-}" ] && [[ " ${open_findings[*]} " == *" $target "* ]]; then
    echo "== $target: left out, open finding in fuzz/open/"
    continue
  fi
  echo "== $target: ${seconds}s"
  fixed=()
  if [ -n "${MPTOOL_FUZZ_SEED:-}" ]; then
    fixed=(-seed="$MPTOOL_FUZZ_SEED" -runs="$(fixed_runs "$target")")
  fi
  if ! "$build/fuzz/$target" "${fixed[@]}" -max_total_time="$seconds" -max_len="$(max_len "$target")" -timeout=10 \
      -rss_limit_mb=2048 -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$findings/$target-" \
      "$corpus/${target%_fuzz}" 2>"$build/$target.log"; then
    tail -n 40 "$build/$target.log"
    status=1
  else
    grep -E "^stat::(number_of_executed_units|new_units_added)" "$build/$target.log" || true
  fi
done
exit $status
