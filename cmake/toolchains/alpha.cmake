# Debian's alpha: the cross compiler from g++-alpha-linux-gnu, run under qemu-user.
set(SIGEXIT_DEBIAN_ARCH alpha)
set(SIGEXIT_TRIPLE alpha-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR alpha)
set(SIGEXIT_QEMU qemu-alpha-static)
# A port: Debian 12's archive has no alpha, nor GoogleTest for it.
set(SIGEXIT_DEBIAN_PORT ON)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
