# Cross build for the units' 32-bit ARM SoC (Debian armhf multiarch), with the
# unit tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)

# The multiarch loader and libraries live in the host root; pointing qemu at
# /usr/arm-linux-gnueabihf instead mixes the cross libc with them and crashes.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;/)

# -O2 as on the host trees: gcc 12's -O3 raises false -Wrestrict warnings
# inside std::string.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")

# The ABI note about parameter passing changed in GCC 7.1 concerns code mixed
# with objects built by gcc older than 7; nothing here is.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
