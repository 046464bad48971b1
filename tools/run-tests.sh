#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test. The README's test command.
set -euo pipefail
cd "$(dirname "$0")/.."

./tools/install-deps.sh

build=build/asan
cmake -S . -B "$build" -G Ninja -DMPTOOL_SANITIZE=ON -DMPTOOL_WERROR=ON >/dev/null
cmake --build "$build" -j2

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" --output-on-failure -j2

if [ -x tools/run-fuzzers.sh ]; then
  ./tools/run-fuzzers.sh 5
fi
