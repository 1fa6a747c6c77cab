# One run of ptzhost.exe under Wine: its exit status, and what its output
# (standard output and error together) must and must not say.
#   cmake -DRUNNER=wine-run.sh -DPROGRAM=ptzhost.exe -DDRIVER=pddll.dll -DARGS=a|b|@DRIVER@
#         -DSTATUS=0 [-DEXPECT=text|text] [-DREFUSE=text|text]
#         [-DNATIVE=ptzhost -DNATIVE_DRIVER=libpddll.so] -P ptzhost_exe_case.cmake
# Lists are separated by '|'; @DRIVER@ in ARGS stands for the driver. With
# NATIVE, the native ptzhost runs the same arguments on the native driver
# and the two outputs must be the same bytes, but for the handle's value (an
# address) and the driver's path; without the native build the case says
# "skipped: no native build" (its test's SKIP_REGULAR_EXPRESSION).
cmake_minimum_required(VERSION 3.25)

# Runs the command ARGN with ARGS, the driver `driver` in them.
function(run_ptzhost out_status out_text driver)
  string(REPLACE "@DRIVER@" "${driver}" arguments "${ARGS}")
  string(REPLACE "|" ";" arguments "${arguments}")
  execute_process(COMMAND ${ARGN} ${arguments}
                  OUTPUT_VARIABLE text ERROR_VARIABLE text RESULT_VARIABLE status TIMEOUT 120)
  string(REPLACE "${driver}" "DRIVER" text "${text}")
  string(REGEX REPLACE "handle 0x[0-9a-f]+" "handle H" text "${text}")
  set(${out_status} "${status}" PARENT_SCOPE)
  set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

if(NATIVE AND NOT (EXISTS "${NATIVE}" AND EXISTS "${NATIVE_DRIVER}"))
  message(FATAL_ERROR "skipped: no native build to compare with (${NATIVE})")
endif()

run_ptzhost(status output ${DRIVER} ${RUNNER} ${PROGRAM})
set(problems "")
if(NOT "${status}" STREQUAL "${STATUS}")
  string(APPEND problems "exit status ${status}, expected ${STATUS}\n")
endif()
string(REPLACE "|" ";" expected "${EXPECT}")
foreach(text IN LISTS expected)
  string(FIND "${output}" "${text}" at)
  if(at EQUAL -1)
    string(APPEND problems "does not say: ${text}\n")
  endif()
endforeach()
string(REPLACE "|" ";" refused "${REFUSE}")
foreach(text IN LISTS refused)
  string(FIND "${output}" "${text}" at)
  if(NOT at EQUAL -1)
    string(APPEND problems "says what it must not: ${text}\n")
  endif()
endforeach()
if(NATIVE)
  run_ptzhost(native_status native_output ${NATIVE_DRIVER} ${NATIVE})
  if(NOT native_output STREQUAL output)
    string(APPEND problems "its output differs from the native ptzhost's (status ${native_status}):\n"
                           "${native_output}\n--- ptzhost.exe:\n")
  endif()
endif()
if(problems)
  message(FATAL_ERROR "ptzhost.exe ${ARGS}:\n${problems}--- output:\n${output}")
endif()
