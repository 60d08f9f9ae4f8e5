# The Debian package's own files: copyright and changelog where Debian keeps them, the
# conffiles list for the manifests under /etc, and the lintian overrides.
set(_tb_docdir "${CMAKE_INSTALL_DATADIR}/doc/${PROJECT_NAME}")
set(_tb_debian "${CMAKE_CURRENT_BINARY_DIR}/debian")

file(READ "${PROJECT_SOURCE_DIR}/LICENSE" _tb_license)
configure_file(debian/copyright.in "${_tb_debian}/copyright" @ONLY)
install(FILES "${_tb_debian}/copyright" DESTINATION ${_tb_docdir})

# A native package (no Debian revision) keeps its changelog as changelog.gz.
set(TAB_BRIDGE_VERSION "${PROJECT_VERSION}")
set(TAB_BRIDGE_PACKAGE_MAINTAINER_LINE "${TAB_BRIDGE_PACKAGE_MAINTAINER}")
configure_file(debian/changelog.in "${_tb_debian}/changelog" @ONLY)
add_custom_command(OUTPUT "${_tb_debian}/changelog.gz"
  COMMAND gzip -9 -n -c "${_tb_debian}/changelog" > "${_tb_debian}/changelog.gz"
  DEPENDS "${_tb_debian}/changelog"
  VERBATIM)
add_custom_target(tab-bridge-debian-changelog ALL DEPENDS "${_tb_debian}/changelog.gz")
install(FILES "${_tb_debian}/changelog.gz" DESTINATION ${_tb_docdir})

install(FILES debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME ${PROJECT_NAME})

# dpkg keeps an administrator's edits of these (an added extension ID) across upgrades
# and removes them on purge.
set(_tb_conffiles "")
foreach(family chromium firefox)
  string(TOUPPER "${family}" _tb_family)
  if(NOT TAB_BRIDGE_${_tb_family}_EXTENSION_IDS STREQUAL "")
    foreach(folder IN LISTS TAB_BRIDGE_SYSTEM_MANIFEST_DIRS_${family})
      if(folder MATCHES "^/etc/")
        string(APPEND _tb_conffiles "${folder}/${TAB_BRIDGE_HOST_NAME}.json\n")
      endif()
    endforeach()
  endif()
endforeach()
file(WRITE "${_tb_debian}/conffiles" "${_tb_conffiles}")
if(NOT _tb_conffiles STREQUAL "")
  set(TAB_BRIDGE_DEBIAN_CONTROL_EXTRA "${_tb_debian}/conffiles")
endif()
