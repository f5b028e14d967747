# Debian's s390x: the cross compiler from g++-s390x-linux-gnu, run under qemu-user.
set(SIGEXIT_DEBIAN_ARCH s390x)
set(SIGEXIT_TRIPLE s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(SIGEXIT_QEMU qemu-s390x-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
