// Saves a graph of settings to the path given, changes one setting, then
// starts the periodic save and holds its writer halfway through the file,
// so that a test can kill the process there. Says "saved" and "writing".
#include <QCoreApplication>

#include <cstdio>
#include <string>
#include <thread>

#include "core/Data.h"
#include "core/DataSaver.h"
#include "core/PeriodicSave.h"
#include "core/Settings.h"

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    const QString path = QString::fromLocal8Bit(argv[1]);
    DataSaver saver;
    CreateSettingsSchema();
    for (int n = 0; n < 20000; ++n)
        SetSetting(("setting " + std::to_string(n)).c_str(), Value(n));
    if (!saver.Save(path))
        return 1;
    std::printf("saved\n");
    std::fflush(stdout);
    SetSetting("setting 0", Value("changed"));
    DataSaver::SetWriteObserver([](const QString&) {
        std::printf("writing\n");
        std::fflush(stdout);
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    });
    PeriodicSave periodic(path);
    periodic.Start();
    return app.exec();
}
