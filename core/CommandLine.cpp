/*
 * Answers --help and --version before anything else runs. ReadCommandLineRequest scans the
 * arguments, and AnswerClientCommandLine prints the matching text and tells the caller whether to
 * stop or go on.
 */
#include "core/CommandLine.h"

#include <cstdio>
#include <cstring>

#include "core/Globals.h"

QString FernwaveVersion()
{
    return QStringLiteral(FERNWAVE_VERSION);
}

CommandLineRequest ReadCommandLineRequest(int argc, const char* const* argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // Arguments after "--" are not options, so the scan stops there and the program runs, even
        // if "-h" follows.
        if (std::strcmp(arg, "--") == 0)
            break;
        if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-?") == 0)
            return CommandLineRequest::Help;
        if (std::strcmp(arg, "-v") == 0 || std::strcmp(arg, "--version") == 0)
            return CommandLineRequest::Version;
    }
    return CommandLineRequest::Run;
}

QString ClientHelpText()
{
    return QStringLiteral("Usage: fernwave [options]\n"
                          "Share files and chat with the users of a Fernwave network.\n"
                          "\n"
                          "Options:\n"
                          "  -h, --help     Show this help and exit.\n"
                          "  -v, --version  Show the version and exit.\n"
                          "\n"
                          "Everything else is set in the window and kept in $HOME/.Fernwave.\n"
                          "The options of Qt (such as -platform or -style) are accepted as well.\n");
}

QString ClientVersionText()
{
    // The release from FernwaveVersion fills the first place, and g_currentVersion from
    // core/Globals.h fills the build.
    return QStringLiteral("fernwave %1 (build %2)\n").arg(FernwaveVersion()).arg(g_currentVersion);
}

bool AnswerClientCommandLine(int argc, const char* const* argv)
{
    QString text;
    switch (ReadCommandLineRequest(argc, argv)) {
    case CommandLineRequest::Run:
        return false;
    case CommandLineRequest::Help:
        text = ClientHelpText();
        break;
    case CommandLineRequest::Version:
        text = ClientVersionText();
        break;
    }
    // Converted to the locale's 8-bit encoding and written through stdio, so no Qt application
    // object or display is needed.
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
    return true;
}
