#pragma once

#include "core/DataSaver.h"
#include "core/Settings.h"
#include "core/StartupSchema.h"
#include "net/ServerSchema.h"

// The schema of the components that exist, declared in start-up order with
// a data saver alive, plus the defaults written before the load.
inline DataSaver* BuildFuzzSchema()
{
    auto* saver = new DataSaver;
    CreateSettingsSchema();
    ServerSchema::Create();
    DeclareTypes(StartupSchema::roomNodeTypes);
    DeclareRelations(StartupSchema::roomNodeRelations);
    DeclareTypes(StartupSchema::wishListAndNoteTypes);
    DeclareRelations(StartupSchema::wishListAndNoteRelations);
    DeclareSavedByConnection(StartupSchema::wishListAndNoteSavedByConnection);
    DeclareTypes(StartupSchema::chatFormTypes);
    DeclareRelations(StartupSchema::chatFormRelations);
    DeclareTypes(StartupSchema::chatLogTypes);
    DeclareRelations(StartupSchema::chatLogRelations);
    return saver;
}

inline void WriteFuzzDefaults()
{
    SetSetting("minimize_to_tray", Value("yes"));
    SetSetting("chat_timestamps", Value("activity_based"));
}
