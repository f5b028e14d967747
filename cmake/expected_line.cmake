# The line the program prints, with the number that the target's own <signal.h> gives
# SIGUSR1 (10 on most Linux architectures, 16 on MIPS), for the checks written in shell,
# and in expected-line for scripts that check a build from outside.
set(target_flag)
if(CMAKE_CXX_COMPILER_TARGET)
  set(target_flag "${CMAKE_CXX_COMPILE_OPTIONS_TARGET}${CMAKE_CXX_COMPILER_TARGET}")
endif()
file(WRITE ${PROJECT_BINARY_DIR}/sigusr1.hpp "#include <signal.h>\nsigexit_sigusr1 = SIGUSR1\n")
execute_process(
  COMMAND ${CMAKE_CXX_COMPILER} ${target_flag} -E -P -x c++ ${PROJECT_BINARY_DIR}/sigusr1.hpp
  OUTPUT_VARIABLE preprocessed
  RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT preprocessed MATCHES "sigexit_sigusr1 = ([0-9]+)")
  message(FATAL_ERROR "Cannot find the number of SIGUSR1 in the target's <signal.h>")
endif()
set(sigusr1 ${CMAKE_MATCH_1})
set(SIGEXIT_LINE "signal ${sigusr1} recieved")
file(WRITE ${PROJECT_BINARY_DIR}/expected-line "${SIGEXIT_LINE}\n")
