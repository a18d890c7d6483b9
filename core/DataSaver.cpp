#include "core/DataSaver.h"

#include "core/Data.h"

DataSaver* dataSaver = nullptr;

DataSaver::DataSaver()
{
    dataSaver = this;
}

DataSaver::~DataSaver()
{
    if (dataSaver == this)
        dataSaver = nullptr;
}

void DataSaver::AddSavedType(const std::string& typeName)
{
    m_savedTypes.insert(d.GetType(typeName));
}

void DataSaver::AddSavedByConnectionType(const std::string& typeName, const std::string& ownerTypeName)
{
    m_savedByConnection[d.GetType(typeName)].insert(d.GetType(ownerTypeName));
}

void DataSaver::EmitDataLoaded()
{
    const std::set<DataLoadedEventHandler*> handlers = m_dataLoadedHandlers;
    for (DataLoadedEventHandler* h : handlers)
        h->DataLoaded();
}

// Save and Load: to be written with the file format.
void DataSaver::Save(const QString&) {}
void DataSaver::Load(const QString&)
{
    EmitDataLoaded();
}
