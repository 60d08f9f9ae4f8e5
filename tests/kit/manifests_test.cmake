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
  "com.orvex.tab_bridge|/opt/tab bridge/\"q\"\\x/tab-bridge|${chrome_a},${chrome_b}|tab-bridge@example.org,{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0},Tab_Bridge.Test@Example.ORG,@example.org"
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
  "com.orvex|/b||tab\"bridge@example.org|Firefox extension ID"
  "com.orvex|/b||a+b@example.org|Firefox extension ID"
  "com.orvex|/b||{1234}|Firefox extension ID"
  "com.orvex|/b||{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f}|Firefox extension ID")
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

# The Debian layout: each family with IDs has its manifest once in every system-wide
# folder that a browser of the family reads on Linux (Chrome's channels, Brave, Vivaldi
# and Opera share /etc/opt/chrome; a Firefox-family browser built for /usr/lib64 reads
# there instead of /usr/lib), and nowhere else; a family without IDs has none there.
set(system_folders_chromium
  /etc/opt/chrome/native-messaging-hosts /etc/chromium/native-messaging-hosts
  /etc/opt/chrome_for_testing/native-messaging-hosts /etc/opt/edge/native-messaging-hosts
  /etc/thorium/native-messaging-hosts)
set(system_folders_firefox
  /usr/lib/mozilla/native-messaging-hosts /usr/lib64/mozilla/native-messaging-hosts
  /usr/lib/librewolf/native-messaging-hosts /usr/lib64/librewolf/native-messaging-hosts
  /usr/lib/waterfox/native-messaging-hosts /usr/lib64/waterfox/native-messaging-hosts)
foreach(ids_case "${chrome_a}|tab-bridge@example.org" "${chrome_a}|" "|tab-bridge@example.org")
  string(REGEX MATCH "^([^|]*)\\|(.*)$" _ "${ids_case}")
  set(chromium_ids "${CMAKE_MATCH_1}")
  set(firefox_ids "${CMAKE_MATCH_2}")
  file(REMOVE_RECURSE "${WORK_DIR}/debian")
  file(WRITE "${WORK_DIR}/debian.cmake" "
    include([==[${SOURCE_DIR}/packaging/manifests.cmake]==])
    set(CMAKE_INSTALL_PREFIX /usr)
    tab_bridge_install_manifests([==[${WORK_DIR}/debian/staging]==] com.orvex.tab_bridge \"\"
      lib/tab-bridge share [==[${chromium_ids}]==] [==[${firefox_ids}]==] ON)
    list(JOIN CMAKE_INSTALL_MANIFEST_FILES \"\\n\" listed)
    file(WRITE [==[${WORK_DIR}/debian/installed.txt]==] \"\${listed}\")
  ")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "DESTDIR=${WORK_DIR}/debian/root"
                          ${CMAKE_COMMAND} -P "${WORK_DIR}/debian.cmake"
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    fail("Debian layout (${ids_case}): install failed: ${err}")
    continue()
  endif()
  set(expected "/usr/share/tab-bridge/manifests/chromium/com.orvex.tab_bridge.json"
               "/usr/share/tab-bridge/manifests/firefox/com.orvex.tab_bridge.json")
  foreach(family chromium firefox)
    if(NOT "${${family}_ids}" STREQUAL "")
      foreach(folder IN LISTS system_folders_${family})
        list(APPEND expected "${folder}/com.orvex.tab_bridge.json")
        check_manifest("${WORK_DIR}/debian/root${folder}/com.orvex.tab_bridge.json" ${family}
                       com.orvex.tab_bridge /usr/lib/tab-bridge/tab-bridge "${chromium_ids}" "${firefox_ids}")
      endforeach()
    endif()
  endforeach()
  file(GLOB_RECURSE written LIST_DIRECTORIES false RELATIVE "${WORK_DIR}/debian/root" "${WORK_DIR}/debian/root/*")
  list(TRANSFORM written PREPEND "/")
  list(SORT written)
  list(SORT expected)
  if(NOT written STREQUAL expected)
    fail("Debian layout (${ids_case}): wrote ${written}, not ${expected}")
  endif()
  # What the package and its conffiles are made from: each file once.
  file(STRINGS "${WORK_DIR}/debian/installed.txt" listed)
  list(SORT listed)
  if(NOT listed STREQUAL expected)
    fail("Debian layout (${ids_case}): install manifest lists ${listed}, not ${expected}")
  endif()
endforeach()
