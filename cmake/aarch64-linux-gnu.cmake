# Cross build for 64-bit Arm Linux with Debian's aarch64-linux-gnu compiler.
# Test binaries run under qemu-user, which finds the target's loader and
# libraries in the Debian multiarch root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(ZELVIK_TARGET_TRIPLE aarch64-linux-gnu)
set(ZELVIK_TARGET_ROOT /usr/${ZELVIK_TARGET_TRIPLE})

set(CMAKE_C_COMPILER ${ZELVIK_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZELVIK_TARGET_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH ${ZELVIK_TARGET_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(ZELVIK_QEMU qemu-aarch64)
if(ZELVIK_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZELVIK_QEMU} -L ${ZELVIK_TARGET_ROOT})
else()
  message(WARNING "qemu-aarch64 not found: the Arm64 tests cannot run on this machine")
endif()
