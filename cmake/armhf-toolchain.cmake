# Cross build for 32-bit ARM Linux, hard-float (arm-linux-gnueabihf), with
# Debian's g++-arm-linux-gnueabihf. The interpreter and NumPy headers come from
# the target folder made by scripts/armhf-sysroot.sh:
#
#   cmake -S . -B build/armhf/build -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake \
#     -DBARCORE_ARMHF_SYSROOT=$PWD/build/armhf/sysroot
#
# The C library and libstdc++ are the cross toolchain's own; the target folder
# supplies only CPython 3.13's and NumPy's headers (and, at test time, the
# interpreter run under qemu-arm).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(BARCORE_ARMHF_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${BARCORE_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${BARCORE_ARMHF_TRIPLET}-g++)

# Compiler checks run in their own projects; hand the folder on to them.
if(NOT BARCORE_ARMHF_SYSROOT AND DEFINED ENV{BARCORE_ARMHF_SYSROOT})
  set(BARCORE_ARMHF_SYSROOT "$ENV{BARCORE_ARMHF_SYSROOT}")
endif()
if(NOT BARCORE_ARMHF_SYSROOT)
  get_filename_component(BARCORE_ARMHF_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/armhf/sysroot" ABSOLUTE)
endif()
set(BARCORE_ARMHF_SYSROOT "${BARCORE_ARMHF_SYSROOT}" CACHE PATH "Target folder from scripts/armhf-sysroot.sh")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BARCORE_ARMHF_SYSROOT)

set(CMAKE_FIND_ROOT_PATH "${BARCORE_ARMHF_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# What cmake/barcore.cmake would otherwise ask the (host) interpreter for.
set(BARCORE_PYTHON_INCLUDE_DIRS
  "${BARCORE_ARMHF_SYSROOT}/usr/include/python3.13"
  "${BARCORE_ARMHF_SYSROOT}/usr/include/${BARCORE_ARMHF_TRIPLET}/python3.13")
# Debian's pyconfig.h is a wrapper that includes
# <arm-linux-gnueabihf/python3.13/pyconfig.h>, so the folder's usr/include has
# to be searchable too; searched after the toolchain's own system headers, it
# cannot replace the C library headers the build links against.
string(APPEND CMAKE_CXX_FLAGS_INIT " -idirafter ${BARCORE_ARMHF_SYSROOT}/usr/include")
set(BARCORE_NUMPY_INCLUDE_DIR "${BARCORE_ARMHF_SYSROOT}/usr/lib/python3/dist-packages/numpy/_core/include")
set(BARCORE_EXT_SUFFIX ".cpython-313-${BARCORE_ARMHF_TRIPLET}.so")

foreach(header "usr/include/python3.13/Python.h"
               "usr/include/${BARCORE_ARMHF_TRIPLET}/python3.13/pyconfig.h"
               "usr/lib/python3/dist-packages/numpy/_core/include/numpy/arrayobject.h")
  if(NOT EXISTS "${BARCORE_ARMHF_SYSROOT}/${header}")
    message(FATAL_ERROR "${BARCORE_ARMHF_SYSROOT}/${header} is missing: run scripts/armhf-sysroot.sh")
  endif()
endforeach()
