/*
 * Stores each setting as a named "global" or "vglobal" item connected to a "global_value" item
 * that holds the text. Reading follows that connection; writing connects a value item for the new
 * text.
 */
#include "core/Settings.h"

#include "core/Data.h"
#include "core/StartupSchema.h"

namespace {
ItemPtr ValueOf(const char* typeName, const char* name)
{
    // GetItem creates the named item, because these types create on lookup. Indexing by the
    // partner type name yields its value partner, or null when there is none.
    return d.GetType(typeName)->GetItem(Value(name))["global_value"];
}

void Write(const char* typeName, const char* name, const Value& value)
{
    ItemPtr setting = d.GetType(typeName)->GetItem(Value(name));
    // Equal texts share one value item, because GetItem finds the existing one. The One end of the
    // relation drops the previous value when the new one is connected.
    setting += d.GetType("global_value")->GetItem(value);
}
}  // namespace

void CreateSettingsSchema()
{
    DeclareTypes(StartupSchema::settingsTypes);
    DeclareRelations(StartupSchema::settingsRelations);
    DeclareSavedByConnection(StartupSchema::settingsSavedByConnection);
}

ItemPtr GetSettingItem(const char* name)
{
    return ValueOf("global", name);
}

QString GetSetting(const char* name)
{
    return GetSettingItem(name).AsString();
}

long long GetSettingInt(const char* name)
{
    return GetSettingItem(name).AsInt64();
}

void SetSetting(const char* name, const Value& value)
{
    Write("global", name, value);
}

void SetSettingDefault(const char* name, const Value& value)
{
    if (!GetSettingItem(name))
        SetSetting(name, value);
}

bool GetSettingBool(const char* name)
{
    // Any other text, including an empty one for a setting with no value, reads as false.
    return GetSetting(name) == QLatin1String("yes");
}

void SetSettingBool(const char* name, bool on)
{
    SetSetting(name, Value(on ? "yes" : "no"));
}

QString GetVSetting(const char* name)
{
    return ValueOf("vglobal", name).AsString();
}

long long GetVSettingInt(const char* name)
{
    return ValueOf("vglobal", name).AsInt64();
}

void SetVSetting(const char* name, const Value& value)
{
    Write("vglobal", name, value);
}
