# The native-messaging host manifests: one for the Chromium family (allowed_origins)
# and one for Firefox (allowed_extensions), filled from chromium.json.in and
# firefox.json.in beside this file.
#
# packaging/CMakeLists.txt includes this file to check the cache values at configure
# time and again from the install script, where the manifests are written for the
# prefix that the install really uses (so `cmake --install --prefix` gets it right).
# It also runs as a script, which is how the tests drive it:
#   cmake -DNAME=com.orvex.tab_bridge -DEXECUTABLE=/usr/lib/tab-bridge/tab-bridge \
#         -DCHROMIUM_IDS="id1;id2" -DFIREFOX_IDS="x@example.org" -DOUTPUT_DIR=out \
#         -P packaging/manifests.cmake

set(TAB_BRIDGE_MANIFEST_TEMPLATES "${CMAKE_CURRENT_LIST_DIR}")

# Stops with a message naming the value and the rule it breaks.
function(tab_bridge_check_manifest_values name executable chromium_ids firefox_ids)
  # The browsers' own rule for host names: lowercase letters, digits, "_" and "."; no
  # dot at either end and never two in a row.
  if(NOT name MATCHES "^[a-z0-9_]+(\\.[a-z0-9_]+)*$")
    message(FATAL_ERROR "Invalid native-messaging host name \"${name}\": use lowercase "
                        "letters, digits, \"_\" and single dots inside, e.g. com.orvex.tab_bridge")
  endif()
  if(NOT IS_ABSOLUTE "${executable}")
    message(FATAL_ERROR "The host executable path must be absolute: \"${executable}\"")
  endif()
  if(executable MATCHES "[\n\r\t]")
    message(FATAL_ERROR "The host executable path holds a control character: \"${executable}\"")
  endif()
  # The IDs as the browsers take them, the same rules as tools/ctl/extension_ids.h (which
  # tab-bridge-ctl uses; a configure step cannot call it): Chromium's are 32 letters a-p,
  # Firefox's (its schema's manifest.ExtensionID) a GUID in braces or name@domain with
  # letters, digits, "-", "." and "_" on both sides, letter case free.
  foreach(id IN LISTS chromium_ids)
    string(LENGTH "${id}" length)
    if(NOT length EQUAL 32 OR NOT id MATCHES "^[a-p]+$")
      message(FATAL_ERROR "Invalid Chromium extension ID \"${id}\": 32 letters a-p, "
                          "without the chrome-extension:// around it")
    endif()
  endforeach()
  set(hex "[0-9A-Fa-f]")
  string(REPEAT "${hex}" 4 hex4)
  string(REPEAT "${hex}" 12 hex12)
  set(guid "{${hex4}${hex4}-${hex4}-${hex4}-${hex4}-${hex12}}")
  foreach(id IN LISTS firefox_ids)
    if(NOT id MATCHES "^(${guid}|[A-Za-z0-9._-]*@[A-Za-z0-9._-]+)$")
      message(FATAL_ERROR "Invalid Firefox extension ID \"${id}\": Firefox takes name@domain "
                          "(letters, digits, \"-\", \".\" and \"_\" on both sides of the @) or a GUID "
                          "in braces, {8-4-4-4-12 hex digits}")
    endif()
  endforeach()
endfunction()

# A JSON array of strings, one per line, indented to sit inside the manifest.
function(tab_bridge_json_string_array out)
  if(ARGC EQUAL 1)
    set(${out} "[]" PARENT_SCOPE)
    return()
  endif()
  set(items "${ARGN}")
  list(TRANSFORM items PREPEND "    \"")
  list(TRANSFORM items APPEND "\"")
  list(JOIN items ",\n" joined)
  set(${out} "[\n${joined}\n  ]" PARENT_SCOPE)
endfunction()

# Writes <output_dir>/chromium/<name>.json and <output_dir>/firefox/<name>.json.
function(tab_bridge_write_manifests output_dir name executable chromium_ids firefox_ids)
  tab_bridge_check_manifest_values("${name}" "${executable}" "${chromium_ids}" "${firefox_ids}")
  set(TAB_BRIDGE_MANIFEST_NAME "${name}")
  string(REPLACE "\\" "\\\\" TAB_BRIDGE_MANIFEST_PATH "${executable}")
  string(REPLACE "\"" "\\\"" TAB_BRIDGE_MANIFEST_PATH "${TAB_BRIDGE_MANIFEST_PATH}")

  # The browsers compare origins as whole strings; without the trailing slash no
  # extension matches.
  set(origins "")
  foreach(id IN LISTS chromium_ids)
    list(APPEND origins "chrome-extension://${id}/")
  endforeach()
  tab_bridge_json_string_array(TAB_BRIDGE_MANIFEST_ALLOWED ${origins})
  configure_file("${TAB_BRIDGE_MANIFEST_TEMPLATES}/chromium.json.in"
                 "${output_dir}/chromium/${name}.json" @ONLY)

  tab_bridge_json_string_array(TAB_BRIDGE_MANIFEST_ALLOWED ${firefox_ids})
  configure_file("${TAB_BRIDGE_MANIFEST_TEMPLATES}/firefox.json.in"
                 "${output_dir}/firefox/${name}.json" @ONLY)
endfunction()

# The system-wide manifest folders that the browsers read on Linux, by family, from
# browsers.txt beside this file (the list that tab-bridge-ctl register and doctor read
# too): the absolute ones among each row's manifest folders, each once, as channels and
# forks share folders (Chrome's serves its channels, Brave, Vivaldi and Opera; LibreWolf
# reads Mozilla's after its own). /usr/lib64 is in: a Firefox built for it reads only
# that one, and Debian has the folder as well.
function(tab_bridge_system_manifest_dirs)
  file(READ "${TAB_BRIDGE_MANIFEST_TEMPLATES}/browsers.txt" table)
  # ";" separates the folders inside a field; CMake would split the lines at it.
  string(REPLACE ";" "," table "${table}")
  string(REPLACE "\n" ";" lines "${table}")
  set(chromium "")
  set(firefox "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^linux\\|[^|]*\\|([a-z]+)\\|[^|]*\\|([^|]*)\\|")
      set(family "${CMAKE_MATCH_1}")
      string(REPLACE "," ";" items "${CMAKE_MATCH_2}")
      foreach(item IN LISTS items)
        # Without its marks ("unsettled: ", "of Chrome: ", ...); each of "A or B" is
        # written, as the package cannot tell which one the browser reads.
        string(REGEX REPLACE "^.*: " "" item "${item}")
        string(REPLACE " or " ";" folders "${item}")
        foreach(folder IN LISTS folders)
          if(folder MATCHES "^/")
            list(APPEND ${family} "${folder}")
          endif()
        endforeach()
      endforeach()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES chromium)
  list(REMOVE_DUPLICATES firefox)
  set(TAB_BRIDGE_SYSTEM_MANIFEST_DIRS_chromium "${chromium}" PARENT_SCOPE)
  set(TAB_BRIDGE_SYSTEM_MANIFEST_DIRS_firefox "${firefox}" PARENT_SCOPE)
endfunction()
tab_bridge_system_manifest_dirs()

# A manifest that allows no extension makes every browser refuse the host with a message
# that does not say why, so an install that writes one must not go by quietly.
function(tab_bridge_warn_if_allows_nothing family file ids)
  if(ids STREQUAL "")
    if(family STREQUAL chromium)
      set(variable TAB_BRIDGE_CHROMIUM_EXTENSION_IDS)
    else()
      set(variable TAB_BRIDGE_FIREFOX_EXTENSION_IDS)
    endif()
    message(WARNING "tab-bridge: the ${family} manifest ${file} allows no extension: "
                    "no browser of that family will start the host. Configure with "
                    "-D${variable}=<id> and install again.")
  endif()
endfunction()

# Install-time half: the executable path follows the prefix of this very install unless
# one was fixed at configure time; DESTDIR is honoured by file(INSTALL). With
# system_manifests, each family that has extension IDs also gets its manifest in every
# system-wide folder of that family (what the Debian package ships).
function(tab_bridge_install_manifests staging name fixed_executable hostdir datadir chromium_ids firefox_ids
         system_manifests)
  set(executable "${fixed_executable}")
  if(executable STREQUAL "")
    if(IS_ABSOLUTE "${hostdir}")
      set(executable "${hostdir}/tab-bridge")
    else()
      set(executable "${CMAKE_INSTALL_PREFIX}/${hostdir}/tab-bridge")
    endif()
  endif()
  if(NOT IS_ABSOLUTE "${datadir}")
    set(datadir "${CMAKE_INSTALL_PREFIX}/${datadir}")
  endif()
  file(REMOVE_RECURSE "${staging}")
  tab_bridge_write_manifests("${staging}" "${name}" "${executable}" "${chromium_ids}" "${firefox_ids}")
  foreach(family chromium firefox)
    file(INSTALL DESTINATION "${datadir}/tab-bridge/manifests/${family}" TYPE FILE
         FILES "${staging}/${family}/${name}.json")
    tab_bridge_warn_if_allows_nothing(${family} "${datadir}/tab-bridge/manifests/${family}/${name}.json"
                                      "${${family}_ids}")
    if(system_manifests AND NOT "${${family}_ids}" STREQUAL "")
      foreach(folder IN LISTS TAB_BRIDGE_SYSTEM_MANIFEST_DIRS_${family})
        file(INSTALL DESTINATION "${folder}" TYPE FILE FILES "${staging}/${family}/${name}.json")
      endforeach()
    endif()
  endforeach()
  # file(INSTALL) records what it installed in this variable; install_manifest.txt is
  # written from the caller's copy.
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  foreach(required NAME EXECUTABLE OUTPUT_DIR)
    if(NOT DEFINED ${required})
      message(FATAL_ERROR "manifests.cmake: -D${required}=... is required")
    endif()
  endforeach()
  tab_bridge_write_manifests("${OUTPUT_DIR}" "${NAME}" "${EXECUTABLE}" "${CHROMIUM_IDS}" "${FIREFOX_IDS}")
endif()
