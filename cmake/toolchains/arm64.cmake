# Debian's arm64: the cross compiler from g++-aarch64-linux-gnu, run under qemu-user.
set(SIGEXIT_DEBIAN_ARCH arm64)
set(SIGEXIT_TRIPLE aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(SIGEXIT_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
