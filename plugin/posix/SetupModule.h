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

/// The reason a module gives once its display connection was lost: its
/// toolkit cannot open another, so the loader loads a fresh copy of the
/// module and asks that one.
inline constexpr char SetupModuleDisplayLost[] = "the display connection was lost";
