# The Debian package: `cpack -G DEB` in a build configured with
# CMAKE_INSTALL_PREFIX=/usr lays out what Install.cmake installs. Its
# dependencies come from the binaries (dpkg-shlibdeps); the binaries are
# stripped and their debug information goes to talvex-dbgsym.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME talvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Talvex maintainers <maintainers@talvex.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "events from UDP datagrams for a host program")
# The summary above becomes the first line; this text the long description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Talvex is a plug-in library that a host program loads by path. Once started it
listens on UDP (127.0.0.1:9876 unless ${TALVEX_SETTINGS_FILE} says otherwise) for
short texts such as TEST,EVENT,1,'a' and hands each as an event record to the
host. The package holds the plug-in, mirvo, which sends one such event from
the command line, talvex-host, a small host that prints every event, and the
header, pkg-config file and CMake package for those who write a host.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The package lays files out where this build was configured to install them,
# the settings file outside the prefix included.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_SET_DESTDIR ON)

# The settings file is the administrator's: a changed one survives upgrades,
# reinstalls and removal, and goes only when the package is purged.
file(WRITE ${PROJECT_BINARY_DIR}/install/conffiles "${TALVEX_SETTINGS_FILE}\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/install/conffiles)

include(CPack)
