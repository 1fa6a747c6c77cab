# Reads the built driver's export table (and, for a DLL, its imports) and
# fails unless it exports exactly the eight operations, undecorated.
#   cmake -DTOOL=<nm | objdump> -DLIBRARY=<path> -DFORMAT=<elf | pe> -P check_exports.cmake
set(expected pddll_execute pddll_getCapabilities pddll_getIcon pddll_getModelList
             pddll_handleEvent pddll_init pddll_movePtz pddll_release)

if(FORMAT STREQUAL "elf")
  execute_process(COMMAND ${TOOL} -D --defined-only ${LIBRARY}
                  OUTPUT_VARIABLE table RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${TOOL} failed on ${LIBRARY}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${table}")
  set(exported "")
  foreach(line IN LISTS lines)
    # "0000000000001234 T pddll_init": the name is the last field.
    string(REGEX REPLACE "^.* " "" name "${line}")
    list(APPEND exported ${name})
  endforeach()
else()
  execute_process(COMMAND ${TOOL} -p ${LIBRARY} OUTPUT_VARIABLE table RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${TOOL} failed on ${LIBRARY}")
  endif()
  string(REPLACE "\r" "" table "${table}")
  # Export names follow "[Ordinal/Name Pointer] Table" as "\t[   0] name".
  string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(.*)" exportsPart "${table}")
  string(REGEX MATCHALL "\n?[\t ]+\\[ *[0-9]+\\] [^\n]+" entries "${CMAKE_MATCH_1}")
  set(exported "")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^[\n\t ]*\\[ *[0-9]+\\] " "" name "${entry}")
    list(APPEND exported ${name})
  endforeach()
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${table}")
  list(TRANSFORM imports REPLACE "DLL Name: " "")
  list(TRANSFORM imports TOLOWER)
  message(STATUS "imports: ${imports}")
  foreach(dll IN LISTS imports)
    if(NOT dll MATCHES "^(kernel32|msvcrt)\\.dll$")
      message(FATAL_ERROR "${LIBRARY} imports ${dll}, which a host's machine may not have")
    endif()
  endforeach()
endif()

list(SORT exported)
message(STATUS "exports: ${exported}")
if(NOT exported STREQUAL expected)
  message(FATAL_ERROR "${LIBRARY} exports\n  ${exported}\nexpected exactly\n  ${expected}")
endif()
