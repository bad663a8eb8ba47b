# What `cmake --install` lays out on Linux, and the Debian package made from it.
#
#   <libdir>/talvex/          the plug-in, its dialog module, mirvo, talvex-host
#                             and udp.ini: each program reads the udp.ini beside
#                             its own real file, so all of them share this one
#   <libdir>/talvex/udp.ini   a link to <sysconfdir>/talvex/udp.ini
#   <bindir>/mirvo, talvex-host   links to the programs above
#   <includedir>/talvex.h, <libdir>/pkgconfig/talvex.pc, <libdir>/cmake/Talvex/
#   <mandir>/man1/mirvo.1.gz, talvex-host.1.gz, <docdir>/examples/,
#   <docdir>/copyright and changelog.Debian.gz (from LICENSE and the version)
#
# With CMAKE_INSTALL_PREFIX=/usr that is /usr/lib/<multiarch>/talvex and
# /etc/talvex/udp.ini. Paths are fixed when configuring: set the prefix then.

# The documentation directory carries the package's name, as Debian's do.
set(CMAKE_INSTALL_DOCDIR share/doc/talvex CACHE PATH "Documentation (share/doc/talvex)")
include(GNUInstallDirs)

set(TALVEX_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/talvex)
set(TALVEX_INSTALL_FULL_DIR ${CMAKE_INSTALL_FULL_LIBDIR}/talvex)
set(TALVEX_SETTINGS_FILE ${CMAKE_INSTALL_FULL_SYSCONFDIR}/talvex/udp.ini)

# --- the deliverables, side by side -----------------------------------------

install(TARGETS Talvex LIBRARY DESTINATION ${TALVEX_INSTALL_DIR})
install(TARGETS Mirvo talvex-host RUNTIME DESTINATION ${TALVEX_INSTALL_DIR})
# The dialog's module, once it is built: the plug-in loads it from beside itself.
if(TARGET TalvexSetup)
  install(TARGETS TalvexSetup LIBRARY DESTINATION ${TALVEX_INSTALL_DIR})
endif()

# Makes a symbolic link at install time, under DESTDIR where one is set.
function(talvex_install_link link_dir link_name target)
  install(CODE "
    set(link \"\$ENV{DESTDIR}${link_dir}/${link_name}\")
    message(STATUS \"Installing: \${link} -> ${target}\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}${link_dir}\")
    file(CREATE_LINK \"${target}\" \"\${link}\" SYMBOLIC)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${link}\")")
endfunction()

# The commands on the PATH, as relative links: the tree can be moved whole.
foreach(program mirvo talvex-host)
  file(RELATIVE_PATH target ${CMAKE_INSTALL_FULL_BINDIR} ${TALVEX_INSTALL_FULL_DIR}/${program})
  talvex_install_link(${CMAKE_INSTALL_FULL_BINDIR} ${program} ${target})
endforeach()

# --- the settings -------------------------------------------------------------

# One udp.ini in the system's configuration directory; the one beside the
# programs links to it, and writes go through the link to that file. A file
# already there is the user's and is kept, as the package manager keeps it.
install(CODE "
  set(settings \"\$ENV{DESTDIR}${TALVEX_SETTINGS_FILE}\")
  if(EXISTS \"\${settings}\")
    message(STATUS \"Keeping: \${settings}\")
  else()
    # file(INSTALL) puts DESTDIR before an absolute destination itself.
    file(INSTALL \"${PROJECT_SOURCE_DIR}/packaging/udp.ini\"
         DESTINATION \"${CMAKE_INSTALL_FULL_SYSCONFDIR}/talvex\")
  endif()")
talvex_install_link(${TALVEX_INSTALL_FULL_DIR} udp.ini ${TALVEX_SETTINGS_FILE})

# --- for host authors: the header, pkg-config and a CMake package ---------------

add_library(talvex_header INTERFACE)
target_sources(talvex_header INTERFACE FILE_SET HEADERS BASE_DIRS ${PROJECT_SOURCE_DIR}/include
                                       FILES ${PROJECT_SOURCE_DIR}/include/talvex.h)
set_target_properties(talvex_header PROPERTIES EXPORT_NAME Talvex)
install(TARGETS talvex_header EXPORT TalvexTargets FILE_SET HEADERS)

set(TALVEX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Talvex)
set(TALVEX_PLUGIN_FILE ${TALVEX_INSTALL_DIR}/libtalvex.so)
install(EXPORT TalvexTargets NAMESPACE Talvex:: DESTINATION ${TALVEX_CMAKE_DIR})

include(CMakePackageConfigHelpers)
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/TalvexConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/install/TalvexConfig.cmake
                              INSTALL_DESTINATION ${TALVEX_CMAKE_DIR}
                              PATH_VARS TALVEX_PLUGIN_FILE)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/install/TalvexConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${PROJECT_BINARY_DIR}/install/TalvexConfig.cmake
              ${PROJECT_BINARY_DIR}/install/TalvexConfigVersion.cmake
        DESTINATION ${TALVEX_CMAKE_DIR})

# Directories below the prefix are written as ${prefix}/..., as pkg-config
# files usually are, so that pkg-config --define-prefix can move them.
foreach(dir INCLUDEDIR LIBDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(TALVEX_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(TALVEX_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/packaging/talvex.pc.in ${PROJECT_BINARY_DIR}/install/talvex.pc
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/install/talvex.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${PROJECT_SOURCE_DIR}/examples/host.c ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# --- man pages, compressed as Debian ships them --------------------------------

find_program(TALVEX_GZIP gzip REQUIRED)
# The table of socket error numbers, the same in both pages.
set(error_table ${PROJECT_SOURCE_DIR}/packaging/man/winsock-errors.man)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${error_table})
file(READ ${error_table} TALVEX_ERROR_TABLE)
set(man_pages "")
foreach(page mirvo.1 talvex-host.1)
  set(page_file ${PROJECT_BINARY_DIR}/man/${page})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/man/${page}.in ${page_file} @ONLY)
  # -n leaves out the name and time, so the same page compresses the same.
  add_custom_command(OUTPUT ${page_file}.gz
                     COMMAND ${TALVEX_GZIP} -9nkf ${page_file}
                     DEPENDS ${page_file}
                     COMMENT "Compressing ${page}")
  list(APPEND man_pages ${page_file}.gz)
endforeach()
add_custom_target(talvex_man_pages ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

include(${CMAKE_CURRENT_LIST_DIR}/DebianPackage.cmake)
