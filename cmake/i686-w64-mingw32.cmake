# 32-bit Windows with Debian's mingw-w64. The -posix compilers give the
# standard thread library GoogleTest needs; -static keeps the GCC runtime and
# winpthread out of every import table.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(triple i686-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_OBJDUMP ${triple}-objdump CACHE FILEPATH "")
set(CMAKE_STRIP ${triple}-strip CACHE FILEPATH "")

list(APPEND CMAKE_FIND_ROOT_PATH /usr/${triple})  # beside any the caller gives

# The host-side libraries scripts/build-win32-deps.sh builds for this target
# (static pugixml and libpng, CLI11 and Boost headers), once a whole build of
# them is there: its stamp is written last.
get_filename_component(pddll_win32_deps ${CMAKE_CURRENT_LIST_DIR}/../build/deps/${triple} ABSOLUTE)
if(EXISTS ${pddll_win32_deps}/pddll-win32-deps.stamp)
  list(APPEND CMAKE_FIND_ROOT_PATH ${pddll_win32_deps})
  list(APPEND CMAKE_PREFIX_PATH ${pddll_win32_deps})
  set(ZLIB_USE_STATIC_LIBS ON)  # libpng's zlib linked in too, not zlib1.dll
endif()

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine, in a prefix of this build tree's own.
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
