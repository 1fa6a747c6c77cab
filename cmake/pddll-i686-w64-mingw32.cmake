# A toolchain file for building a driver as a 32-bit Windows DLL with
# Debian's mingw-w64 (apt-get install g++-mingw-w64-i686-posix), installed
# with the pddll package:
#   cmake -DCMAKE_TOOLCHAIN_FILE=<prefix>/share/pddll/cmake/i686-w64-mingw32.cmake
#         -DCMAKE_FIND_ROOT_PATH=<prefix> -DCMAKE_PREFIX_PATH=<prefix> ...
# pddll_add_driver links the GCC runtime in statically; this file makes every
# other program and library of the build static too, so nothing needs
# libstdc++-6.dll or libgcc_s_dw2-1.dll at run time.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(triple i686-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_OBJDUMP ${triple}-objdump CACHE FILEPATH "")
set(CMAKE_STRIP ${triple}-strip CACHE FILEPATH "")

list(APPEND CMAKE_FIND_ROOT_PATH /usr/${triple})  # beside any the caller gives (the pddll prefix)

# Programs (ptzhost, wine) are the build machine's; everything else the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
