#pragma once

class QCheckBox;
class QComboBox;

// Controls that write their setting at once when the person changes them.
namespace SettingBindings {
// "yes"/"no".
void Bind(QCheckBox* box, const char* setting);
// The item data of the chosen entry.
void Bind(QComboBox* combo, const char* setting);
// Shows the setting's current value (after the data file is loaded).
void Show(QCheckBox* box, const char* setting);
void Show(QComboBox* combo, const char* setting);
}  // namespace SettingBindings
