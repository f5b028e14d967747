# Debian's hppa (PA-RISC): the cross compiler from g++-hppa-linux-gnu, run under qemu-user.
set(SIGEXIT_DEBIAN_ARCH hppa)
set(SIGEXIT_TRIPLE hppa-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR parisc)
set(SIGEXIT_QEMU qemu-hppa-static)
# A port: Debian 12's archive has no hppa, nor GoogleTest for it.
set(SIGEXIT_DEBIAN_PORT ON)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
