# Cross-building the Qt-free layers for 64-bit Windows with Debian's
# mingw-w64 (the posix thread model, for std::thread and std::mutex).
#   cmake -S . -B build/win -G Ninja -DCMAKE_TOOLCHAIN_FILE=tools/windows/mingw-w64.cmake
# With -DCMAKE_PREFIX_PATH=<Qt for Windows> the programs too
# (tools/windows/build-programs.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MPTOOL_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${MPTOOL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MPTOOL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MPTOOL_MINGW_TRIPLET}-windres)

# Libraries and headers come from the cross sysroot only; programs (ccache,
# ninja) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${MPTOOL_MINGW_TRIPLET})
# A Qt for Windows given by -DCMAKE_PREFIX_PATH (tools/windows/build-qt.sh)
# is a root of its own.
if(CMAKE_PREFIX_PATH)
  list(APPEND CMAKE_FIND_ROOT_PATH ${CMAKE_PREFIX_PATH})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs carry their runtime (libgcc, libstdc++, winpthread) so that
# they run under wine or on a station without the compiler's DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests run through wine.
find_program(MPTOOL_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(MPTOOL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MPTOOL_WINE})
endif()
