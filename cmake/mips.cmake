# Cross build for the radio module's 32-bit big-endian MIPS (Debian's cross
# compiler, no multiarch libraries): only the module's libraries, programs
# and the tests that need no network namespace (QZ_MODULE_ONLY), run under
# qemu-user. GoogleTest and zlib are built from Debian's source packages.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/mips-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips;-L;/usr/mips-linux-gnu)

set(QZ_MODULE_ONLY ON CACHE BOOL "" FORCE)

set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
# 64-bit atomics are library calls on 32-bit MIPS.
set(CMAKE_CXX_STANDARD_LIBRARIES "-latomic" CACHE STRING "")
