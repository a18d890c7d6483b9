#pragma once

#include <QList>
#include <QString>

class QPalette;

// Settings the main window writes before the data file is loaded, so that
// a saved value wins.
namespace DefaultSettings {
// Window colours are taken from the palette in use at start-up.
void Write(const QPalette& palette);
// Applies the six window colour settings to a palette.
void ApplyWindowColors(QPalette& palette);
// The colour settings, window colours first.
QList<const char*> ColorSettings();
// A colour setting's start-up value ("#rrggbb") for the palette in use at start-up.
QString ColorDefault(const char* setting, const QPalette& startPalette);
bool IsWindowColor(const char* setting);
}  // namespace DefaultSettings
