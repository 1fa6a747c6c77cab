# A toolchain file for building a driver as a 32-bit Windows DLL with
# Debian's mingw-w64 (apt-get install g++-mingw-w64-i686-posix), installed
# with the pddll package:
#   cmake -DCMAKE_TOOLCHAIN_FILE=<prefix>/share/pddll/cmake/i686-w64-mingw32.cmake ...
# find_package(pddll) then finds the package this file came with (pddll_DIR);
# another is named with -Dpddll_DIR=<its prefix>/lib/cmake/pddll.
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

list(APPEND CMAKE_FIND_ROOT_PATH /usr/${triple})  # beside any the caller gives

# Installed as <prefix>/share/pddll/cmake/: the package's CMake files are in
# <prefix>'s library folder. They are named alone rather than <prefix> made a
# find root, which for the .deb would be /usr, where every library and
# header is the build machine's.
if(NOT DEFINED pddll_DIR AND CMAKE_CURRENT_LIST_DIR MATCHES "/share/pddll/cmake$")
  get_filename_component(pddll_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
  file(GLOB pddll_configs "${pddll_prefix}/lib*/cmake/pddll/pddllConfig.cmake"
                          "${pddll_prefix}/lib/*/cmake/pddll/pddllConfig.cmake")
  if(pddll_configs)
    list(GET pddll_configs 0 pddll_config)
    get_filename_component(pddll_config_dir "${pddll_config}" DIRECTORY)
    set(pddll_DIR "${pddll_config_dir}" CACHE PATH "The folder of the pddll package's pddllConfig.cmake")
  endif()
endif()

# Programs (ptzhost, wine) are the build machine's; everything else the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
