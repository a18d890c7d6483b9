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
    return app.exec();
}
