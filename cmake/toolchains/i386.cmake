# Debian's i386: the cross compiler from g++-i686-linux-gnu; the kernel runs it natively.
set(SIGEXIT_DEBIAN_ARCH i386)
set(SIGEXIT_TRIPLE i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
