# The calling-convention probe, in the host parts: its thunk is i686
# assembly, built for 32-bit Windows only (elsewhere the probe does not apply).
target_sources(pddll_host PRIVATE ${CMAKE_CURRENT_LIST_DIR}/convention_probe.cpp)
if(WIN32 AND CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
  enable_language(ASM)
  target_sources(pddll_host PRIVATE ${CMAKE_CURRENT_LIST_DIR}/convention_thunk_i686.S)
endif()
