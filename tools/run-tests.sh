#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test, then builds the tests that
# drive threads with ThreadSanitizer and runs them. The README's test command.
set -euo pipefail
cd "$(dirname "$0")/.."

./tools/install-deps.sh

build=build/asan
cmake -S . -B "$build" -G Ninja -DMPTOOL_SANITIZE=ON -DMPTOOL_WERROR=ON >/dev/null
# The line tests run on a throwaway PostgreSQL cluster in "$build/line-pg"
# (ctest fixture line_db: made once per ctest run, stopped by its cleanup
# test); this stops it too when the run is cut short.
trap './tools/pgcluster.sh stop "$build/line-pg" >/dev/null 2>&1 || true' EXIT
cmake --build "$build" -j2

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" --output-on-failure -j2

# ThreadSanitizer: a build of its own with only the test binaries that run
# several threads (the library, the engine, the simulated line and the
# concurrency tests: the test binaries marked THREADS in tests/); no
# benchmarks, no fuzzers.
tsan_build=build/tsan
cmake -S . -B "$tsan_build" -G Ninja -DMPTOOL_TSAN=ON -DMPTOOL_WERROR=ON -DMPTOOL_BUILD_BENCH=OFF >/dev/null
cmake --build "$tsan_build" -j2 --target thread_tests
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tools/tsan.supp"
ctest --test-dir "$tsan_build" --output-on-failure -j2 -L threads

# The Debian packages: built from the checkout, installed, run and purged
# (tools/test-package.sh; a few minutes with a warm ccache).
./tools/test-package.sh

if [ -x tools/run-fuzzers.sh ]; then
  # A fixed seed: the same inputs on every run (tools/run-fuzzers.sh).
  MPTOOL_FUZZ_SEED=1 ./tools/run-fuzzers.sh 10
fi

# The Qt-free layers cross-built for Windows, their tests run under wine
# (tools/windows/run-portable-tests.sh; under a minute warm).
./tools/windows/run-portable-tests.sh
