# The Debian package, from the install rules above. scripts/package configures a build
# for it (prefix /usr, the Debian layout, the distribution's build flags) and runs cpack.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TAB_BRIDGE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "native-messaging host bridging a browser extension and a desktop app")
set(CPACK_PACKAGE_DESCRIPTION
    "tab-bridge is started by a web browser for its extension and talks to it over\n"
    "standard input and output. It stores every message of the extension in a state\n"
    "file and forwards the commands that a desktop application writes into a command\n"
    "file, through an exchange directory in the user's home.\n"
    "\n"
    "The package holds the host, tab-bridge-ctl (the application's side of the\n"
    "exchange directory, with a doctor for set-up problems), their manual pages and\n"
    "the host manifests for the Chromium family and the Firefox family.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")

# The package installs to /usr and, for the manifests, to absolute folders under /etc:
# DESTDIR staging lets both land in the package as they are.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TAB_BRIDGE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The host opens libplist only when it meets an Info.plist (platform/bundle.cpp), so
# dpkg-shlibdeps cannot see it: the package that holds the library is named here.
get_filename_component(_tb_plist_file "${TAB_BRIDGE_PLIST_LIBRARY_FILE}" REALPATH)
execute_process(COMMAND dpkg-query --search "${_tb_plist_file}"
                OUTPUT_VARIABLE _tb_plist_owner RESULT_VARIABLE _tb_plist_status ERROR_QUIET)
if(_tb_plist_status EQUAL 0 AND _tb_plist_owner MATCHES "^([^:,]+)")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
else()
  message(WARNING "no package owns ${_tb_plist_file}: the Debian package will not depend on libplist")
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(DEFINED TAB_BRIDGE_DEBIAN_CONTROL_EXTRA)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${TAB_BRIDGE_DEBIAN_CONTROL_EXTRA}")
endif()
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/package")

include(CPack)
