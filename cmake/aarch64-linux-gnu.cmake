# Cross build for 64-bit Arm Linux with Debian's cross toolchain (g++-aarch64-linux-gnu):
#   cmake -S . -B build-arm64 -G Ninja --toolchain cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=Release
# The programs link statically, as on x86-64. Tests built this way run under qemu-aarch64-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# CTest runs the test executables through the emulator; -L finds the target's loader and shared
# libraries for anything that is not linked statically.
find_program(TARNWELL_QEMU_AARCH64 qemu-aarch64-static)
if(TARNWELL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARNWELL_QEMU_AARCH64} -L /usr/aarch64-linux-gnu)
endif()
set(TARNWELL_DEB_ARCHITECTURE arm64)
