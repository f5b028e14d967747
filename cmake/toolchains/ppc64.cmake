# Debian's ppc64 (POWER, big-endian): the cross compiler from g++-powerpc64-linux-gnu, run under qemu-user.
set(SIGEXIT_DEBIAN_ARCH ppc64)
set(SIGEXIT_TRIPLE powerpc64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR ppc64)
set(SIGEXIT_QEMU qemu-ppc64-static)
# A port: Debian 12's archive has no ppc64, nor GoogleTest for it.
set(SIGEXIT_DEBIAN_PORT ON)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
