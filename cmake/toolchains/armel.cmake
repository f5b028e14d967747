# Debian's armel (32-bit ARM, soft float): the cross compiler from g++-arm-linux-gnueabi, run under qemu-user.
set(SIGEXIT_DEBIAN_ARCH armel)
set(SIGEXIT_TRIPLE arm-linux-gnueabi)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(SIGEXIT_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
