# Cross build for 64-bit Windows with Debian's mingw-w64 posix-thread compilers
# (package g++-mingw-w64-x86-64-posix). The win32-thread variant will not do:
# its steady_clock is the wall clock and it has no std::mutex for GoogleTest.
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64-posix.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A static runtime: the .exe runs without mingw's DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# CTest runs the Windows tests through wine.
find_program(BUCKETBENCH_WINE NAMES wine wine64)
if(BUCKETBENCH_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BUCKETBENCH_WINE})
else()
  message(WARNING "wine not found: the Windows tests are built but cannot run here (apt-get install wine wine64).")
endif()
