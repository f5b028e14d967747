# The shared libraries that the program needs on glibc, as the target's own files name them:
# the C library, and libgcc_s, the unwinder that glibc's pthread_exit uses. Their names
# differ between architectures (libc.so.6.1 on Alpha, libgcc_s.so.2 on m68k, libgcc_s.so.4
# on PA-RISC), so each is read from the shared object that the compiler links for it, and its
# Debian package from the shlibs file of the package that holds that object (the target's
# own package, or its cross build for the toolchain).
#   SIGEXIT_LIBC_SONAME, SIGEXIT_UNWINDER_SONAME       libc.so.6, libgcc_s.so.1 on x86-64
#   SIGEXIT_LIBC_PACKAGE, SIGEXIT_UNWINDER_PACKAGE     libc6, libgcc-s1 on x86-64
# A package is empty where dpkg does not know the file.
if(SIGEXIT_LIBC STREQUAL "musl")
  return()  # musl's loader and libc are one library, and pthread_exit unwinds nothing
endif()
find_program(SIGEXIT_READELF NAMES ${CMAKE_READELF} readelf REQUIRED)

# The shared object that the compiler links for NAME (libgcc_s.so, say), through the linker
# script that names it where there is one (GROUP ( libgcc_s.so.4 -lgcc )).
function(sigexit_shared_object name out)
  if(IS_ABSOLUTE ${name})
    set(file ${name})
  else()
    execute_process(COMMAND ${SIGEXIT_TARGET_COMPILER} -print-file-name=${name}
                    OUTPUT_VARIABLE file OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  endif()
  if(NOT IS_ABSOLUTE "${file}" OR NOT EXISTS "${file}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} finds no ${name} for the target")
  endif()
  file(READ ${file} magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    file(READ ${file} script)
    if(NOT script MATCHES "GROUP *\\( *([^ )]+)")
      message(FATAL_ERROR "${file} is neither a shared object nor a linker script that names one")
    endif()
    sigexit_shared_object(${CMAKE_MATCH_1} file)
  endif()
  set(${out} ${file} PARENT_SCOPE)
endfunction()

# The soname of the library that the compiler links for NAME, and the Debian package that
# depending on it means, as the shlibs file of the package holding it says
# ("libgcc_s 4 libgcc-s4:hppa" gives libgcc-s4).
function(sigexit_shared_library name out_soname out_package)
  sigexit_shared_object(${name} file)
  execute_process(COMMAND ${SIGEXIT_READELF} -d ${file} OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
  if(NOT dynamic MATCHES "\\(SONAME\\)[^[]*\\[([^]]+)\\]")
    message(FATAL_ERROR "${file} declares no soname")
  endif()
  set(soname ${CMAKE_MATCH_1})
  set(package "")
  # dpkg knows the file by the path that its package ships, which may differ from the
  # compiler's by a symbolic link (/lib and /usr/lib): the package is found by the file's name.
  get_filename_component(real ${file} REALPATH)
  get_filename_component(base ${file} NAME)
  execute_process(COMMAND dpkg-query -S "*/${base}" OUTPUT_VARIABLE owners ERROR_QUIET)
  string(REPLACE "\n" ";" owners "${owners}")
  foreach(owner IN LISTS owners)
    if(owner MATCHES "^([^ ,:]+(:[^ ,:]+)?): (.+)$")
      set(holder ${CMAKE_MATCH_1})
      get_filename_component(path ${CMAKE_MATCH_3} REALPATH)
      if(path STREQUAL real)
        execute_process(COMMAND dpkg-query --control-path ${holder} shlibs
                        OUTPUT_VARIABLE shlibs OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        string(REGEX MATCH "^(.+)\\.so\\.(.+)$" _ ${soname})
        string(REPLACE "." "\\." entry "^${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ")
        if(shlibs AND EXISTS ${shlibs})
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
