# Installs the build into a temporary prefix, and once more with DESTDIR, and checks
# that the host and both manifests land there and that each manifest names the
# executable where this very install put it.
#   cmake -DBUILD_DIR=<build> -DWORK_DIR=<scratch> -DHOST_NAME=... -DHOST_PATH=...
#         -DCHROMIUM_IDS=... -DFIREFOX_IDS=... -P install_test.cmake

cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/manifest_checks.cmake)

# root: where the files land; prefix: what the manifests must call the install prefix.
function(check_install root prefix)
  set(host "${root}${prefix}/bin/tab-bridge")
  if(NOT EXISTS "${host}" OR IS_DIRECTORY "${host}")
    fail("no host executable at ${host}")
  else()
    execute_process(COMMAND test -x "${host}" RESULT_VARIABLE not_executable)
    if(NOT not_executable EQUAL 0)
      fail("${host} is not executable")
    endif()
  endif()

  set(expected_path "${HOST_PATH}")
  if(expected_path STREQUAL "")
    set(expected_path "${prefix}/bin/tab-bridge")
  endif()
  foreach(family chromium firefox)
    check_manifest("${root}${prefix}/share/tab-bridge/manifests/${family}/${HOST_NAME}.json"
                   ${family} "${HOST_NAME}" "${expected_path}" "${CHROMIUM_IDS}" "${FIREFOX_IDS}")
  endforeach()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")

set(prefix "${WORK_DIR}/prefix with space")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  fail("cmake --install --prefix failed: ${out}${err}")
endif()
check_install("" "${prefix}")
# What an uninstall goes by: install_manifest.txt must list the manifests too.
file(STRINGS "${BUILD_DIR}/install_manifest.txt" installed)
foreach(family chromium firefox)
  set(file "${prefix}/share/tab-bridge/manifests/${family}/${HOST_NAME}.json")
  if(NOT file IN_LIST installed)
    fail("install_manifest.txt does not list ${file}")
  endif()
endforeach()

# A packager's staged install: files under DESTDIR, manifests naming the final place.
set(ENV{DESTDIR} "${WORK_DIR}/stage")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "/opt/tab-bridge"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
unset(ENV{DESTDIR})
if(NOT rc EQUAL 0)
  fail("cmake --install with DESTDIR failed: ${out}${err}")
endif()
check_install("${WORK_DIR}/stage" "/opt/tab-bridge")

file(REMOVE_RECURSE "${WORK_DIR}")