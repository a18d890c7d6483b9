#pragma once

class QPalette;

// Settings the main window writes before the data file is loaded, so that
// a saved value wins.
namespace DefaultSettings {
// Window colours are taken from the palette in use at start-up.
void Write(const QPalette& palette);
// Applies the six window colour settings to a palette.
void ApplyWindowColors(QPalette& palette);
}  // namespace DefaultSettings
