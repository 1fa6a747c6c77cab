# A driver author's first steps, as the test command takes them: ptzhost new
# writes a project, which is configured against the installed package only,
# built as the .so and (with the installed toolchain file) as the .dll, and
# its own CTest tests run ptzhost check on each (the DLL under Wine, in the
# driver process the package carries). A document with a problem fails the
# build, naming its line.
#   cmake -DBUILD=<native build> -DWIN32_BUILD=<win32 build> -DWINEPREFIX=<dir> -P scaffold_test.cmake
cmake_minimum_required(VERSION 3.25)
set(work ${BUILD}/scaffold)
file(REMOVE_RECURSE ${work})
set(prefix ${work}/install)
set(project ${work}/acme_cam)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 600)
  if(failed)
    message(FATAL_ERROR "failed (${failed}): ${ARGN}\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

# Expects `text` in the last command's output.
function(expect text)
  string(FIND "${output}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "does not say '${text}':\n${output}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
# The package carries the documents an author works from.
foreach(document share/doc/pddll/writing-a-driver.md share/doc/pddll/architecture.md share/doc/pddll/README.md
                 share/doc/pddll/driver/README.md)
  if(NOT EXISTS ${prefix}/${document})
    message(FATAL_ERROR "the installed tree has no ${document}")
  endif()
endforeach()
run(${prefix}/bin/ptzhost new ${project} --models "Acme 100,Acme-200")
expect("wrote ${project}/acme_cam.cpp")

# Writing again into the same folder is refused, and replaces nothing.
file(SHA256 ${project}/acme_cam.cpp before)
execute_process(COMMAND ${prefix}/bin/ptzhost new ${project} RESULT_VARIABLE status ERROR_VARIABLE error)
file(SHA256 ${project}/acme_cam.cpp after)
if(NOT status EQUAL 2 OR NOT error MATCHES "is not empty" OR NOT before STREQUAL after)
  message(FATAL_ERROR "ptzhost new into a project's folder: status ${status}, '${error}'")
endif()

# The installed schema takes the project's document.
run(xmllint --noout --schema ${prefix}/share/pddll/capabilities.xsd ${project}/capabilities.xml)

set(package -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)

# A problem of the document fails the build, naming the file and its line.
file(COPY ${project}/ DESTINATION ${work}/faulty)
file(READ ${work}/faulty/capabilities.xml document)
string(REPLACE "<aux name='Wiper' index='1'></aux>" "<aux name=\"Wiper\" index='1'/>" document "${document}")
file(WRITE ${work}/faulty/capabilities.xml "${document}")
run(${CMAKE_COMMAND} -S ${work}/faulty -B ${work}/faulty-build ${package})
execute_process(COMMAND ${CMAKE_COMMAND} --build ${work}/faulty-build RESULT_VARIABLE failed OUTPUT_VARIABLE output
                ERROR_VARIABLE output)
if(NOT failed)
  message(FATAL_ERROR "a document with double quotes and <aux/> built:\n${output}")
endif()
expect("capabilities.xml:3: error: <aux> writes name=\"...\" in double quotes")
expect("capabilities.xml:3: error: <aux/> is in the empty-element form")

run(${CMAKE_COMMAND} -S ${project} -B ${work}/native ${package})
run(${CMAKE_COMMAND} --build ${work}/native)
run(${CMAKE_COMMAND} -E env PTZHOST_WINEPREFIX=${WINEPREFIX} ctest --test-dir ${work}/native --output-on-failure)
expect("100% tests passed, 0 tests failed out of 1")
run(${prefix}/bin/ptzhost check ${work}/native/libacme_cam.so)
expect(" passed, 0 failed, 0 warned")
run(${prefix}/bin/ptzhost info ${work}/native/libacme_cam.so)
expect("Acme-200")

if(NOT EXISTS ${WIN32_BUILD}/bin/ptzhost-driver.exe)
  message(FATAL_ERROR "skipped the DLL: no win32 build at ${WIN32_BUILD}")
endif()
# Installed from the win32 build: the package is all the DLL's check needs.
if(NOT EXISTS ${prefix}/share/pddll/win32/ptzhost-driver.exe)
  message(FATAL_ERROR "the installed tree has no share/pddll/win32/ptzhost-driver.exe")
endif()
run(${CMAKE_COMMAND} -S ${project} -B ${work}/win32 ${package} -DCMAKE_FIND_ROOT_PATH=${prefix}
    -DCMAKE_TOOLCHAIN_FILE=${prefix}/share/pddll/cmake/i686-w64-mingw32.cmake)
run(${CMAKE_COMMAND} --build ${work}/win32)
# Release by default, stripped, and no C++ exception machinery: small.
file(SIZE ${work}/win32/acme_cam.dll dll_size)
message(STATUS "acme_cam.dll: ${dll_size} bytes")
if(dll_size GREATER 65536)
  message(FATAL_ERROR "acme_cam.dll is ${dll_size} bytes: not stripped, or the C++ runtime's exceptions linked in")
endif()
run(${CMAKE_COMMAND} -E env PTZHOST_WINEPREFIX=${WINEPREFIX} ctest --test-dir ${work}/win32 --output-on-failure)
expect("100% tests passed, 0 tests failed out of 1")
run(${CMAKE_COMMAND} -E env PTZHOST_WINEPREFIX=${WINEPREFIX} ${prefix}/bin/ptzhost check ${work}/win32/acme_cam.dll)
expect(" passed, 0 failed, 0 warned")
expect("PASS  calling-convention  8 exports cdecl")
message(STATUS "${output}")
