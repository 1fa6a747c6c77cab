# 32-bit Windows with Debian's mingw-w64, for this project's own build. The
# compilers, the search rules and the static linking are those every driver
# author's build uses (pddll-i686-w64-mingw32.cmake, installed with the
# package); this file adds the project's own host-side libraries and the
# emulator its tests run under.
include(${CMAKE_CURRENT_LIST_DIR}/pddll-i686-w64-mingw32.cmake)
# Each driver of this tree says how it links: one of the test drivers must
# need the compiler's runtime DLLs.
unset(CMAKE_MODULE_LINKER_FLAGS_INIT)

# The host-side libraries scripts/build-win32-deps.sh builds for this target
# (static pugixml and libpng, CLI11 and Boost headers), once a whole build of
# them is there: its stamp is written last.
get_filename_component(pddll_win32_deps ${CMAKE_CURRENT_LIST_DIR}/../build/deps/${triple} ABSOLUTE)
if(EXISTS ${pddll_win32_deps}/pddll-win32-deps.stamp)
  list(APPEND CMAKE_FIND_ROOT_PATH ${pddll_win32_deps})
  list(APPEND CMAKE_PREFIX_PATH ${pddll_win32_deps})
  set(ZLIB_USE_STATIC_LIBS ON)  # libpng's zlib linked in too, not zlib1.dll
endif()

# Test programs run under Wine, in a prefix of this build tree's own.
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
