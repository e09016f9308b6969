# SPDX-License-Identifier: GPL-2.0-or-later
# Cross build for a Debian architecture, with Debian's own cross toolchain
# (crossbuild-essential-ARCH) and the multiarch libraries (libinih-dev:ARCH,
# libgtest-dev:ARCH):
#
#   cmake -B build-arch-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/debian-cross.cmake \
#         -DVOK_DEBIAN_ARCH=armhf
#
# scripts/test-arch installs those packages and runs this. The test programs
# are run through qemu-user (CMAKE_CROSSCOMPILING_EMULATOR) where the host
# cannot run them itself, so that ctest's discovery of the tests works too.

# CMake reads this file again for each check it compiles, where the cache is
# not there: the environment carries the architecture into those runs.
if(VOK_DEBIAN_ARCH)
  set(ENV{VOK_DEBIAN_ARCH} "${VOK_DEBIAN_ARCH}")
elseif(DEFINED ENV{VOK_DEBIAN_ARCH})
  set(VOK_DEBIAN_ARCH "$ENV{VOK_DEBIAN_ARCH}")
else()
  message(FATAL_ERROR "Set VOK_DEBIAN_ARCH to a Debian architecture (armhf, arm64, i386, ...)")
endif()

execute_process(
  COMMAND dpkg-architecture -a${VOK_DEBIAN_ARCH} -qDEB_HOST_GNU_TYPE
  OUTPUT_VARIABLE vok_cross_triplet OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
  RESULT_VARIABLE vok_cross_status)
if(NOT vok_cross_status EQUAL 0 OR NOT vok_cross_triplet)
  message(FATAL_ERROR "dpkg-architecture does not know the architecture '${VOK_DEBIAN_ARCH}'")
endif()
execute_process(
  COMMAND dpkg-architecture -a${VOK_DEBIAN_ARCH} -qDEB_HOST_MULTIARCH
  OUTPUT_VARIABLE vok_cross_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(
  COMMAND dpkg-architecture -a${VOK_DEBIAN_ARCH} -qDEB_HOST_GNU_CPU
  OUTPUT_VARIABLE vok_cross_cpu OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${vok_cross_cpu})
set(CMAKE_C_COMPILER ${vok_cross_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${vok_cross_triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${vok_cross_multiarch})

# The multiarch libraries live beside the host's under /usr: only the
# architecture's directories are searched for them, and pkg-config reads
# only the architecture's .pc files.
set(CMAKE_FIND_ROOT_PATH /usr/${vok_cross_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${vok_cross_multiarch}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# qemu-user's names for the processors where they differ from the GNU ones.
set(vok_cross_qemu ${vok_cross_cpu})
if(vok_cross_cpu MATCHES "^i.86$")
  set(vok_cross_qemu i386)
elseif(vok_cross_cpu STREQUAL "powerpc64le")
  set(vok_cross_qemu ppc64le)
endif()
execute_process(
  COMMAND dpkg-architecture -qDEB_BUILD_GNU_CPU
  OUTPUT_VARIABLE vok_build_cpu OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
# An amd64 machine runs i386 programs itself.
if(NOT vok_cross_cpu STREQUAL vok_build_cpu AND NOT (vok_build_cpu STREQUAL "x86_64" AND
                                                     vok_cross_qemu STREQUAL "i386"))
  find_program(vok_cross_emulator qemu-${vok_cross_qemu}-static)
  if(vok_cross_emulator)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${vok_cross_emulator})
  endif()
endif()
