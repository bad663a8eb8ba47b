# The Windows package: one ZIP with the plug-in, the sender, a sample udp.ini,
# a short text for users, the licence and the header for host writers, all in
# one folder, since each program reads the udp.ini beside itself.
install(TARGETS Talvex Mirvo RUNTIME DESTINATION . LIBRARY DESTINATION .)
# The licence as a Windows text file, beside ReadMe.txt.
configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_BINARY_DIR}/LICENSE.txt @ONLY
               NEWLINE_STYLE CRLF)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/udp.ini ${PROJECT_SOURCE_DIR}/packaging/ReadMe.txt
              ${PROJECT_SOURCE_DIR}/include/talvex.h ${PROJECT_BINARY_DIR}/LICENSE.txt
        DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME Talvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The folder name tells which Windows the binaries are for.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(CPACK_SYSTEM_NAME win32)
else()
  set(CPACK_SYSTEM_NAME win64)
endif()
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# Stripped as they ship: the statically linked runtime brings debug sections
# that more than double the plug-in's size.
set(CPACK_STRIP_FILES ON)
include(CPack)
