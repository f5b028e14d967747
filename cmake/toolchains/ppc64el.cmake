# Debian's ppc64el: the cross compiler from g++-powerpc64le-linux-gnu, run under qemu-user.
set(SIGEXIT_DEBIAN_ARCH ppc64el)
set(SIGEXIT_TRIPLE powerpc64le-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(SIGEXIT_QEMU qemu-ppc64le-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
