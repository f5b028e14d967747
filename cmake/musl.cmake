# musl as a second C library, for the program and the interposer alone: what runs them (the
# tests, the tracer, the benchmark) stays on the host's glibc, for which GoogleTest exists, so
# the choice is made per target, not by a toolchain file. g++ compiles against musl's headers
# with libstdc++'s, of which the program uses only what needs no library (std::atomic,
# <cstdio>), and links with musl's specs file: its start files, its loader and its libc alone.
set(musl_specs /usr/lib/x86_64-linux-musl/musl-gcc.specs)
set(musl_include /usr/include/x86_64-linux-musl)
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR NOT CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  message(FATAL_ERROR "The musl build is made with the host's g++ for x86-64.")
endif()
if(NOT EXISTS ${musl_specs} OR NOT EXISTS /lib/ld-musl-x86_64.so.1)
  message(FATAL_ERROR "musl not found: make deps PRESET=musl, or apt-get install musl-dev")
endif()
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX MATCH "^[0-9]+" gcc_major ${CMAKE_CXX_COMPILER_VERSION})
set(libstdcxx_include /usr/include/c++/${gcc_major} /usr/include/x86_64-linux-gnu/c++/${gcc_major})

function(sigexit_use_musl target)
  # In C++20 mode libstdc++'s <atomic> reaches locale headers that need glibc's types.
  set_target_properties(${target} PROPERTIES CXX_STANDARD 17)
  set(includes)
  foreach(dir IN LISTS libstdcxx_include musl_include gcc_include)
    list(APPEND includes "SHELL:-isystem ${dir}")  # SHELL: keeps each -isystem with its folder
  endforeach()
  # libstdc++'s configuration tests glibc's version with __GLIBC_PREREQ, which musl lacks.
  target_compile_options(${target} PRIVATE -nostdinc ${includes} "-D__GLIBC_PREREQ(major,minor)=0")
  target_link_options(${target} PRIVATE "SHELL:-specs ${musl_specs}")
endfunction()
