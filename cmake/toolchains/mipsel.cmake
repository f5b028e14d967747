# Debian's mipsel (32-bit MIPS, little-endian): the cross compiler from g++-mipsel-linux-gnu, run under qemu-user.
set(SIGEXIT_DEBIAN_ARCH mipsel)
set(SIGEXIT_TRIPLE mipsel-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(SIGEXIT_QEMU qemu-mipsel-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
