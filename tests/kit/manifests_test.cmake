# Drives packaging/manifests.cmake as a script: good values must give two manifests
# that parse as JSON and say exactly what was asked; a bad value must stop with a
# message and write nothing.
#   cmake -DSOURCE_DIR=<repo> -DWORK_DIR=<scratch> -P manifests_test.cmake

cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/manifest_checks.cmake)

set(chrome_a "abcdefghijklmnopabcdefghijklmnop")
set(chrome_b "pppppppppppppppppppppppppppppppp")

function(generate out name executable chromium_ids firefox_ids)
  file(REMOVE_RECURSE "${WORK_DIR}/out")
  execute_process(
    COMMAND ${CMAKE_COMMAND} "-DNAME=${name}" "-DEXECUTABLE=${executable}"
            "-DCHROMIUM_IDS=${chromium_ids}" "-DFIREFOX_IDS=${firefox_ids}"
            "-DOUTPUT_DIR=${WORK_DIR}/out" -P "${SOURCE_DIR}/packaging/manifests.cmake"
    RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  set(${out}_rc "${rc}" PARENT_SCOPE)
  set(${out}_err "${err}" PARENT_SCOPE)
endfunction()

# Cases are name|executable|Chromium IDs|Firefox IDs, the IDs separated by ",".
# Good values, the path with a space, quotes and a backslash that JSON must escape.
set(good_cases
  "com.orvex.tab_bridge|/opt/tab bridge/\"q\"\\x/tab-bridge|${chrome_a},${chrome_b}|tab-bridge@example.org,{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}"
  "a|/usr/bin/tab-bridge||"
  "x_1.y2.z_|/b|${chrome_b}|")
foreach(case IN LISTS good_cases)
  string(REGEX MATCH "^([^|]*)\\|([^|]*)\\|([^|]*)\\|(.*)$" _ "${case}")
  set(name "${CMAKE_MATCH_1}")
  set(executable "${CMAKE_MATCH_2}")
  string(REPLACE "," ";" chromium_ids "${CMAKE_MATCH_3}")
  string(REPLACE "," ";" firefox_ids "${CMAKE_MATCH_4}")
  generate(g "${name}" "${executable}" "${chromium_ids}" "${firefox_ids}")
  if(NOT (g_rc EQUAL 0))
    fail("${name}: generation failed: ${g_err}")
  endif()

  foreach(family chromium firefox)
    check_manifest("${WORK_DIR}/out/${family}/${name}.json" ${family} "${name}" "${executable}"
                   "${chromium_ids}" "${firefox_ids}")
  endforeach()
endforeach()

# Each bad value alone, then the words the refusal must contain.
set(bad_cases
  "Com.orvex.tab_bridge|/b|${chrome_a}||host name"
  ".com.orvex|/b|${chrome_a}||host name"
  "com..orvex|/b|${chrome_a}||host name"
  "com.orvex.|/b|${chrome_a}||host name"
  "com-orvex|/b|${chrome_a}||host name"
  "|/b|${chrome_a}||host name"
  "com.orvex|bin/tab-bridge|${chrome_a}||absolute"
  "com.orvex|/b|ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP||Chromium extension ID"
  "com.orvex|/b|abcdefghijklmnopabcdefghijklmno||Chromium extension ID"
  "com.orvex|/b|chrome-extension://${chrome_a}/||Chromium extension ID"
  "com.orvex|/b||tab-bridge|Firefox extension ID"
  "com.orvex|/b||tab\"bridge@example.org|Firefox extension ID")
foreach(case IN LISTS bad_cases)
  string(REGEX MATCH "^([^|]*)\\|([^|]*)\\|([^|]*)\\|([^|]*)\\|(.*)$" _ "${case}")
  set(name "${CMAKE_MATCH_1}")
  set(words "${CMAKE_MATCH_5}")
  generate(b "${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}" "${CMAKE_MATCH_3}" "${CMAKE_MATCH_4}")
  if(NOT (NOT b_rc EQUAL 0))
    fail("accepted: ${case}")
  endif()
  string(FIND "${b_err}" "${words}" at)
  if(NOT (NOT at EQUAL -1))
    fail("refusal of \"${case}\" does not mention \"${words}\": ${b_err}")
  endif()
  file(GLOB_RECURSE written "${WORK_DIR}/out/*")
  if(NOT ("${written}" STREQUAL ""))
    fail("refused \"${case}\" but wrote ${written}")
  endif()
endforeach()
