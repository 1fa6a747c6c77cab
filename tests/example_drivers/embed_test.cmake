# pddll_add_driver's embedding step on its own: a sound document and icon
# become the arrays (white space between elements dropped, a zero byte
# after the text), and a document with a byte outside printable ASCII or an
# icon that is no PNG stops the build, naming the file.
#   cmake -DEMBED=pddll_embed.cmake -DWORK=dir -DICON=icon.png -P embed_test.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

function(embed capabilities icon out_status out_text)
  execute_process(COMMAND ${CMAKE_COMMAND} -DCAPABILITIES=${capabilities} -DICON=${icon} -DOUTPUT_DIR=${WORK}/out
                          -P ${EMBED}
                  RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE text)
  string(REGEX REPLACE "[ \n]+" " " text "${text}")  # CMake wraps its messages
  set(${out_status} ${status} PARENT_SCOPE)
  set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

file(WRITE ${WORK}/sound.xml "<caps>\n  <presetRange>1-2</presetRange>\n</caps>\n")
embed(${WORK}/sound.xml ${ICON} status text)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "a sound document and icon were refused: ${text}")
endif()
file(READ ${WORK}/out/pddll_embedded.c source)
# "<caps><presetRange>1-2</presetRange></caps>" and its zero byte, nothing between the elements
string(HEX "<caps><presetRange>1-2</presetRange></caps>" expected_hex)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," expected "${expected_hex}")
string(REGEX REPLACE "[ \n]" "" compact "${source}")
string(FIND "${compact}" "pddll_embedded_capabilities[]={${expected}0x00};" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the document was not embedded as its bytes without white space:\n${source}")
endif()
file(SIZE ${ICON} icon_size)
string(FIND "${source}" "pddll_embedded_icon_size = ${icon_size};" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the icon's size is not ${icon_size}:\n${source}")
endif()

file(WRITE ${WORK}/tab.xml "<caps><presetRange>1-2</presetRange><aux name='a\tb' index='1'></aux></caps>")
embed(${WORK}/tab.xml ${ICON} status text)
if(status EQUAL 0 OR NOT text MATCHES "tab.xml holds the byte 0x09: it must be printable ASCII text")
  message(FATAL_ERROR "a tab in the document was embedded (${status}): ${text}")
endif()

embed(${WORK}/sound.xml ${WORK}/sound.xml status text)
if(status EQUAL 0 OR NOT text MATCHES "sound.xml is not a PNG file")
  message(FATAL_ERROR "a document given as the icon was embedded (${status}): ${text}")
endif()
