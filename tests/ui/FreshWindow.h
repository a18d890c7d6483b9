#pragma once

#include <QStandardPaths>
#include <QTemporaryDir>

#include "ui/MainWindow.h"

// The main window of a test executable, shown and initialised, with HOME and
// XDG_RUNTIME_DIR in fresh folders (no data file or single-instance lock
// shared with another run). Null if a folder could not be made.
inline MainWindow* StartFreshWindow(const QTemporaryDir& home, const QTemporaryDir& runtime)
{
    QStandardPaths::setTestModeEnabled(true);
    if (!home.isValid() || !runtime.isValid())
        return nullptr;
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    auto* window = new MainWindow;
    window->show();
    window->Init();
    return window;
}
