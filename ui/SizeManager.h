#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSplitter>
#include <QString>

#include "core/Data.h"
#include "core/DataSaver.h"

class QTimer;
class QTreeWidget;
class ResizableWindow;

// Remembers window geometry, splitter positions and tree column widths in the
// graph (so they are saved with the data file), under names the forms choose.
// Widgets registered under one name share one record: moving one splitter
// moves every splitter of that name. Registrations made before the data file
// is loaded take effect once it is.
class SizeManager : public QObject, public DataHandler, public DataLoadedEventHandler {
    Q_OBJECT
public:
    explicit SizeManager(QObject* parent = nullptr);
    ~SizeManager() override;

    void RegisterResizableWindow(const QString& name, ResizableWindow* window);
    // sizes: the pane sizes to start from when nothing is stored; empty for
    // the splitter's current sizes.
    void RegisterSplitter(const QString& name, QSplitter* splitter, QList<int> sizes = {});
    void RegisterTreeWidget(const QString& name, QTreeWidget* tree);
    void ForgetTreeWidget(const QString& name);

    void DataLoaded() override;

private:
    void ApplyOrCreateWindow(ItemPtr record, ResizableWindow* window);
    void ApplyOrCreateSplitter(ItemPtr record, QSplitter* splitter, const QList<int>& sizes);
    void ApplyOrCreateTree(ItemPtr record, QTreeWidget* tree);
    void OnWindowMoved(ResizableWindow* window, int x, int y);
    void OnWindowResized(ResizableWindow* window, int width, int height);
    void OnSplitterMoved(QSplitter* splitter);
    void OnSectionResized(QTreeWidget* tree, int column, int width);
    void Unlink(const char* widgetType, QObject* widget);
    void LogWindows();

    bool m_loaded = false;
    // Splitters waiting for the data file, with the sizes they were registered with.
    QList<QPair<QPointer<QSplitter>, QList<int>>> m_pendingSplitters;
    bool m_applying = false;
    QTimer* m_logTimer;
};

extern SizeManager* sizeManager;
