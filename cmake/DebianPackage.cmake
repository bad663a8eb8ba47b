# The Debian package: `cpack -G DEB` in a build configured with
# CMAKE_INSTALL_PREFIX=/usr lays out what Install.cmake installs. Its
# dependencies come from the binaries (dpkg-shlibdeps); the binaries are
# stripped and their debug information goes to talvex-dbgsym.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME talvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Debian's packaging of the project's release: its first revision, so a
# package version such as 1.01-1, and changelog.Debian.gz is the changelog.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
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

# --- the licence and the changelog, where Debian looks for them ---------------

# LICENSE as the machine-readable copyright file: its holder, and the licence
# text after it as the License field's body (each line indented, blank lines
# as " .").
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" copyright_line "${license}")
set(TALVEX_COPYRIGHT "${CMAKE_MATCH_1}")
string(FIND "${license}" "Permission is hereby granted" body_start)
string(SUBSTRING "${license}" ${body_start} -1 license_body)
string(STRIP "${license_body}" license_body)
string(REPLACE "\n\n" "\n.\n" license_body "${license_body}")
string(REPLACE "\n" "\n " license_body "${license_body}")
set(TALVEX_LICENSE_TEXT " ${license_body}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${PROJECT_BINARY_DIR}/install/copyright
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/install/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# One entry for this version, dated when configured (or at SOURCE_DATE_EPOCH),
# compressed as Debian ships it.
string(TIMESTAMP TALVEX_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(changelog ${PROJECT_BINARY_DIR}/install/changelog.Debian)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.Debian.in ${changelog} @ONLY)
add_custom_command(OUTPUT ${changelog}.gz
                   COMMAND ${TALVEX_GZIP} -9nkf ${changelog}
                   DEPENDS ${changelog}
                   COMMENT "Compressing changelog.Debian")
add_custom_target(talvex_changelog ALL DEPENDS ${changelog}.gz)
install(FILES ${changelog}.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

include(CPack)
