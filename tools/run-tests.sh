#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test, then builds the tests that
# drive threads with ThreadSanitizer and runs them. The README's test command.
set -euo pipefail
cd "$(dirname "$0")/.."

# The compiler cache is set up here, not only in a developer's ccache.conf,
# so that a clone anywhere (CI's fresh clone, a second checkout, another
# machine) finds the objects of the last run: paths inside the checkout are
# hashed relative to it, and the folder a compiler runs in is left out of the
# hash of objects with debug information. A warm cache is most of what makes
# a second run quick; CCACHE_BASEDIR set by the caller wins.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR=1
# A hit hashes every header the file includes (Qt's and GoogleTest's are
# most of them); the inode cache keeps those hashes between compilations.
export CCACHE_INODECACHE=1

# stage NAME COMMAND...: runs a stage and notes its wall time, the CPU time
# of its processes (user + system) and the load average as it ends; the
# table is printed at the end. On a machine shared with other work the wall
# time alone says little; the CPU time compares between two runs.
stages=()
clk_tck=$(getconf CLK_TCK)
children_cpu() { # user + system ticks of the waited-for children of this script
  local st f
  st=$(<"/proc/$$/stat")
  read -r -a f <<<"${st##*) }" # from field 3 on, after the program's name
  echo $((f[13] + f[14]))      # fields 16 and 17: cutime, cstime
}
stage() {
  local name=$1 start=$SECONDS cpu
  shift
  cpu=$(children_cpu)
  "$@"
  cpu=$(($(children_cpu) - cpu))
  stages+=("$(printf '%-10s %6d s wall %7d s CPU   load %s' "$name" $((SECONDS - start)) $((cpu / clk_tck)) \
    "$(cut -d' ' -f1-3 /proc/loadavg)")")
  echo "run-tests: ${stages[-1]}"
}
print_stages() {
  [ ${#stages[@]} -gt 0 ] || return 0
  echo "run-tests: stage        wall         CPU   load average (1, 5, 15 min) at its end"
  printf 'run-tests: %s\n' "${stages[@]}"
}

stage deps ./tools/install-deps.sh

build=build/asan
stage configure cmake -S . -B "$build" -G Ninja -DMPTOOL_SANITIZE=ON -DMPTOOL_WERROR=ON >/dev/null
# The line tests run on a throwaway PostgreSQL cluster in "$build/line-pg"
# (ctest fixture line_db: made once per ctest run, stopped by its cleanup
# test); this stops it too when the run is cut short.
trap './tools/pgcluster.sh stop "$build/line-pg" >/dev/null 2>&1 || true; print_stages' EXIT
stage build cmake --build "$build" -j2

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export QT_QPA_PLATFORM=offscreen
stage ctest ctest --test-dir "$build" --output-on-failure -j2

# ThreadSanitizer: a build of its own with only the test binaries that run
# several threads (the library, the engine, the simulated line and the
# concurrency tests: the test binaries marked THREADS in tests/); no
# benchmarks, no fuzzers.
tsan_build=build/tsan
stage tsan-conf cmake -S . -B "$tsan_build" -G Ninja -DMPTOOL_TSAN=ON -DMPTOOL_WERROR=ON -DMPTOOL_BUILD_BENCH=OFF >/dev/null
stage tsan-build cmake --build "$tsan_build" -j2 --target thread_tests
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tools/tsan.supp"
stage tsan-ctest ctest --test-dir "$tsan_build" --output-on-failure -j2 -L threads

# The Debian packages: built from the checkout, installed, run and purged
# (tools/test-package.sh; a few minutes with a warm ccache).
stage package ./tools/test-package.sh

if [ -x tools/run-fuzzers.sh ]; then
  # A fixed seed: the same inputs on every run (tools/run-fuzzers.sh).
  stage fuzz env MPTOOL_FUZZ_SEED=1 ./tools/run-fuzzers.sh 10
fi

# The Qt-free layers cross-built for Windows, their tests run under wine
# (tools/windows/run-portable-tests.sh; under a minute warm).
stage windows ./tools/windows/run-portable-tests.sh
