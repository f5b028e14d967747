# Debian's armhf (32-bit ARM, hard float): the cross compiler from g++-arm-linux-gnueabihf, run under qemu-user.
set(SIGEXIT_DEBIAN_ARCH armhf)
set(SIGEXIT_TRIPLE arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(SIGEXIT_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
