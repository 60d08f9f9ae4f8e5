# Installs the build into a temporary prefix (from a build with no manual page gzipped,
# as scripts/demo leaves it), and once more with DESTDIR and --strip,
# and checks that the host, tab-bridge-ctl, the manual pages, the licence, the guides
# and both manifests land there, that each manifest names the executable where this
# very install put it, and that a manifest allowing no extension is warned about on
# stderr.
#   cmake -DSOURCE_DIR=<source> -DBUILD_DIR=<build> -DWORK_DIR=<scratch>
#         -DHOST_NAME=... -DHOST_PATH=... -DCHROMIUM_IDS=... -DFIREFOX_IDS=...
#         -P install_test.cmake

cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/manifest_checks.cmake)

# root: where the files land; prefix: what the manifests must call the install prefix.
function(check_install root prefix)
  foreach(program lib/tab-bridge/tab-bridge bin/tab-bridge-ctl)
    set(file "${root}${prefix}/${program}")
    if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
      fail("no executable at ${file}")
    else()
      execute_process(COMMAND test -x "${file}" RESULT_VARIABLE not_executable)
      if(NOT not_executable EQUAL 0)
        fail("${file} is not executable")
      endif()
    endif()
  endforeach()
  if(EXISTS "${root}${prefix}/bin/tab-bridge")
    fail("the host is in bin/ too: browsers start it through the manifests, nobody from PATH")
  endif()
  foreach(page tab-bridge.1 tab-bridge-ctl.1)
    set(file "${root}${prefix}/share/man/man1/${page}.gz")
    if(NOT EXISTS "${file}")
      fail("no manual page at ${file}")
    else()
      execute_process(COMMAND gzip -d -c "${file}" OUTPUT_VARIABLE page_text RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0 OR NOT page_text MATCHES "^\\.TH ")
        fail("${file} is not gzipped man source")
      endif()
    endif()
  endforeach()
  if(NOT EXISTS "${root}${prefix}/share/doc/tab-bridge/LICENSE")
    fail("no licence at ${root}${prefix}/share/doc/tab-bridge/LICENSE")
  endif()
  # The guides that tab-bridge-ctl --help and the manual pages point at.
  foreach(doc integration.md troubleshooting.md examples/host_application.py)
    set(file "${root}${prefix}/share/doc/tab-bridge/${doc}")
    if(NOT EXISTS "${file}")
      fail("no ${doc} at ${file}")
    else()
      file(READ "${file}" installed_text)
      file(READ "${SOURCE_DIR}/docs/${doc}" source_text)
      if(NOT installed_text STREQUAL source_text)
        fail("${file} differs from docs/${doc}")
      endif()
    endif()
  endforeach()

  set(expected_path "${HOST_PATH}")
  if(expected_path STREQUAL "")
    set(expected_path "${prefix}/lib/tab-bridge/tab-bridge")
  endif()
  foreach(family chromium firefox)
    check_manifest("${root}${prefix}/share/tab-bridge/manifests/${family}/${HOST_NAME}.json"
                   ${family} "${HOST_NAME}" "${expected_path}" "${CHROMIUM_IDS}" "${FIREFOX_IDS}")
  endforeach()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
# As after scripts/demo, which builds only the programs: no gzipped manual page in the
# build. The install makes them itself.
file(GLOB built_pages "${BUILD_DIR}/packaging/man/*.gz")
if(built_pages)
  file(REMOVE ${built_pages})
endif()

set(prefix "${WORK_DIR}/prefix with space")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  fail("cmake --install --prefix failed: ${out}${err}")
endif()
check_install("" "${prefix}")
# CMake wraps a warning's lines at spaces: compare with every run of white space as one.
string(REGEX REPLACE "[ \n]+" " " flat_err "${err}")
foreach(family chromium firefox)
  string(TOUPPER "${family}" upper)
  string(FIND "${flat_err}"
         "${family} manifest ${prefix}/share/tab-bridge/manifests/${family}/${HOST_NAME}.json allows no extension"
         warned)
  if("${${upper}_IDS}" STREQUAL "" AND warned EQUAL -1)
    fail("no warning on stderr about the empty ${family} manifest: ${err}")
  elseif(NOT "${${upper}_IDS}" STREQUAL "" AND NOT warned EQUAL -1)
    fail("a warning about the ${family} manifest, which has IDs: ${err}")
  endif()
endforeach()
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
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "/opt/tab-bridge" --strip
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
unset(ENV{DESTDIR})
if(NOT rc EQUAL 0)
  fail("cmake --install with DESTDIR failed: ${out}${err}")
endif()
check_install("${WORK_DIR}/stage" "/opt/tab-bridge")
# --strip leaves no symbol table in either program.
foreach(program lib/tab-bridge/tab-bridge bin/tab-bridge-ctl)
  execute_process(COMMAND readelf -S "${WORK_DIR}/stage/opt/tab-bridge/${program}" OUTPUT_VARIABLE sections)
  if(sections MATCHES "\\.symtab" OR sections MATCHES "\\.debug_info")
    fail("${program} is not stripped by cmake --install --strip")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")