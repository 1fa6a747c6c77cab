# pddll_add_driver: builds a PTZ driver of the pddll interface from its
# sources, its capabilities document and its icon, as hosts need it:
#
#   pddll_add_driver(TARGET name
#                    SOURCES driver.cpp ...
#                    CAPABILITIES capabilities.xml
#                    ICON icon.png
#                    [OUTPUT_NAME file-name-without-suffix]
#                    [TRANSCRIPTS dir])
#
# - The document and the icon are embedded at build time as byte arrays,
#   regenerated whenever either file changes. Include "pddll_embedded.h"
#   for them: pddll_embedded_capabilities (zero-terminated text),
#   pddll_embedded_icon and pddll_embedded_icon_size. The document is
#   embedded without the white space between its elements (hosts read it
#   with small markup readers) and must be printable ASCII.
# - Only the eight pddll_* operations are exported: every other symbol is
#   hidden (a version script on ELF, a generated .def of the eight plain,
#   undecorated names on Windows).
# - On Windows the C and C++ runtimes are linked in statically, so the DLL
#   imports system DLLs only, and it has no lib prefix; a Release (or
#   MinSizeRel) DLL is stripped.
# - The document is checked by `ptzhost lint` before it is embedded, when a
#   ptzhost that runs here is known (the package's): a problem fails the
#   build with the document's file and line.
# - TRANSCRIPTS: each dir/NAME.transcript (ptzhost record writes them; see
#   docs/writing-a-driver.md) becomes the CTest test <target>_transcript_NAME,
#   `ptzhost replay` of the built driver: the .so natively, the DLL under Wine
#   where the toolchain builds one. ptzhost is $PDDLL_PTZHOST (the package's)
#   or the one on PATH; the tests' names are left in <target>_TRANSCRIPT_TESTS.
#   Without CAPABILITIES and ICON the sources define pddll_getCapabilities
#   and pddll_getIcon themselves.
# Link the target to more libraries as usual with target_link_libraries.
include_guard(GLOBAL)

set(PDDLL_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/pddll_embed.cmake)
set(PDDLL_DRIVER_EXPORTS
    pddll_getModelList pddll_getCapabilities pddll_getIcon pddll_init
    pddll_release pddll_execute pddll_movePtz pddll_handleEvent)

function(pddll_add_driver)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "TARGET;CAPABILITIES;ICON;OUTPUT_NAME;TRANSCRIPTS" "SOURCES")
  set(required_arguments TARGET SOURCES)
  if(arg_CAPABILITIES OR arg_ICON)  # (neither: the sources hold both descriptors)
    list(APPEND required_arguments CAPABILITIES ICON)
  endif()
  foreach(required ${required_arguments})
    if(NOT arg_${required})
      message(FATAL_ERROR "pddll_add_driver: ${required} is missing")
    endif()
  endforeach()
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "pddll_add_driver: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET pddll::interface)
    message(FATAL_ERROR "pddll_add_driver: no pddll::interface target (find_package(pddll CONFIG) first)")
  endif()
  set(target ${arg_TARGET})
  if(arg_CAPABILITIES)
    get_filename_component(capabilities ${arg_CAPABILITIES} ABSOLUTE)
    get_filename_component(icon ${arg_ICON} ABSOLUTE)
    set(generated ${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded)

    # The document is linted where it is written, so that a build error names
    # its file and line: by the package's ptzhost (PDDLL_PTZHOST), or in this
    # project's own tree by its ptzhost once defined (not when cross-compiling:
    # ptzhost.exe does not run on the build machine).
    set(lint "")
    if(PDDLL_PTZHOST AND NOT (CMAKE_CROSSCOMPILING AND (TARGET "${PDDLL_PTZHOST}" OR PDDLL_PTZHOST MATCHES "\\.exe$")))
      set(lint COMMAND ${PDDLL_PTZHOST} lint ${capabilities})
    elseif(TARGET ptzhost AND NOT CMAKE_CROSSCOMPILING)
      set(lint COMMAND $<TARGET_FILE:ptzhost> lint ${capabilities})
    endif()

    add_custom_command(
      OUTPUT ${generated}/pddll_embedded.c ${generated}/pddll_embedded.h
      ${lint}
      COMMAND ${CMAKE_COMMAND} -DCAPABILITIES=${capabilities} -DICON=${icon} -DOUTPUT_DIR=${generated}
              -P ${PDDLL_EMBED_SCRIPT}
      DEPENDS ${capabilities} ${icon} ${PDDLL_EMBED_SCRIPT}
      COMMENT "Embedding the capabilities document and the icon of ${target}"
      VERBATIM)

    add_library(${target} MODULE ${arg_SOURCES} ${generated}/pddll_embedded.c)
    target_include_directories(${target} PRIVATE ${generated})
  else()
    add_library(${target} MODULE ${arg_SOURCES})
  endif()
  target_link_libraries(${target} PRIVATE pddll::interface)
  target_compile_definitions(${target} PRIVATE PDDLL_BUILDING_DRIVER)
  set_target_properties(${target} PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(arg_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${arg_OUTPUT_NAME})
  endif()

  if(WIN32)
    # The export table is exactly this list, under the plain names hosts
    # resolve: the functions must be declared PDDLL_CALL (cdecl) as in
    # <pddll.h>; a stdcall one fails the link here rather than load wrongly.
    set(def ${CMAKE_CURRENT_BINARY_DIR}/${target}.def)
    list(JOIN PDDLL_DRIVER_EXPORTS "\n    " names)
    file(CONFIGURE OUTPUT ${def} CONTENT "EXPORTS\n    ${names}\n" @ONLY)
    target_sources(${target} PRIVATE ${def})
    set_target_properties(${target} PROPERTIES PREFIX "")
    target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--exclude-all-symbols)
    # A Release DLL ships without its symbol table (the exports stay).
    if(CMAKE_STRIP)
      set(release $<CONFIG:Release,MinSizeRel>)
      add_custom_command(TARGET ${target} POST_BUILD
        COMMAND "$<IF:${release},${CMAKE_STRIP}$<SEMICOLON>--strip-unneeded$<SEMICOLON>$<TARGET_FILE:${target}>,${CMAKE_COMMAND}$<SEMICOLON>-E$<SEMICOLON>true>"
        COMMAND_EXPAND_LISTS VERBATIM)
    endif()
  elseif(APPLE)
    message(FATAL_ERROR "pddll_add_driver: builds ELF shared objects and Windows DLLs only")
  else()
    set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.exports.map)
    list(JOIN PDDLL_DRIVER_EXPORTS ";\n    " names)
    file(CONFIGURE OUTPUT ${map} CONTENT "{\n  global:\n    ${names};\n  local:\n    *;\n};\n" @ONLY)
    target_link_options(${target} PRIVATE -Wl,--version-script=${map})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
    if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize" AND NOT PDDLL_SANITIZE)
      # (a sanitizer's runtime comes with the host program, not with the library)
      target_link_options(${target} PRIVATE -Wl,--no-undefined)
    endif()
  endif()
  if(arg_TRANSCRIPTS)
    pddll_add_transcript_tests(${target} ${arg_TRANSCRIPTS})
    set(${target}_TRANSCRIPT_TESTS ${${target}_TRANSCRIPT_TESTS} PARENT_SCOPE)
  endif()
endfunction()

# One replay test per transcript of `dir`; see TRANSCRIPTS above.
function(pddll_add_transcript_tests target dir)
  get_filename_component(dir ${dir} ABSOLUTE)
  file(GLOB transcripts CONFIGURE_DEPENDS ${dir}/*.transcript)
  if(NOT transcripts)
    message(FATAL_ERROR "pddll_add_driver: TRANSCRIPTS ${dir} holds no NAME.transcript file")
  endif()
  set(ptzhost "${PDDLL_PTZHOST}")
  if(NOT ptzhost)
    find_program(PDDLL_PTZHOST_ON_PATH ptzhost)
    set(ptzhost "${PDDLL_PTZHOST_ON_PATH}")
  endif()
  if(NOT ptzhost)
    message(WARNING "pddll_add_driver: no ptzhost to replay ${target}'s transcripts with (set PDDLL_PTZHOST)")
    return()
  endif()
  set(tests "")
  foreach(transcript ${transcripts})
    get_filename_component(name ${transcript} NAME_WE)
    # ptzhost runs a DLL under Wine itself; this project's own ptzhost.exe
    # (a target) runs under the toolchain's emulator.
    add_test(NAME ${target}_transcript_${name} COMMAND ${ptzhost} replay $<TARGET_FILE:${target}> ${transcript})
    list(APPEND tests ${target}_transcript_${name})
  endforeach()
  set(${target}_TRANSCRIPT_TESTS ${tests} PARENT_SCOPE)
endfunction()
