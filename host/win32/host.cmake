# talvex-host.exe: a console program that loads the plug-in as a host does
# and prints what reaches its window.
add_executable(talvex-host win32/main.cpp)
target_link_libraries(talvex-host PRIVATE host_core talvex_shared talvex_warnings user32)
# Built beside the plug-in it loads by default.
add_dependencies(talvex-host Talvex)
