# The shared libraries that the program needs on glibc: the C library, and libgcc_s, the
# unwinder that glibc's pthread_exit uses. Their names differ between architectures
# (libc.so.6.1 on Alpha, libgcc_s.so.2 on m68k, libgcc_s.so.4 on PA-RISC), so they are read
# from a program that the target's compiler links, and each one's Debian package from the
# shlibs file of the package holding it (the target's own, or its cross build for the toolchain).
#   SIGEXIT_LIBC_SONAME, SIGEXIT_UNWINDER_SONAME       libc.so.6, libgcc_s.so.1 on x86-64
#   SIGEXIT_LIBC_PACKAGE, SIGEXIT_UNWINDER_PACKAGE     libc6, libgcc-s1 on x86-64
# A package is empty where dpkg does not know the file.
if(SIGEXIT_LIBC STREQUAL "musl")
  return()  # musl's loader and libc are one library, and pthread_exit unwinds nothing
endif()
find_program(SIGEXIT_READELF NAMES ${CMAKE_READELF} readelf REQUIRED)
set(linked ${PROJECT_BINARY_DIR}/shared_libraries)
file(WRITE ${linked}.cpp "int main() { return 0; }\n")
execute_process(COMMAND ${SIGEXIT_TARGET_COMPILER} ${linked}.cpp -o ${linked} -Wl,--no-as-needed -lgcc_s
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${SIGEXIT_READELF} -d ${linked} OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)

# The soname that the linked program needs whose name begins with NAME (libc.so), and the
# Debian package that depending on it means, as the shlibs file of the package holding it
# says ("libgcc_s 4 libgcc-s4:hppa" gives libgcc-s4).
function(sigexit_shared_library name out_soname out_package)
  string(REPLACE ".so" "" base ${name})
  if(NOT dynamic MATCHES "\\(NEEDED\\)[^[]*\\[(${base}\\.so\\.([^]]+))\\]")
    message(FATAL_ERROR "A program that ${CMAKE_CXX_COMPILER} links for the target needs no ${name}")
  endif()
  set(soname ${CMAKE_MATCH_1})
  string(REPLACE "." "\\." entry "^${base} ${CMAKE_MATCH_2} ")
  execute_process(COMMAND ${SIGEXIT_TARGET_COMPILER} -print-file-name=${soname}
                  OUTPUT_VARIABLE file OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(real ${file} REALPATH)
  set(package "")
  # dpkg knows the file by the path that its package ships, which may differ from the
  # compiler's by a symbolic link (/lib and /usr/lib): the package is found by the file's name.
  execute_process(COMMAND dpkg-query -S "*/${soname}" OUTPUT_VARIABLE owners ERROR_QUIET)
  string(REPLACE "\n" ";" owners "${owners}")
  foreach(owner IN LISTS owners)
    if(owner MATCHES "^([^ ,]+): (.+)$")
      get_filename_component(path ${CMAKE_MATCH_2} REALPATH)
      if(path STREQUAL real)
        execute_process(COMMAND dpkg-query --control-path ${CMAKE_MATCH_1} shlibs
                        OUTPUT_VARIABLE shlibs OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(EXISTS "${shlibs}")
          file(STRINGS ${shlibs} entries REGEX "${entry}")
          if(entries MATCHES "^[^ ]+ [^ ]+ ([^ :]+)")
            set(package ${CMAKE_MATCH_1})
          endif()
        endif()
        break()
      endif()
    endif()
  endforeach()
  set(${out_soname} ${soname} PARENT_SCOPE)
  set(${out_package} "${package}" PARENT_SCOPE)
endfunction()

sigexit_shared_library(libc.so SIGEXIT_LIBC_SONAME SIGEXIT_LIBC_PACKAGE)
sigexit_shared_library(libgcc_s.so SIGEXIT_UNWINDER_SONAME SIGEXIT_UNWINDER_PACKAGE)
message(STATUS "The program needs ${SIGEXIT_LIBC_SONAME} (${SIGEXIT_LIBC_PACKAGE}) and ${SIGEXIT_UNWINDER_SONAME} (${SIGEXIT_UNWINDER_PACKAGE})")
