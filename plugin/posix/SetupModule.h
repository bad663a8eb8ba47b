// SetupModule.h - how libtalvex.so meets libtalvex-setup.so, the module that
// holds the dialog's toolkit, so that the plug-in itself needs no display
// library.
#pragma once

#include "SetupView.h"

/// The module's file name; it lies beside libtalvex.so.
inline constexpr char SetupModuleFileName[] = "libtalvex-setup.so";

/// The one symbol the module exports.
inline constexpr char SetupViewFactoryName[] = "TalvexCreateSetupView";

/// Makes the dialog's view for `handlers`, or returns nullptr with `*reason`
/// set to a static text saying why (no display, for one).
extern "C" {
using SetupViewFactory = SetupView* (*)(SetupHandlers* handlers, const char** reason);
}

/// The reasons a module gives once its display connection was lost: its
/// toolkit cannot open another, so the loader loads a fresh copy of the
/// module and asks that one. The first when the module finds the loss as it
/// is asked for a view (the server went away between two dialogs), which is
/// the news to report if no dialog can be shown; the second once the module
/// has reported the loss itself (it ended the open dialog).
inline constexpr char SetupModuleDisplayLost[] = "the display connection was lost";
inline constexpr char SetupModuleSpent[] = "the display connection was lost earlier";
