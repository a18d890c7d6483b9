#pragma once

#include <QString>

#include <map>
#include <set>
#include <string>

#include "core/Type.h"

class QFile;

// Told when the data file has been loaded (or found missing).
class DataLoadedEventHandler {
public:
    virtual ~DataLoadedEventHandler() = default;
    virtual void DataLoaded() = 0;
};

class DataLoadFailure : public std::exception {
public:
    const char* what() const noexcept override { return "data load failure"; }
};

class DataSaveFailure : public std::exception {
public:
    const char* what() const noexcept override { return "data save failure"; }
};

// Writes the saved part of the graph to one file and reads it back.
class DataSaver {
public:
    DataSaver();
    ~DataSaver();
    DataSaver(const DataSaver&) = delete;
    DataSaver& operator=(const DataSaver&) = delete;

    void AddSavedType(const std::string& typeName);
    void AddSavedByConnectionType(const std::string& typeName, const std::string& ownerTypeName);
    void AddDataLoadedHandler(DataLoadedEventHandler* handler) { m_dataLoadedHandlers.insert(handler); }
    void RemoveDataLoadedHandler(DataLoadedEventHandler* handler) { m_dataLoadedHandlers.erase(handler); }

    void Save(const QString& path);
    void Load(const QString& path);
    void EmitDataLoaded();

    const std::set<Type*, TypeLess>& SavedTypes() const { return m_savedTypes; }
    const std::map<Type*, std::set<Type*, TypeLess>, TypeLess>& SavedByConnectionTypes() const
    {
        return m_savedByConnection;
    }

private:
    std::set<Type*, TypeLess> m_savedTypes;
    std::map<Type*, std::set<Type*, TypeLess>, TypeLess> m_savedByConnection;
    std::set<DataLoadedEventHandler*> m_dataLoadedHandlers;
};

extern DataSaver* dataSaver;
