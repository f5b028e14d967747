# Debian's mips64el: the cross compiler from g++-mips64el-linux-gnuabi64, run under qemu-user.
set(SIGEXIT_DEBIAN_ARCH mips64el)
set(SIGEXIT_TRIPLE mips64el-linux-gnuabi64)
set(CMAKE_SYSTEM_PROCESSOR mips64)
set(SIGEXIT_QEMU qemu-mips64el-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
