#include <QApplication>

#include "ui/MainWindow.h"
#include "ui/SingleInstance.h"
#include "ui/TestDriver.h"

int main(int argc, char* argv[])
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
    return app.exec();
}
