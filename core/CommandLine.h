#pragma once

#include <QString>

// The release of this source tree, "MAJOR.MINOR.PATCH", as the package names it.
QString FernwaveVersion();

// What a command line asks for before the program shows a window or touches its files.
enum class CommandLineRequest { Run, Help, Version };

// Looks for the help and version options only; every other argument is the
// toolkit's (-platform, -style, ...) and is left to it. The first of the two
// options wins.
CommandLineRequest ReadCommandLineRequest(int argc, const char* const* argv);

// The client's answers to --help and --version.
QString ClientHelpText();
QString ClientVersionText();

// Answers --help or --version on standard output and returns true, or returns
// false when the program is to run. Needs no application object and no display.
bool AnswerClientCommandLine(int argc, const char* const* argv);
