# A cross build for a Debian architecture. Each cross preset is named after its architecture
# (SIGEXIT_DEBIAN_ARCH) and sets SIGEXIT_TRIPLE, CMAKE_SYSTEM_PROCESSOR and, where the kernel
# cannot run the binaries itself, SIGEXIT_QEMU. The compiler is the cross g++, or clang++
# aimed at the same triple with -DSIGEXIT_CROSS_COMPILER=clang++.
if(NOT SIGEXIT_TRIPLE)
  message(FATAL_ERROR "no SIGEXIT_TRIPLE: configure with a cross preset, e.g. cmake --preset arm64")
endif()
# What this file is given, which a build configured the same way again needs (the package
# test's), and so does each try_compile project, which reads this file again.
set(SIGEXIT_CROSS_VARIABLES SIGEXIT_DEBIAN_ARCH SIGEXIT_TRIPLE CMAKE_SYSTEM_PROCESSOR SIGEXIT_QEMU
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

# Debian's cross toolchain keeps the target's C library in /usr/<triple>, multiarch packages
# (GoogleTest) theirs in /usr/lib/<triple>: libraries, headers and packages are looked for
# there and on the host's paths; programs (the tools that run during the build) on the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${SIGEXIT_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# CMake runs the target's programs under the emulator, which finds their libraries under the
# cross toolchain's root. A program that one of them execs goes through binfmt_misc, which
# starts the same emulator: QEMU_LD_PREFIX tells it where the libraries are.
if(SIGEXIT_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SIGEXIT_QEMU} -L /usr/${SIGEXIT_TRIPLE} CACHE STRING "Runs the target's programs")
  set(SIGEXIT_LD_PREFIX /usr/${SIGEXIT_TRIPLE})
endif()
