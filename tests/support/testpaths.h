// Where the tests and benchmarks find the checkout's files and the build's
// programs. The paths live in one small file (testpaths.cpp), not on the
// command line of every test file: a path there differs between two clones
// of the repository, and the compiler cache would then miss every test file
// of a fresh clone instead of this one.
#pragma once

namespace testpaths {

// The checkout's tests/fixtures.
const char *fixtures();
// The checkout itself.
const char *source();

// The build's programs (the portable build has only mptool-mkimage).
const char *cli();              // mptool-cli
const char *mkimage();          // mptool-mkimage
const char *seriallockHolder(); // tests/engine/seriallock_holder
const char *pgcluster();        // tools/pgcluster.sh of the checkout

} // namespace testpaths
