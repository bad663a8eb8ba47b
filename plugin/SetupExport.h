// SetupExport.h - what the platform's Setup export builds on.
//
// Setup runs the dialog's modal loop, inside which a host's timer may call
// Stop, Close and unload the library. The export therefore holds a reference
// to the library until the dialog is closed and drops it only as it returns
// to the host: its last step is a jump to the platform's unload function
// (FreeLibrary, dlclose), which then returns to the host directly, so no
// code of ours runs once the library may be gone.
#pragma once

/// An address inside this library, for asking the loader about it.
const void* AddressInThisLibrary();

/// What an exception that reached Setup kept the plug-in from doing.
inline constexpr char SetupWork[] = "show the setup dialog";
