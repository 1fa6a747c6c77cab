# A driver author's golden transcript through the installed package alone:
# a project from ptzhost new, a transcript recorded with the installed
# ptzhost, pddll_add_driver(... TRANSCRIPTS) making it a ctest test of the .so
# and (with the installed toolchain file) of the DLL under Wine, which passes
# as recorded and fails once a byte of it is wrong.
#   cmake -DBUILD=<native build> -DWIN32_BUILD=<win32 build> -DWINEPREFIX=<dir> -P transcript_package_test.cmake
cmake_minimum_required(VERSION 3.25)
set(work ${BUILD}/transcript_package)
file(REMOVE_RECURSE ${work})
set(prefix ${work}/install)
set(project ${work}/cam)
set(transcript ${project}/transcripts/session.transcript)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 600)
  if(failed)
    message(FATAL_ERROR "failed (${failed}): ${ARGN}\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

function(expect text)
  string(FIND "${output}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "does not say '${text}':\n${output}")
  endif()
endfunction()

# ctest in `build`: passes with the transcript as recorded, fails on the
# step whose byte is changed, and passes again once it is put back.
function(expect_transcript_test build)
  set(environment ${CMAKE_COMMAND} -E env PTZHOST_WINEPREFIX=${WINEPREFIX}
                  PTZHOST_DRIVER_PROCESS_WIN32=${WIN32_BUILD}/bin/ptzhost-driver.exe)
  run(${environment} ctest --test-dir ${build} --output-on-failure)
  expect("cam_transcript_session")
  expect("100% tests passed, 0 tests failed out of 2")
  file(READ ${transcript} recorded)
  string(REPLACE "send \"goto 5\\r\"" "send \"goto 6\\r\"" changed "${recorded}")
  if(changed STREQUAL recorded)
    message(FATAL_ERROR "no 'send \"goto 5\\r\"' in the transcript:\n${recorded}")
  endif()
  file(WRITE ${transcript} "${changed}")
  execute_process(COMMAND ${environment} ctest --test-dir ${build} --output-on-failure -R _transcript_
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 600)
  file(WRITE ${transcript} "${recorded}")
  set(output "${out}")
  if(status EQUAL 0)
    message(FATAL_ERROR "the changed transcript passed in ${build}:\n${out}")
  endif()
  expect("goto 5 (line ")
  expect("): DIFFERS")
  expect("    expected  \"goto 6\\r\"\n    actual    \"goto 5\\r\"\n")
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
run(${prefix}/bin/ptzhost new ${project})
set(package -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run(${CMAKE_COMMAND} -S ${project} -B ${work}/native ${package})
run(${CMAKE_COMMAND} --build ${work}/native)

file(WRITE ${work}/steps.txt "goto 5\nstore 3\naux 1\nmove -10 5 100\nevent address 2\n")
file(MAKE_DIRECTORY ${project}/transcripts)
run(${prefix}/bin/ptzhost record ${work}/native/libcam.so --script ${work}/steps.txt -o ${transcript})
file(READ ${project}/CMakeLists.txt lists)
string(REPLACE "  ICON icon.png)" "  ICON icon.png\n  TRANSCRIPTS transcripts)" with_transcripts "${lists}")
if(with_transcripts STREQUAL lists)
  message(FATAL_ERROR "the project's pddll_add_driver call is not as expected:\n${lists}")
endif()
file(WRITE ${project}/CMakeLists.txt "${with_transcripts}")

run(${CMAKE_COMMAND} -S ${project} -B ${work}/native ${package})
expect_transcript_test(${work}/native)

if(NOT EXISTS ${WIN32_BUILD}/bin/ptzhost-driver.exe)
  message(FATAL_ERROR "skipped the DLL: no win32 build at ${WIN32_BUILD}")
endif()
run(${CMAKE_COMMAND} -S ${project} -B ${work}/win32 ${package} -DCMAKE_FIND_ROOT_PATH=${prefix}
    -DCMAKE_TOOLCHAIN_FILE=${prefix}/share/pddll/cmake/i686-w64-mingw32.cmake
    -DPTZHOST_DRIVER_PROCESS_WIN32=${WIN32_BUILD}/bin/ptzhost-driver.exe)
run(${CMAKE_COMMAND} --build ${work}/win32)
expect_transcript_test(${work}/win32)
message(STATUS "${output}")
