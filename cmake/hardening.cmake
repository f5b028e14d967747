# The OpenSSF compiler-hardening guide's flags, beyond what Debian 12's dpkg-buildflags gives
# a package: fortify level 3, stack-clash protection, control-flow protection on x86, and
# immediate binding always.
include(CheckPIESupported)
include(CheckCXXCompilerFlag)
check_pie_supported()
# clang 14 has no stack-clash protection for arm64, riscv64 or MIPS, and g++ 12 no stack
# protector for PA-RISC; each only warns that the option goes unused: -Werror makes it fail.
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
  # AddressSanitizer checks the same calls itself and does not mix with the checking variants.
  if(NOT SIGEXIT_SANITIZE)
    target_compile_options(${target} PRIVATE -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3)
  endif()
  # Debian 12's C start files carry no CET marking, so the binary ends up unmarked; forcing
  # the marking would protect nothing.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i[3-6]86)$")
    target_compile_options(${target} PRIVATE -fcf-protection)
  endif()
  target_link_options(${target} PRIVATE -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
endfunction()
