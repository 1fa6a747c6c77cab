# GoogleTest for the cross build, from the sources Debian's googletest package
# ships (there is no prebuilt mingw library).
set(PDDLL_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
if(NOT EXISTS ${PDDLL_GTEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${PDDLL_GTEST_SOURCE} (Debian package googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${PDDLL_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
# (its own CMake project defines GTest::gtest and GTest::gtest_main)

# One Wine prefix and one wineserver for the whole test run.
add_test(NAME wine_start COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh --start ${CMAKE_BINARY_DIR})
add_test(NAME wine_stop COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh --stop ${CMAKE_BINARY_DIR})
set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine)
set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine)
