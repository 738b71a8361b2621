# Cross build for the recorder's 32-bit ARM (hard-float) system with Debian's
# cross compiler and the armhf libraries of a multiarch installation
# (scripts/setup.d/armhf.sh installs both). Test programs run under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(UPDATE_ARMHF_TRIPLET arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${UPDATE_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${UPDATE_ARMHF_TRIPLET}-g++)
set(CMAKE_STRIP ${UPDATE_ARMHF_TRIPLET}-strip CACHE FILEPATH "strip for the target")

# Multiarch keeps the armhf libraries under the host's /usr; the cross
# compiler already searches /usr/lib/arm-linux-gnueabihf. Find packages and
# libraries only there (and headers in /usr/include), never the host's.
set(CMAKE_LIBRARY_ARCHITECTURE ${UPDATE_ARMHF_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${UPDATE_ARMHF_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${UPDATE_ARMHF_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# qemu-arm (user mode) runs the test programs on the build machine: ctest and
# the test discovery go through it. The programs load the armhf loader and
# libraries of the multiarch installation (/lib/ld-linux-armhf.so.3,
# libstdc++6:armhf). No "-L /usr/arm-linux-gnueabihf": with the cross
# toolchain's copy of the C library, pthread_create crashes under qemu 7.2.
find_program(UPDATE_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(UPDATE_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${UPDATE_QEMU_ARM})
endif()
