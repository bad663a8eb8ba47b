# Fails when libtalvex.so names a user-interface library among what it
# needs: a host without a display must be able to load the plug-in. The
# dialog's module, by contrast, talks to the display, with FLTK linked in.
# Run as: cmake -DPLUGIN=<libtalvex.so> -DMODULE=<libtalvex-setup.so> -P NoDisplayLibrary.cmake
foreach(file PLUGIN MODULE)
  execute_process(COMMAND readelf -d ${${file}} OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "readelf cannot read ${${file}}")
  endif()
  string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
  set(${file}_NEEDED "${needed}")
endforeach()
if(PLUGIN_NEEDED MATCHES "fltk|X11|Xext|Xft|xcb")
  message(FATAL_ERROR "libtalvex.so needs a display library: ${PLUGIN_NEEDED}")
endif()
if(NOT MODULE_NEEDED MATCHES "libX11" OR MODULE_NEEDED MATCHES "libfltk")
  message(FATAL_ERROR "the dialog's module should need X11 but not a shared FLTK: ${MODULE_NEEDED}")
endif()
message(STATUS "libtalvex.so needs ${PLUGIN_NEEDED}")
