# Debian's sh4 (SuperH): the cross compiler from g++-sh4-linux-gnu, run under qemu-user.
set(SIGEXIT_DEBIAN_ARCH sh4)
set(SIGEXIT_TRIPLE sh4-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR sh4)
set(SIGEXIT_QEMU qemu-sh4-static)
# A port: Debian 12's archive has no sh4, nor GoogleTest for it.
set(SIGEXIT_DEBIAN_PORT ON)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
