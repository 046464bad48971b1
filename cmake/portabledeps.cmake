# What the portable build needs besides the compiler: GoogleTest, Boost's
# headers, zlib (for the image tests) and, on Linux, OpenSSL's libcrypto (the
# UI lock's primitives; CNG on Windows). A native portable build takes the
# system's packages; the Windows cross build compiles GoogleTest from Debian's
# `googletest` sources with the cross compiler, uses Debian's Boost headers
# (header-only parts) and the mingw-w64 zlib.
if(NOT WIN32)
  find_package(Boost 1.74 REQUIRED)
  find_package(GTest REQUIRED)
  find_package(ZLIB REQUIRED)
  find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
  return()
endif()

set(MPTOOL_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources (Debian's googletest package)")
if(NOT EXISTS ${MPTOOL_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${MPTOOL_GOOGLETEST_SOURCE} (tools/install-deps.sh installs googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(${MPTOOL_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# GoogleTest's own code is not held to our warning flags.
foreach(t gtest gtest_main gmock gmock_main)
  target_compile_options(${t} PRIVATE -w)
endforeach()
# GoogleTest's own build names its targets GTest::gtest and GTest::gmock too.

# Boost's headers from the build machine, through a folder that holds nothing
# else, so that no other header of the build machine is seen.
set(MPTOOL_BOOST_HEADERS /usr/include/boost CACHE PATH "Boost's header folder (Debian's libboost-dev)")
if(NOT EXISTS ${MPTOOL_BOOST_HEADERS}/version.hpp)
  message(FATAL_ERROR "No Boost headers in ${MPTOOL_BOOST_HEADERS} (tools/install-deps.sh installs libboost-dev)")
endif()
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/boost-include)
file(CREATE_LINK ${MPTOOL_BOOST_HEADERS} ${CMAKE_BINARY_DIR}/boost-include/boost SYMBOLIC)
add_library(Boost::boost INTERFACE IMPORTED)
target_include_directories(Boost::boost SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/boost-include)

# The static zlib, so that the test programs need no zlib DLL beside them.
find_path(ZLIB_INCLUDE_DIR zlib.h REQUIRED)
find_library(ZLIB_STATIC_LIBRARY NAMES libz.a REQUIRED)
add_library(ZLIB::ZLIB STATIC IMPORTED)
set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION ${ZLIB_STATIC_LIBRARY}
                                            INTERFACE_INCLUDE_DIRECTORIES ${ZLIB_INCLUDE_DIR})
