# Debian's sparc64: the cross compiler from g++-sparc64-linux-gnu, run under qemu-user.
set(SIGEXIT_DEBIAN_ARCH sparc64)
set(SIGEXIT_TRIPLE sparc64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR sparc64)
set(SIGEXIT_QEMU qemu-sparc64-static)
# A port: Debian 12's archive has no sparc64, nor GoogleTest for it.
set(SIGEXIT_DEBIAN_PORT ON)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
