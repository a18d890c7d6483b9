#pragma once

#include <QtGlobal>

// Build number in the form YYYYMMDD.
extern const qint64 g_currentVersion;
// Set as the first act of shutting down; code that may still run during
// teardown checks it and does nothing.
extern bool g_showIsOver;
