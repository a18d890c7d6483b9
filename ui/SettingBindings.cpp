/*
 * Ties check boxes and combo boxes to named settings: Bind writes the setting whenever the person
 * changes the control, and Show copies the stored value into it.
 */
#include "ui/SettingBindings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QSignalBlocker>

#include "core/Settings.h"

namespace SettingBindings {
void Bind(QCheckBox* box, const char* setting)
{
    QObject::connect(box, &QCheckBox::toggled, box, [setting](bool on) { SetSettingBool(setting, on); });
}

void Bind(QComboBox* combo, const char* setting)
{
    QObject::connect(combo, &QComboBox::activated, combo,
                     [combo, setting](int index) { SetSetting(setting, Value(combo->itemData(index).toString())); });
}

void Show(QCheckBox* box, const char* setting)
{
    // Blocking signals keeps setChecked from firing toggled, so showing a value does not write it
    // back.
    const QSignalBlocker quiet(box);
    box->setChecked(GetSettingBool(setting));
}

void Show(QComboBox* combo, const char* setting)
{
    const int index = combo->findData(GetSetting(setting));
    if (index >= 0)
        combo->setCurrentIndex(index);
}
}  // namespace SettingBindings
