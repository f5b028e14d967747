# The line the program prints, with the number that the target's own <signal.h> gives
# SIGUSR1 (10 on most Linux architectures, 16 on MIPS and PA-RISC, 30 on Alpha and SPARC):
# the one place that every check takes it from. SIGEXIT_LINE for the checks written in shell,
# expected-line for scripts that check a build from outside (and sigusr1, the number alone,
# for the model's words), and expected_line.hpp for the harness and all that builds on it.
# SIGEXIT_TARGET_COMPILER is the compiler aimed at the target, which
# cmake/shared_libraries.cmake asks too.
set(SIGEXIT_TARGET_COMPILER ${CMAKE_CXX_COMPILER})
if(CMAKE_CXX_COMPILER_TARGET)
  list(APPEND SIGEXIT_TARGET_COMPILER "${CMAKE_CXX_COMPILE_OPTIONS_TARGET}${CMAKE_CXX_COMPILER_TARGET}")
endif()
file(WRITE ${PROJECT_BINARY_DIR}/sigusr1.hpp "#include <signal.h>\nsigexit_sigusr1 = SIGUSR1\n")
execute_process(
  COMMAND ${SIGEXIT_TARGET_COMPILER} -E -P -x c++ ${PROJECT_BINARY_DIR}/sigusr1.hpp
  OUTPUT_VARIABLE preprocessed
  RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT preprocessed MATCHES "sigexit_sigusr1 = ([0-9]+)")
  message(FATAL_ERROR "Cannot find the number of SIGUSR1 in the target's <signal.h>")
endif()
set(sigusr1 ${CMAKE_MATCH_1})
set(SIGEXIT_LINE "signal ${sigusr1} recieved")
file(WRITE ${PROJECT_BINARY_DIR}/expected-line "${SIGEXIT_LINE}\n")
file(WRITE ${PROJECT_BINARY_DIR}/sigusr1 "${sigusr1}\n")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/expected_line.hpp CONTENT "\
// Made by cmake/expected_line.cmake from the target's <signal.h>: the line that sigexit prints.
#pragma once

namespace harness {
inline constexpr char expected_line[] = \"@SIGEXIT_LINE@\\n\";
// Where it is made, for a failure's message: a tool that finds another line says where the
// one that it expected comes from, beside what was printed.
inline constexpr char expected_line_source[] =
    \"the expected line is made by cmake/expected_line.cmake: the build's expected-line file\";
}  // namespace harness
" @ONLY)

# BUFSIZ of the target's <stdio.h>, the headers that the program is compiled with (musl's for
# the musl build, whose tests are the host's): the size of the buffer that main gives stdout,
# for the checks of the program's calls (generated/target_stdio.hpp).
set(stdio_headers)
if(SIGEXIT_LIBC STREQUAL "musl")
  set(stdio_headers -nostdinc -isystem ${musl_include})
endif()
file(WRITE ${PROJECT_BINARY_DIR}/bufsiz.hpp "#include <stdio.h>\nsigexit_bufsiz = BUFSIZ\n")
execute_process(
  COMMAND ${SIGEXIT_TARGET_COMPILER} ${stdio_headers} -E -P -x c++ ${PROJECT_BINARY_DIR}/bufsiz.hpp
  OUTPUT_VARIABLE preprocessed
  RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT preprocessed MATCHES "sigexit_bufsiz = ([0-9]+)")
  message(FATAL_ERROR "Cannot find BUFSIZ in the target's <stdio.h>")
endif()
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/target_stdio.hpp CONTENT "\
// Made by cmake/expected_line.cmake from the target's <stdio.h>, as the program sees it.
#pragma once

namespace harness {
inline constexpr unsigned long target_bufsiz = ${CMAKE_MATCH_1};  // BUFSIZ
}  // namespace harness
")
