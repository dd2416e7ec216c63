# Cross build for the board: 32-bit ARM, hard-float ABI, with Debian's cross compiler
# (g++-arm-linux-gnueabihf). Programs and tests run through qemu-arm (qemu-user), so ctest and
# test discovery work without binfmt registration.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# Everything is built by this one compiler, so the notes on argument passing that changed
# against GCC 6 and older say nothing here.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

set(BOARD_ARMHF_ROOT /usr/arm-linux-gnueabihf)
# At run time the programs load Debian's armhf libraries from the host root, as on the board:
# the dynamic loader, the C and C++ libraries and libfmt9 of one release. The cross compiler's
# own copy of the C library (BOARD_ARMHF_ROOT) can be an older build whose loader does not
# match the armhf libc that libfmt9 pulls in.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;/)

# Libraries for the board come from the cross root and Debian's armhf multiarch packages
# ({fmt}: libfmt-dev:armhf); header-only ones (asio, CLI11) from /usr/include, which the
# cross compiler searches too.
set(CMAKE_FIND_ROOT_PATH ${BOARD_ARMHF_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# GoogleTest built for the board from Debian's googletest sources.
set(GTest_DIR ${CMAKE_CURRENT_LIST_DIR}/../armhf CACHE PATH "GoogleTest from source")
