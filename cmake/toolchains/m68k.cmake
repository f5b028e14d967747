# Debian's m68k: the cross compiler from g++-m68k-linux-gnu, run under qemu-user.
set(SIGEXIT_DEBIAN_ARCH m68k)
set(SIGEXIT_TRIPLE m68k-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR m68k)
set(SIGEXIT_QEMU qemu-m68k-static)
# A port: Debian 12's archive has no m68k, nor GoogleTest for it.
set(SIGEXIT_DEBIAN_PORT ON)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
