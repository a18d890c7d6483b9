/*
 * Keeps window positions and sizes, splitter pane sizes and tree column widths as items in the
 * graph d, with one record per registered name and one item per live widget holding that widget's
 * address. Registering a widget finds or creates its record, connects the widget's signals and,
 * once data is loaded, either pushes the stored values onto the widget or stores the widget's
 * current ones. Signal handlers write changes back through SetNumber and, for splitters and trees,
 * copy them to the other widgets linked to the same record. m_applying stops handlers from
 * recording values the manager is applying itself, and m_loaded holds writes back until DataLoaded
 * has run.
 */
#include "ui/SizeManager.h"

#include <QHeaderView>
#include <QSplitter>
#include <QTimer>
#include <QTreeWidget>

#include "core/Log.h"
#include "core/Schema.h"
#include "ui/ResizableWindow.h"

// Set by the constructor and cleared by the destructor only while it still points at that
// instance.
SizeManager* sizeManager = nullptr;

namespace {
using namespace SchemaWords;

// The schema of every item this manager uses; the constructor declares it only when "sizer_window"
// is not yet a type, so a second manager does not declare it again.
const TypeDecl kTypes[] = {
    {"sizer_window", Primary, value, yes, yes},
    {"sizer_window_widget", Primary, value, yes, no},
    {"sizer_x", Tertiary, value, yes, yes},
    {"sizer_y", Tertiary, value, yes, yes},
    {"sizer_width", Tertiary, value, yes, yes},
    {"sizer_height", Tertiary, value, yes, yes},
    {"sizer_size", Tertiary, value, yes, yes},
    {"sizer_tree", Primary, value, yes, yes},
    {"sizer_tree_widget", Primary, value, yes, no},
    {"sizer_tree_column_number", Tertiary, value, yes, yes},
    {"sizer_tree_column", Secondary, null, yes, yes},
    {"sizer_splitter", Primary, value, yes, yes},
    {"sizer_splitter_widget", Primary, value, yes, no},
    {"sizer_splitter_index_number", Tertiary, value, yes, yes},
    {"sizer_splitter_index", Secondary, null, yes, yes},
};

// sizer_size is shared by tree columns and splitter panes; each column or pane record links to its
// parent record, its number and its size.
const RelationDecl kRelations[] = {
    // One record, many live windows of that name.
    {"sizer_window", "sizer_window_widget", One, Many, no},
    {"sizer_window", "sizer_x", Many, One, no},
    {"sizer_window", "sizer_y", Many, One, no},
    {"sizer_window", "sizer_width", Many, One, no},
    {"sizer_window", "sizer_height", Many, One, no},
    {"sizer_tree", "sizer_tree_widget", One, Many, no},
    {"sizer_tree_column", "sizer_tree", Many, One, no},
    {"sizer_tree_column", "sizer_tree_column_number", Many, One, no},
    {"sizer_tree_column", "sizer_size", Many, One, no},
    {"sizer_splitter", "sizer_splitter_widget", One, Many, no},
    {"sizer_splitter_index", "sizer_splitter", Many, One, no},
    {"sizer_splitter_index", "sizer_splitter_index_number", Many, One, no},
    {"sizer_splitter_index", "sizer_size", Many, One, no},
};

// Widgets are keyed by address, so a widget's item must be removed when it is destroyed (see
// Unlink); otherwise a later object at the same address would match the old record.
Value Address(const void* object)
{
    return Value(static_cast<unsigned long long>(reinterpret_cast<quintptr>(object)));
}

// Connects a record to the value item of a number; the old value item goes
// when nothing else uses it.
void SetNumber(ItemPtr record, const char* type, int number)
{
    ItemPtr old = record[type];
    ItemPtr now = d.GetType(type)->GetItem(Value(number));
    // Returns early when the record already holds this number, so nothing is connected or removed.
    if (old == now)
        return;
    record += now;
    // The old value item survives while anything else uses it; e.g. if another window's record
    // also sits at x = 100, the value item 100 stays.
    if (!old.IsNull() && old.IsDisconnectedFromAll())
        old.Remove();
}

// The record of pane or column `number`, created when missing.
ItemPtr Part(ItemPtr record, const char* partType, const char* numberType, int number)
{
    // The number item is shared by the parts of that number in every record, so the lookup narrows
    // this record's parts to the one connected to it.
    ItemPtr numberItem = d.GetType(numberType)->GetItem(Value(number));
    ItemPtr part = record.GetItems(partType).Connected(numberItem);
    if (part.IsNull()) {
        // A new part is linked to both its parent record and its number, so the next lookup with
        // the same number finds it instead of making another.
        part = d.GetType(partType)->NewItem();
        part += record;
        part += numberItem;
    }
    return part;
}

// Turns each widget item of a record back into a pointer; this relies on Unlink having removed the
// items of destroyed widgets.
template <class T>
QList<T*> Linked(ItemPtr record, const char* widgetType)
{
    QList<T*> out;
    for (ItemPtr w : record.GetItems(widgetType))
        out << w.AsPointer<T>();
    return out;
}
}  // namespace

SizeManager::SizeManager(QObject* parent) : QObject(parent)
{
    // Handlers reached through the global pointer find this instance from here on.
    sizeManager = this;
    // A drag moves a window hundreds of times: its end is what is logged.
    m_logTimer = new QTimer(this);
    m_logTimer->setSingleShot(true);
    // Each move or resize restarts the timer, so the log is written one second after the last
    // change.
    m_logTimer->setInterval(1000);
    connect(m_logTimer, &QTimer::timeout, this, &SizeManager::LogWindows);
    // Types are declared once per graph; a later manager finds them and skips the declaration.
    if (!d.HasType("sizer_window")) {
        DeclareTypes(kTypes);
        DeclareRelations(kRelations);
    }
    // Without a dataSaver there is no load to wait for, so stored values are applied at
    // registration.
    if (dataSaver)
        dataSaver->AddDataLoadedHandler(this);
    else
        m_loaded = true;
}

SizeManager::~SizeManager()
{
    if (dataSaver)
        dataSaver->RemoveDataLoadedHandler(this);
    // Widgets outlive the manager at shutdown: stop following them.
    for (const char* type : {"sizer_window_widget", "sizer_splitter_widget", "sizer_tree_widget"}) {
        for (ItemPtr w : g(type)) {
            if (QObject* object = w.AsPointer<QObject>())
                disconnect(object, nullptr, this, nullptr);
            // Tree signals are connected through the header, not the tree itself, so the header
            // needs its own disconnect.
            if (std::string(type) == "sizer_tree_widget")
                if (QTreeWidget* tree = w.AsPointer<QTreeWidget>())
                    disconnect(tree->header(), nullptr, this, nullptr);
        }
        // All widget items of this type go, while the named records and their stored numbers stay
        // in the graph.
        g(type).Remove();
    }
    // A newer manager may already have replaced the global pointer; it is cleared only if it is
    // still this one.
    if (sizeManager == this)
        sizeManager = nullptr;
}

void SizeManager::RegisterResizableWindow(const QString& name, ResizableWindow* window)
{
    // GetItem finds or creates the record of this name, so every window registered under one name
    // shares it.
    ItemPtr record = d.GetType("sizer_window")->GetItem(Value(name));
    record += d.GetType("sizer_window_widget")->GetItem(Address(window));
    // The lambdas carry the window along because these signals pass only coordinates.
    connect(window, &ResizableWindow::WindowMoved, this, [this, window](int x, int y) { OnWindowMoved(window, x, y); });
    connect(window, &ResizableWindow::WindowResized, this,
            [this, window](int w, int h) { OnWindowResized(window, w, h); });
    // By the time destroyed is emitted the derived part of the object is gone, so Unlink uses only
    // its address.
    connect(window, &QObject::destroyed, this, [this](QObject* o) { Unlink("sizer_window_widget", o); });
    // Before loading, DataLoaded applies it later by walking every record and its linked windows.
    if (m_loaded)
        ApplyOrCreateWindow(record, window);
}

void SizeManager::RegisterSplitter(const QString& name, QSplitter* splitter, QList<int> sizes)
{
    ItemPtr record = d.GetType("sizer_splitter")->GetItem(Value(name));
    record += d.GetType("sizer_splitter_widget")->GetItem(Address(splitter));
    connect(splitter, &QSplitter::splitterMoved, this, [this, splitter] { OnSplitterMoved(splitter); });
    connect(splitter, &QObject::destroyed, this, [this](QObject* o) { Unlink("sizer_splitter_widget", o); });
    // Splitters are also queued with their start sizes, because DataLoaded cannot recover those
    // from the graph; the QPointer lets it skip a splitter destroyed in the meantime.
    if (m_loaded)
        ApplyOrCreateSplitter(record, splitter, sizes);
    else
        m_pendingSplitters.append({splitter, sizes});
}

void SizeManager::RegisterTreeWidget(const QString& name, QTreeWidget* tree)
{
    ItemPtr record = d.GetType("sizer_tree")->GetItem(Value(name));
    record += d.GetType("sizer_tree_widget")->GetItem(Address(tree));
    // The old size that sectionResized passes is not used; only the column and its new width are.
    connect(tree->header(), &QHeaderView::sectionResized, this,
            [this, tree](int column, int, int width) { OnSectionResized(tree, column, width); });
    connect(tree, &QObject::destroyed, this, [this](QObject* o) { Unlink("sizer_tree_widget", o); });
    if (m_loaded)
        ApplyOrCreateTree(record, tree);
}

void SizeManager::ForgetTreeWidget(const QString& name)
{
    // HasItem rather than GetItem, so forgetting a name that was never registered creates nothing.
    ItemPtr record = d.GetType("sizer_tree")->HasItem(Value(name));
    if (record.IsNull())
        return;
    // Each column record is removed, and then its size value item if no other column or pane still
    // uses it.
    for (ItemPtr column : record.GetItems("sizer_tree_column")) {
        ItemPtr size = column["sizer_size"];
        column.Remove();
        if (!size.IsNull() && size.IsDisconnectedFromAll())
            size.Remove();
    }
    // Live trees of that name keep following a fresh record.
    if (record.GetItems("sizer_tree_widget").empty())
        record.Remove();
}

void SizeManager::DataLoaded()
{
    // A second load notification does not apply the stored values again.
    if (m_loaded)
        return;
    m_loaded = true;
    for (ItemPtr record : g("sizer_window"))
        for (ResizableWindow* window : Linked<ResizableWindow>(record, "sizer_window_widget"))
            ApplyOrCreateWindow(record, window);
    // The queue holds no name, so each splitter's record is found again through its address item.
    for (const auto& [splitter, sizes] : m_pendingSplitters) {
        // A splitter destroyed while waiting has a null QPointer and is skipped.
        if (!splitter)
            continue;
        ItemPtr widget = d.GetType("sizer_splitter_widget")->HasItem(Address(splitter.data()));
        ApplyOrCreateSplitter(widget["sizer_splitter"], splitter, sizes);
    }
    m_pendingSplitters.clear();
    for (ItemPtr record : g("sizer_tree"))
        for (QTreeWidget* tree : Linked<QTreeWidget>(record, "sizer_tree_widget"))
            ApplyOrCreateTree(record, tree);
}

void SizeManager::ApplyOrCreateWindow(ItemPtr record, ResizableWindow* window)
{
    // Only x and width are checked; a record holding both is taken to hold y and height as well.
    if (record.IsConnected("sizer_x") && record.IsConnected("sizer_width")) {
        // Set around SetPosition and SetSize so that the move and resize signals these may raise
        // are not written back into the record.
        m_applying = true;
        window->SetPosition(record["sizer_x"].AsInt(), record["sizer_y"].AsInt());
        window->SetSize(record["sizer_width"].AsInt(), record["sizer_height"].AsInt());
        m_applying = false;
        return;
    }
    // With nothing stored, the window's current geometry becomes the stored geometry.
    SetNumber(record, "sizer_x", window->GetX());
    SetNumber(record, "sizer_y", window->GetY());
    SetNumber(record, "sizer_width", window->GetWidth());
    SetNumber(record, "sizer_height", window->GetHeight());
}

void SizeManager::ApplyOrCreateSplitter(ItemPtr record, QSplitter* splitter, const QList<int>& sizes)
{
    // Panes are ordered by their index number so that stored sizes line up with setSizes
    // positions; e.g. panes 0 → 300 and 1 → 150 give setSizes({300, 150}).
    const std::list<ItemPtr> panes =
        record.GetItems("sizer_splitter_index").SortNumericBy("sizer_splitter_index_number", true);
    if (!panes.empty()) {
        QList<int> stored;
        for (ItemPtr pane : panes)
            stored << pane["sizer_size"].AsInt();
        splitter->setSizes(stored);
        return;
    }
    // With no sizes given, the splitter's current sizes are stored unchanged; with sizes {200,
    // 100} the panes are set to them and records 0 → 200 and 1 → 100 are created.
    const QList<int> initial = sizes.isEmpty() ? splitter->sizes() : sizes;
    if (!sizes.isEmpty())
        splitter->setSizes(sizes);
    for (int i = 0; i < initial.size(); ++i)
        SetNumber(Part(record, "sizer_splitter_index", "sizer_splitter_index_number", i), "sizer_size", initial.at(i));
}

void SizeManager::ApplyOrCreateTree(ItemPtr record, QTreeWidget* tree)
{
    QHeaderView* header = tree->header();
    if (!record.GetItems("sizer_tree_column").empty()) {
        m_applying = true;
        for (ItemPtr column : record.GetItems("sizer_tree_column")) {
            const int number = column["sizer_tree_column_number"].AsInt();
            // The header sizes a stretched last section itself, so its stored width is not
            // applied.
            const bool stretchedLast = header->stretchLastSection() && number == header->count() - 1;
            // Columns beyond the header's current count are skipped; a stored column 5 on a tree
            // now showing 4 columns is kept but ignored.
            if (number < header->count() && !stretchedLast && column.IsConnected("sizer_size"))
                header->resizeSection(number, column["sizer_size"].AsInt());
        }
        m_applying = false;
        return;
    }
    // When storing, a stretched last column is left out, so a 4-column tree with stretch stores
    // columns 0 to 2.
    for (int i = 0; i < header->count(); ++i) {
        if (header->stretchLastSection() && i == header->count() - 1)
            continue;
        SetNumber(Part(record, "sizer_tree_column", "sizer_tree_column_number", i), "sizer_size",
                  header->sectionSize(i));
    }
}

void SizeManager::OnWindowMoved(ResizableWindow* window, int x, int y)
{
    // The record is reached through the window's address item; the null check below covers windows
    // with no record.
    ItemPtr record = d.GetType("sizer_window_widget")->HasItem(Address(window))["sizer_window"];
    if (record.IsNull() || m_applying || !m_loaded)
        return;
    SetNumber(record, "sizer_x", x);
    SetNumber(record, "sizer_y", y);
    // Restarts the one-second timer, so only the last of many moves gets logged.
    m_logTimer->start();
}

void SizeManager::OnWindowResized(ResizableWindow* window, int width, int height)
{
    ItemPtr record = d.GetType("sizer_window_widget")->HasItem(Address(window))["sizer_window"];
    if (record.IsNull() || m_applying || !m_loaded)
        return;
    SetNumber(record, "sizer_width", width);
    SetNumber(record, "sizer_height", height);
    m_logTimer->start();
}

void SizeManager::LogWindows()
{
    // Every named window is logged, not only the one that changed.
    for (ItemPtr record : g("sizer_window"))
        Log(QStringLiteral("Configuration Data"), 3,
            QStringLiteral("Window %1 at (%2, %3), %4 x %5.")
                .arg(record.AsString())
                .arg(record["sizer_x"].AsInt())
                .arg(record["sizer_y"].AsInt())
                .arg(record["sizer_width"].AsInt())
                .arg(record["sizer_height"].AsInt()));
}

void SizeManager::OnSplitterMoved(QSplitter* splitter)
{
    ItemPtr record = d.GetType("sizer_splitter_widget")->HasItem(Address(splitter))["sizer_splitter"];
    if (record.IsNull() || !m_loaded)
        return;
    // Every pane size is stored, indexed from 0 in the splitter's order.
    const QList<int> sizes = splitter->sizes();
    for (int i = 0; i < sizes.size(); ++i)
        SetNumber(Part(record, "sizer_splitter_index", "sizer_splitter_index_number", i), "sizer_size", sizes.at(i));
    // The other splitters of the same name take the same sizes.
    for (QSplitter* other : Linked<QSplitter>(record, "sizer_splitter_widget"))
        if (other != splitter)
            other->setSizes(sizes);
}

void SizeManager::OnSectionResized(QTreeWidget* tree, int column, int width)
{
    if (m_applying || !m_loaded)
        return;
    ItemPtr record = d.GetType("sizer_tree_widget")->HasItem(Address(tree))["sizer_tree"];
    if (record.IsNull())
        return;
    // A stretched last section follows the tree's width, not the user.
    if (tree->header()->stretchLastSection() && column == tree->header()->count() - 1)
        return;
    SetNumber(Part(record, "sizer_tree_column", "sizer_tree_column_number", column), "sizer_size", width);
    // Guards the copies: resizeSection on the other trees emits sectionResized, which would
    // otherwise come back here once for each tree.
    m_applying = true;
    for (QTreeWidget* other : Linked<QTreeWidget>(record, "sizer_tree_widget"))
        if (other != tree && column < other->header()->count())
            other->header()->resizeSection(column, width);
    m_applying = false;
}

void SizeManager::Unlink(const char* widgetType, QObject* widget)
{
    // Only the widget's address item is removed; the named record and its numbers stay for the
    // next widget of that name.
    ItemPtr item = d.GetType(widgetType)->HasItem(Address(widget));
    if (!item.IsNull())
        item.Remove();
}
