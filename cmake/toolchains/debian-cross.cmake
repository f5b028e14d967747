# A cross build for a Debian architecture. Each cross preset in CMakePresets.json is named
# after the architecture, which its base (cross) sets as SIGEXIT_DEBIAN_ARCH, and sets, as cache
# variables, SIGEXIT_TRIPLE, CMAKE_SYSTEM_PROCESSOR and SIGEXIT_QEMU where the kernel cannot
# run the binaries itself; the base port adds SIGEXIT_DEBIAN_PORT, for an architecture that
# Debian 12's archive lacks.
#
# The compiler is the architecture's cross g++, or clang++ aimed at the same triple with
# -DSIGEXIT_CROSS_COMPILER=clang++. Debian's cross toolchain keeps the target's C
# library in /usr/<triple>; multiarch packages (GoogleTest) put theirs in /usr/lib/<triple>.
if(NOT SIGEXIT_TRIPLE)
  message(FATAL_ERROR "no SIGEXIT_TRIPLE: configure with a cross preset, e.g. cmake --preset arm64")
endif()
# What this file is given, all of which a build configured the same way again needs (the
# package test's); each try_compile project, which reads this file again, sees them too.
set(SIGEXIT_CROSS_VARIABLES SIGEXIT_DEBIAN_ARCH SIGEXIT_TRIPLE CMAKE_SYSTEM_PROCESSOR SIGEXIT_QEMU SIGEXIT_DEBIAN_PORT
                            SIGEXIT_CROSS_COMPILER)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ${SIGEXIT_CROSS_VARIABLES})
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${SIGEXIT_TRIPLE})

set(SIGEXIT_CROSS_COMPILER g++ CACHE STRING "g++ (the cross g++) or clang++")
if(SIGEXIT_CROSS_COMPILER STREQUAL "clang++")
  set(CMAKE_CXX_COMPILER clang++)
  set(CMAKE_CXX_COMPILER_TARGET ${SIGEXIT_TRIPLE})
  set(compiler_package clang)
else()
  set(CMAKE_CXX_COMPILER ${SIGEXIT_TRIPLE}-g++)
  set(compiler_package g++-${SIGEXIT_TRIPLE})
endif()
find_program(cross_compiler ${CMAKE_CXX_COMPILER} NO_CACHE)
if(NOT cross_compiler)
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} not found: make deps PRESET=${SIGEXIT_DEBIAN_ARCH}, or apt-get install ${compiler_package}")
endif()

# GoogleTest for the target: Debian's multiarch package, or for a port, whose packages Debian
# 12's archive lacks, the sources that the build makes it from.
if(SIGEXIT_DEBIAN_PORT)
  set(SIGEXIT_GTEST_PACKAGE googletest)
else()
  set(SIGEXIT_GTEST_PACKAGE libgtest-dev:${SIGEXIT_DEBIAN_ARCH})
endif()

# Libraries, headers and packages are looked for there and on the host's paths; programs
# (the tools that run during the build) on the host's alone.
set(CMAKE_FIND_ROOT_PATH /usr/${SIGEXIT_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Everything built here that CMake runs, it runs under the emulator, which finds the
# target's libraries under the cross toolchain's root. A program that such a binary
# execs goes through binfmt_misc, which starts the same emulator; QEMU_LD_PREFIX
# tells it where the libraries are.
if(SIGEXIT_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SIGEXIT_QEMU} -L /usr/${SIGEXIT_TRIPLE} CACHE STRING "Runs the target's programs")
  set(SIGEXIT_LD_PREFIX /usr/${SIGEXIT_TRIPLE})
endif()
