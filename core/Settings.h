#pragma once

#include <QString>

#include "core/Item.h"
#include "core/Value.h"

// Settings are "global" items named after the setting, each connected to one
// shared "global_value" item holding the text. "vglobal" works the same way
// for values that live for one run only and are never saved.

// Creates "global", "vglobal", "global_value" and their relations.
void CreateSettingsSchema();

// The value item of a setting, or null when it has none. Creates the "global" item.
ItemPtr GetSettingItem(const char* name);
// The text of a setting; empty when it has none.
QString GetSetting(const char* name);
// A setting read as a number; 0 when it has none or it does not parse.
long long GetSettingInt(const char* name);
// Writes a setting: the old value is disconnected by the One end.
void SetSetting(const char* name, const Value& value);
// Writes a setting only when it has no value yet.
void SetSettingDefault(const char* name, const Value& value);
// "yes"/"no" settings.
bool GetSettingBool(const char* name);
void SetSettingBool(const char* name, bool on);

QString GetVSetting(const char* name);
long long GetVSettingInt(const char* name);
void SetVSetting(const char* name, const Value& value);
