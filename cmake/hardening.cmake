# The compiler and linker hardening of the OpenSSF compiler-hardening guide for C and C++,
# for one target. It goes beyond what Debian 12's dpkg-buildflags gives a package
# (_FORTIFY_SOURCE=2, -fstack-protector-strong, relro, and -z now only with hardening=+all;
# PIE is g++'s own default): fortify level 3, stack-clash protection, control-flow
# protection on x86, and immediate binding always.
include(CheckPIESupported)
include(CheckCXXCompilerFlag)
check_pie_supported()
# clang 14 has no stack-clash protection for arm64, riscv64 or MIPS, and g++ 12 no stack
# protector for PA-RISC; each only warns that the option goes unused: the checks make that
# warning an error.
set(CMAKE_REQUIRED_FLAGS -Werror)
check_cxx_compiler_flag(-fstack-clash-protection SIGEXIT_STACK_CLASH_PROTECTION_APPLIES)
check_cxx_compiler_flag(-fstack-protector-strong SIGEXIT_STACK_PROTECTOR_APPLIES)
unset(CMAKE_REQUIRED_FLAGS)

function(sigexit_harden target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  if(SIGEXIT_STACK_PROTECTOR_APPLIES)
    target_compile_options(${target} PRIVATE -fstack-protector-strong)
  endif()
  if(SIGEXIT_STACK_CLASH_PROTECTION_APPLIES)
    target_compile_options(${target} PRIVATE -fstack-clash-protection)
  endif()
  # Level 3 checks objects whose size is known only at run time too; glibc 2.34 and
  # both compilers here support it. AddressSanitizer checks the same calls itself and
  # does not mix with the checking variants, so the sanitizer build goes without.
  if(NOT SIGEXIT_SANITIZE)
    target_compile_options(${target} PRIVATE -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3)
  endif()
  # Control-flow protection exists on x86 only. Debian 12's C start files carry no CET
  # marking, so the binary ends up unmarked; forcing the marking would protect nothing.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i[3-6]86)$")
    target_compile_options(${target} PRIVATE -fcf-protection)
  endif()
  # Full RELRO: relocations resolved at start, then made read-only; no executable stack.
  target_link_options(${target} PRIVATE -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
endfunction()
