# Debian's riscv64: the cross compiler from g++-riscv64-linux-gnu, run under qemu-user.
set(SIGEXIT_DEBIAN_ARCH riscv64)
set(SIGEXIT_TRIPLE riscv64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(SIGEXIT_QEMU qemu-riscv64-static)
# A port: Debian 12's archive has no riscv64, nor GoogleTest for it.
set(SIGEXIT_DEBIAN_PORT ON)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
