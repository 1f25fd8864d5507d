#pragma once

#include <QtGlobal>

#if defined(TARNFLY_APP_LIBRARY)
#define TARNFLY_APP_EXPORT Q_DECL_EXPORT
#else
#define TARNFLY_APP_EXPORT Q_DECL_IMPORT
#endif

namespace tarnfly::channel {
class BinaryMessenger;
}

// The entry of the user interface library. The host has created the Qt application
// (a QGuiApplication) and the messenger; this starts the start-up sequence on the
// event loop and returns at once. The root window appears when start-up has finished.
// The messenger must outlive the application's event loop.
extern "C" TARNFLY_APP_EXPORT void tarnflyAppMain(tarnfly::channel::BinaryMessenger *messenger);
