# What the checks take from the target's own headers (musl's for the musl build). SIGUSR1's
# number (10 on most Linux architectures, 16 on MIPS and PA-RISC, 30 on Alpha and SPARC) makes
# the line the program prints: SIGEXIT_LINE for the checks in shell, the expected-line file for
# scripts and the model, generated/expected_line.hpp for the harness. BUFSIZ is the size of the
# buffer that main gives stdout (generated/target_stdio.hpp, for the checks of its calls). The
# model, which compares the program's calls with its own, reads both from target.json.
# The compiler aimed at the target; cmake/shared_libraries.cmake links with it too.
set(SIGEXIT_TARGET_COMPILER ${CMAKE_CXX_COMPILER})
if(CMAKE_CXX_COMPILER_TARGET)
  list(APPEND SIGEXIT_TARGET_COMPILER "${CMAKE_CXX_COMPILE_OPTIONS_TARGET}${CMAKE_CXX_COMPILER_TARGET}")
endif()
set(headers)
if(SIGEXIT_LIBC STREQUAL "musl")
  set(headers -nostdinc -isystem ${musl_include})
endif()
file(WRITE ${PROJECT_BINARY_DIR}/target_headers.hpp
     "#include <signal.h>\n#include <stdio.h>\nsigexit_sigusr1 = SIGUSR1, sigexit_bufsiz = BUFSIZ\n")
execute_process(COMMAND ${SIGEXIT_TARGET_COMPILER} ${headers} -E -P -x c++ ${PROJECT_BINARY_DIR}/target_headers.hpp
                OUTPUT_VARIABLE preprocessed RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT preprocessed MATCHES "sigexit_sigusr1 = ([0-9]+), sigexit_bufsiz = ([0-9]+)")
  message(FATAL_ERROR "Cannot find SIGUSR1 and BUFSIZ in the target's <signal.h> and <stdio.h>")
endif()
set(SIGEXIT_LINE "signal ${CMAKE_MATCH_1} recieved")
set(bufsiz ${CMAKE_MATCH_2})
file(WRITE ${PROJECT_BINARY_DIR}/expected-line "${SIGEXIT_LINE}\n")
file(WRITE ${PROJECT_BINARY_DIR}/target.json "{\"SIGUSR1\": ${CMAKE_MATCH_1}, \"BUFSIZ\": ${bufsiz}}\n")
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
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/target_stdio.hpp CONTENT "\
// Made by cmake/expected_line.cmake from the target's <stdio.h>, as the program sees it.
#pragma once

namespace harness {
inline constexpr unsigned long target_bufsiz = @bufsiz@;  // BUFSIZ
}  // namespace harness
" @ONLY)
