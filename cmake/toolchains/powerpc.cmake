# Debian's powerpc (32-bit POWER): the cross compiler from g++-powerpc-linux-gnu, run under qemu-user.
set(SIGEXIT_DEBIAN_ARCH powerpc)
set(SIGEXIT_TRIPLE powerpc-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR ppc)
set(SIGEXIT_QEMU qemu-ppc-static)
# A port: Debian 12's archive has no powerpc, nor GoogleTest for it.
set(SIGEXIT_DEBIAN_PORT ON)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
