# Strips a copy of the built DLL, reports its size and fails the build when it
# grows past the budget a host's installer is promised.
#   cmake -DSTRIP=<strip> -DINPUT=<dll> -DOUTPUT=<stripped dll> -DLIMIT=<bytes> -P report_size.cmake
execute_process(COMMAND ${STRIP} -o ${OUTPUT} ${INPUT} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${STRIP} failed on ${INPUT}")
endif()
file(SIZE ${OUTPUT} size)
math(EXPR kib "(${size} + 1023) / 1024")
message(STATUS "stripped ${OUTPUT}: ${size} bytes (${kib} KiB of ${LIMIT} bytes allowed)")
if(size GREATER LIMIT)
  message(FATAL_ERROR "the stripped DLL is ${size} bytes, over the ${LIMIT}-byte budget")
endif()
