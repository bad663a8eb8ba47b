// SanitizerSuppressions.cpp - what the sanitizers report of the libraries
// under the dialog's toolkit, never of our code; linked into the programs
// that load the dialog's module (the test host programs).
//
// fontconfig links the parts of its patterns by offsets from the pattern,
// not by pointers, so LeakSanitizer cannot follow them: the patterns that
// FLTK's fonts hold through Xft, and those of fontconfig's configuration,
// read as lost at exit although they are reachable.
//
// When a display connection breaks, libX11 (1.8) unlocks the display's lock
// before it calls the I/O error exit handler; the handler returns, as ours
// must so that the host goes on, and the Xlib call that met the error
// unlocks that lock once more on its way out. Nothing runs under that lock
// any more (every later call on the connection returns at once), but
// ThreadSanitizer reports the second unlock. That call may be libX11's own or
// an extension library's (FLTK's first drawing asks libXext for double
// buffering), and the unlock shows on the stack of whichever made it: only
// mutex reports with one of the X client libraries FLTK uses on the stack
// are named.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "mutex:libX11.so\n"
         "mutex:libXext.so\n"
         "mutex:libXrender.so\n"
         "mutex:libXfixes.so\n"
         "mutex:libXinerama.so\n"
         "mutex:libXcursor.so\n";
}
