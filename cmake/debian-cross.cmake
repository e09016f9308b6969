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

#
# Where the multiarch libraries cannot be installed beside the host's (an
# architecture the host's security updates no longer carry, whose C library
# then lags the host's), scripts/test-arch unpacks them into a directory
# instead: -DVOK_CROSS_SYSROOT=DIR. The C library and libstdc++ then come
# from the cross toolchain's own copies under /usr/TRIPLET.

# CMake reads this file again for each check it compiles, where the cache is
# not there: the environment carries the settings into those runs.
foreach(vok_cross_setting VOK_DEBIAN_ARCH VOK_CROSS_SYSROOT)
  if(${vok_cross_setting})
    set(ENV{${vok_cross_setting}} "${${vok_cross_setting}}")
  elseif(DEFINED ENV{${vok_cross_setting}})
    set(${vok_cross_setting} "$ENV{${vok_cross_setting}}")
  endif()
endforeach()
if(NOT VOK_DEBIAN_ARCH)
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
set(ENV{PKG_CONFIG_PATH} "")
if(VOK_CROSS_SYSROOT)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${VOK_CROSS_SYSROOT})
  set(ENV{PKG_CONFIG_LIBDIR} "${VOK_CROSS_SYSROOT}/usr/lib/${vok_cross_multiarch}/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${VOK_CROSS_SYSROOT}")
  # No C library of the architecture where its programs look for it: the
  # programs built here name the cross toolchain's loader and libraries
  # themselves, so that qemu runs them however they are started (a test
  # starts vok with an environment of its own) and installed copies too. An
  # RPATH, not a RUNPATH: libstdc++ finds libm through it as well.
  file(GLOB vok_cross_libc /usr/${vok_cross_triplet}/lib*/libc.so.6)
  list(GET vok_cross_libc 0 vok_cross_libc)
  get_filename_component(vok_cross_libc_dir ${vok_cross_libc} DIRECTORY)
  execute_process(COMMAND readelf -l ${vok_cross_libc} OUTPUT_VARIABLE vok_cross_headers)
  string(REGEX MATCH "interpreter: ([^]]*)" vok_cross_interpreter "${vok_cross_headers}")
  set(CMAKE_EXE_LINKER_FLAGS_INIT
      "-Wl,--dynamic-linker=/usr/${vok_cross_triplet}${CMAKE_MATCH_1} -Wl,--disable-new-dtags -Wl,-rpath,${vok_cross_libc_dir}:/usr/${vok_cross_triplet}/lib:${VOK_CROSS_SYSROOT}/usr/lib/${vok_cross_multiarch}")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${vok_cross_multiarch}/pkgconfig:/usr/share/pkgconfig")
endif()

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
