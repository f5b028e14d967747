# The shared libraries that the program needs on glibc, the C library and libgcc_s (the
# unwinder of glibc's pthread_exit), whose names differ between architectures (libc.so.6.1 on
# Alpha, libgcc_s.so.4 on PA-RISC): read from a program that the target's compiler links, each
# with its Debian package, named after its soname (the package test checks them against
# dpkg-shlibdeps): SIGEXIT_LIBC_SONAME and SIGEXIT_LIBC_PACKAGE (libc.so.6, libc6 on x86-64),
# SIGEXIT_UNWINDER_SONAME and SIGEXIT_UNWINDER_PACKAGE (libgcc_s.so.1, libgcc-s1).
if(SIGEXIT_LIBC STREQUAL "musl")
  return()  # musl's loader and libc are one library, and pthread_exit unwinds nothing
endif()
find_program(SIGEXIT_READELF NAMES ${CMAKE_READELF} readelf REQUIRED)
set(linked ${PROJECT_BINARY_DIR}/shared_libraries)
file(WRITE ${linked}.cpp "int main() { return 0; }\n")
execute_process(COMMAND ${SIGEXIT_TARGET_COMPILER} ${linked}.cpp -o ${linked} -Wl,--no-as-needed -lgcc_s
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${SIGEXIT_READELF} -d ${linked} OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
# The soname of the library NAME in the linked program, and its package: libgcc-s4 for libgcc_s.so.4.
function(sigexit_shared_library name role)
  if(NOT dynamic MATCHES "\\(NEEDED\\)[^[]*\\[(${name}\\.so\\.([^]]+))\\]")
    message(FATAL_ERROR "A program that ${CMAKE_CXX_COMPILER} links for the target needs no ${name}.so")
  endif()
  set(SIGEXIT_${role}_SONAME ${CMAKE_MATCH_1} PARENT_SCOPE)
  string(REPLACE "_" "-" package "${name}${CMAKE_MATCH_2}")
  set(SIGEXIT_${role}_PACKAGE ${package} PARENT_SCOPE)
endfunction()
sigexit_shared_library(libc LIBC)
sigexit_shared_library(libgcc_s UNWINDER)
message(STATUS "The program needs ${SIGEXIT_LIBC_SONAME} (${SIGEXIT_LIBC_PACKAGE}) and ${SIGEXIT_UNWINDER_SONAME} (${SIGEXIT_UNWINDER_PACKAGE})")
