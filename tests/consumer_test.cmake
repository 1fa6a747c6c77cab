# Installs the build, then configures, builds and runs the consumer project
# against the installed tree only.
#   cmake -DBUILD=<build dir> -DSOURCE=<project source> [-DTOOLCHAIN=<file>] -P consumer_test.cmake
set(work ${BUILD}/consumer)
file(REMOVE_RECURSE ${work})
set(prefix ${work}/install)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(failed)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
set(configure ${CMAKE_COMMAND} -S ${SOURCE}/tests/consumer -B ${work}/build
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
if(TOOLCHAIN)
  list(APPEND configure -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_FIND_ROOT_PATH=${prefix})
endif()
run(${configure})
run(${CMAKE_COMMAND} --build ${work}/build)

if(TOOLCHAIN)
  # Under Wine the installed DLL is named by its Windows path.
  set(wine_env WINEPREFIX=${BUILD}/wineprefix WINEDEBUG=-all)
  run(${CMAKE_COMMAND} -E env ${wine_env} winepath -w ${prefix}/bin/pddll.dll)
  string(STRIP "${output}" driver)
  run(${SOURCE}/scripts/wine-run.sh ${work}/build/consumer.exe ${driver})
else()
  run(${work}/build/consumer)
endif()
message(STATUS "${output}")
