#include <cstdio>
#include <cstdlib>

#include <QApplication>

#include "core/Allocator.h"
#include "core/CommandLine.h"
#include "ui/MainWindow.h"
#include "ui/SingleInstance.h"
#include "ui/TestDriver.h"

int main(int argc, char* argv[])
{
    // Answered before the application object exists: no display, no window, no data file.
    if (AnswerClientCommandLine(argc, argv))
        return 0;
    MergeFreedBlocksAtOnce();

    int code = 0;
    {
        QApplication app(argc, argv);
        QApplication::setApplicationName(QStringLiteral("Fernwave"));
        QApplication::setDesktopFileName(QStringLiteral("org.fernwave.Fernwave"));

        SingleInstance instance(QStringLiteral("FernwaveQt"));
        if (!instance.TryAcquire())
            return 0;

        MainWindow window;
        window.show();
        window.Init();
        TestDriver::StartIfAsked(&window);
        code = app.exec();
    }
#ifndef __SANITIZE_ADDRESS__
    // The window has saved, the lock is free. At a large share the graph holds
    // millions of items, and freeing them one by one kept the process seconds
    // after its window had gone: the system takes the memory back at once.
    // The sanitizer build still frees everything, for its leak check.
    std::fflush(nullptr);
    std::_Exit(code);
#endif
    return code;
}
