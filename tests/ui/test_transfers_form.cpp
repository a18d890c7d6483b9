// The Transfers tab in the real main window: the real queue manager, graph,
// toolbars and trees, driven by keys and clicks.

#include <QAction>
#include <QApplication>
#include <QBrush>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QLabel>
#include <QMenu>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTreeView>
#include <QtTest>

#include "core/Data.h"
#include "core/Settings.h"
#include "presentation/TransferTreeModel.h"
#include "tests/ui/FreshWindow.h"
#include "transfers/TransferQueueManager.h"
#include "ui/ActionSetToolBar.h"
#include "ui/EventToolBar.h"
#include "ui/MainWindow.h"
#include "ui/TransfersForm.h"

using Model = TransferTreeModel;

// Takes the desktop's "open this file" requests.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    // Every URL passed to Open, in arrival order; doubleClickOpens clears it first and then
    // expects exactly one.
    QList<QUrl> urls;
public slots:
    // Registered by name through QDesktopServices::setUrlHandler in initTestCase, so the slot must
    // keep the name "Open" to be found.
    void Open(const QUrl& url) { urls << url; }
};

// Runs every test against one main window made in initTestCase; cleanup() empties downloads,
// alerts and event buttons after each test function and data row, so every test starts from an
// empty download tree whose first top-level row is its own user.
class TestTransfersForm : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    // Together with m_home, gives the fresh window its own home and runtime directories; the
    // download folder is set under m_home, which doubleClickOpens relies on.
    QTemporaryDir m_runtime;
    // Deleted in cleanupTestCase after the URL handler is removed.
    MainWindow* m_window = nullptr;
    TransfersForm* m_form = nullptr;
    // Receives desktop "open" requests for file URLs, so double-clicking a row records a URL
    // instead of launching a program.
    OpenedUrls m_opened;

    Model* Downloads() const { return m_form->Downloads(); }
    QTreeView* Tree() const { return m_form->DownloadTree(); }
    // Takes folder before file, while AddDownload takes file before folder. Only a status other
    // than "queued" is set after adding; for "queued" the entry keeps whatever status AddDownload
    // gave it.
    static ItemPtr Add(const QString& user, const char* folder, const char* file, qint64 size = 1000,
                       const char* status = "queued")
    {
        const ItemPtr entry = transferQueueManager->AddDownload(user, file, folder, size, 0);
        if (QByteArray(status) != "queued")
            transferQueueManager->SetDownloadEntryStatus(entry, QString::fromLatin1(status));
        return entry;
    }
    // Attaches a write position and a speed in bytes per second to the entry. In eta, a position
    // of size - 60 * 1024 at 1024 bytes per second leaves 60 seconds to go.
    static void SetPosition(ItemPtr entry, qint64 position, qint32 speed)
    {
        entry += d.GetType("write_position")->GetItem(Value(new qint64(position)));
        entry += d.GetType("bytes_per_second")->GetItem(Value(new qint32(speed)));
    }
    // Display text of the same row in another column, so tests can pass any index of a row.
    static QString Text(const QModelIndex& row, int column) { return row.siblingAtColumn(column).data().toString(); }
    // Only actions named "eventButton" count, so the toolbar's other actions never appear; order
    // follows the toolbar.
    static QStringList EventTexts()
    {
        QStringList texts;
        for (QAction* action : eventToolBar->actions())
            if (action->objectName() == u"eventButton")
                texts << action->text();
        return texts;
    }
    // First action whose text matches exactly, or nullptr; callers that chain ->trigger() depend
    // on the text being present.
    static QAction* Find(QMenu* menu, const QString& text)
    {
        for (QAction* action : menu->actions())
            if (action->text() == text)
                return action;
        return nullptr;
    }
    // Separators come out as "-", which is how contextMenu_data marks them in its expected lists.
    static QStringList Texts(QMenu* menu)
    {
        QStringList texts;
        for (QAction* action : menu->actions())
            texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
        return texts;
    }
    // Focuses the tree before selecting; toolbarActions waits for the action bar to show the
    // "downloads" set after this. ClearAndSelect with Rows replaces any earlier selection with the
    // whole row.
    void Select(const QModelIndex& index)
    {
        Tree()->setFocus();
        Tree()->selectionModel()->setCurrentIndex(index,
                                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    // Every entry and every event button goes between tests.
    void ClearAll()
    {
        // Loops over an ItemSet built from the current download entries and removes each through
        // the queue manager.
        for (const ItemPtr& entry : ItemSet(g("download_entry")))
            transferQueueManager->RemoveDownload(entry);
        for (const ItemPtr& alert : ItemSet(g("complete_download_alert")))
            alert.Remove();
        // Triggering an event button removes it (completionAlerts sees three become two), so this
        // empties the toolbar's events.
        for (QAction* action : eventToolBar->actions())
            if (action->objectName() == u"eventButton")
                action->trigger();
        // Brings the model up to date with the removals before the next test reads rows.
        Downloads()->Flush();
    }

private slots:
    void initTestCase()
    {
        // The order matters: the window must be active before key clicks reach the tree, and the
        // form must exist before Downloads() is called.
        m_window = StartFreshWindow(m_home, m_runtime);
        QVERIFY(m_window);
        m_window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_window));
        m_form = m_window->findChild<TransfersForm*>();
        QVERIFY(m_form);
        QVERIFY(Downloads());
        // Download targets fall under m_home, so doubleClickOpens can check that the opened path
        // starts with m_home.path().
        SetSetting("download_folder", Value(m_home.filePath(QStringLiteral("dl"))));
        // From here on, any file URL opened through QDesktopServices goes to m_opened.Open.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &m_opened, "Open");
    }
    void cleanupTestCase()
    {
        // Removes the handler before m_opened's owner is torn down, and before the window is
        // deleted.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        delete m_window;
    }
    // Runs after each test function and after each data row of data-driven tests.
    void cleanup() { ClearAll(); }

    void columns()
    {
        QStringList headers;
        for (int c = 0; c < Downloads()->columnCount(); ++c)
            headers << Downloads()->headerData(c, Qt::Horizontal).toString();
        // "   ETA" keeps the three leading spaces that the ETA values in eta_data also carry.
        QCOMPARE(headers,
                 QStringList({"User", "Folder", "File", "Status", "Progress", "   ETA", "Kbs", "Size", "Place"}));
        // The upload model has eight columns, one fewer than the nine download columns.
        QCOMPARE(m_form->Uploads()->columnCount(), 8);
        QCOMPARE(Tree()->model(), Downloads());
    }

    // A folder row (and its user row) shows the aggregate of its files, in
    // the colour of that status; changing the colour recolours them.
    void aggregateStatus_data()
    {
        // Each row implies a precedence: queued over complete, downloading over queued and denied,
        // denied over aborted; denied and aborted share the failed colour.
        QTest::addColumn<QStringList>("statuses");
        QTest::addColumn<QString>("aggregate");
        QTest::addColumn<QByteArray>("colour");
        QTest::newRow("complete and queued")
            << QStringList{"complete", "queued"} << "queued" << QByteArray("color_transfer_queued");
        QTest::newRow("downloading wins") << QStringList{"queued", "downloading", "denied"} << "downloading"
                                          << QByteArray("color_transfer_in_progress");
        QTest::newRow("all complete") << QStringList{"complete", "complete"} << "complete"
                                      << QByteArray("color_transfer_complete");
        QTest::newRow("denied before aborted")
            << QStringList{"aborted", "complete", "denied"} << "denied" << QByteArray("color_transfer_failed");
        QTest::newRow("aborted") << QStringList{"aborted", "complete"} << "aborted"
                                 << QByteArray("color_transfer_failed");
    }
    void aggregateStatus()
    {
        QFETCH(QStringList, statuses);
        QFETCH(QString, aggregate);
        QFETCH(QByteArray, colour);
        int n = 0;
        // Files are named "0", "1", "2" from the counter, so each status becomes its own entry in
        // the same user and folder.
        for (const QString& status : statuses)
            Add(QStringLiteral("bob"), "\\music", QByteArray::number(n++).constData(), 10,
                status.toLatin1().constData());
        Downloads()->Flush();
        // After cleanup, bob is the only user, so he is top-level row 0 and "\music" is his first
        // child.
        const QModelIndex user = Downloads()->index(0, 0);
        const QModelIndex folder = Downloads()->index(0, 0, user);
        QCOMPARE(Text(user, Model::StatusColumn), aggregate);
        QCOMPARE(Text(folder, Model::StatusColumn), aggregate);
        // The foreground colour is read from the setting whose name the data row gives.
        QCOMPARE(folder.data(Qt::ForegroundRole).value<QBrush>().color(), QColor(GetSetting(colour.constData())));

        // Saved here and written back at the end, so later rows and tests see the original colour.
        const QString before = GetSetting(colour.constData());
        SetSetting(colour.constData(), Value("#a1b2c3"));
        // Checked without a Flush: changing the setting alone must recolour both the folder row
        // and the user row.
        QCOMPARE(folder.data(Qt::ForegroundRole).value<QBrush>().color(), QColor("#a1b2c3"));
        QCOMPARE(user.data(Qt::ForegroundRole).value<QBrush>().color(), QColor("#a1b2c3"));
        SetSetting(colour.constData(), Value(before));
    }

    // A progress report of a moving download shows its speed, time left and bar.
    void eta_data()
    {
        // The rows sit on the unit boundaries: below 60 only seconds show, 60 switches to minutes,
        // and 3600 adds hours with zero-filled fields, e.g. 3661 → "   1h:1m:1s".
        QTest::addColumn<int>("secondsLeft");
        QTest::addColumn<QString>("eta");
        QTest::newRow("59 s") << 59 << "   59s";
        QTest::newRow("60 s") << 60 << "   1m:0s";
        QTest::newRow("3599 s") << 3599 << "   59m:59s";
        QTest::newRow("3600 s") << 3600 << "   1h:0m:0s";
        QTest::newRow("3661 s") << 3661 << "   1h:1m:1s";
    }
    void eta()
    {
        QFETCH(int, secondsLeft);
        QFETCH(QString, eta);
        // 4000 KiB. The bytes left are secondsLeft * 1024 at a speed of 1024 bytes per second, so
        // the time left equals secondsLeft; for 3600, 3,686,400 bytes remain.
        const qint64 size = 4000 * 1024;
        const ItemPtr entry = Add(QStringLiteral("bob"), "\\f", "a.bin", size);
        transferQueueManager->SetDownloadEntryStatus(entry, QStringLiteral("downloading"));
        SetPosition(entry, size - qint64(secondsLeft) * 1024, 1024);
        Downloads()->Flush();
        // Emitted by hand, since no real transfer runs to report progress.
        emit transferQueueManager->DownloadProgressed(entry);
        const QModelIndex row = Downloads()->IndexOfEntry(entry);
        // Retried for up to ten seconds because the ETA text may not be written at once after the
        // signal.
        QTRY_COMPARE_WITH_TIMEOUT(Text(row, Model::EtaColumn), eta, 10000);
        // 1024 bytes per second shows as "1.0".
        QCOMPARE(Text(row, Model::KbsColumn), QStringLiteral("1.0"));
        QVERIFY(Text(row, Model::ProgressColumn).endsWith(u"%)"));
        QVERIFY(row.siblingAtColumn(Model::ProgressColumn).data(Model::PercentRole).isValid());
    }

    // Collapsing a folder row with the keyboard shows the sums of its files:
    // queued and downloading ones as they stand, complete ones in full,
    // aborted ones left out; expanding it leaves the figures to its rows.
    void collapsedSums()
    {
        // a: 250 of 1000 done and queued; b: 500, complete; c: 300 of 700 done but aborted.
        SetPosition(Add(QStringLiteral("bob"), "\\f", "a", 1000), 250, 0);
        Add(QStringLiteral("bob"), "\\f", "b", 500, "complete");
        SetPosition(Add(QStringLiteral("bob"), "\\f", "c", 700, "aborted"), 300, 0);
        Downloads()->Flush();
        const QModelIndex user = Downloads()->index(0, 0);
        const QModelIndex folder = Downloads()->index(0, 0, user);
        // A new user row starts expanded; the folder is expanded here so collapsing it has
        // something to undo.
        QVERIFY(Tree()->isExpanded(user));
        Tree()->setExpanded(folder, true);
        Select(folder);
        // While the folder is expanded its progress cell stays empty; the figures belong to the
        // file rows.
        QCOMPARE(Text(folder, Model::ProgressColumn), QString());

        // Left on the focused, current folder collapses it; this needs the focus and selection
        // that Select set.
        QTest::keyClick(Tree(), Qt::Key_Left);
        QVERIFY(!Tree()->isExpanded(folder));
        // 250 from a plus all 500 of b gives 750; the size is 1000 + 500 = 1500, shown as "1,500";
        // 750 / 1500 = 50.0%. Everything about c is left out.
        QCOMPARE(Text(folder, Model::ProgressColumn), QStringLiteral("750 (50.0%)"));
        QCOMPARE(folder.siblingAtColumn(Model::ProgressColumn).data(Model::PercentRole).toDouble(), 50.0);
        QCOMPARE(Text(folder, Model::SizeColumn), QStringLiteral("1,500"));

        QTest::keyClick(Tree(), Qt::Key_Right);
        QVERIFY(Tree()->isExpanded(folder));
        QCOMPARE(Text(folder, Model::ProgressColumn), QString());
    }

    // Completing downloads raises the events that were asked for, in the
    // order file, folder, user; with "Clear Complete Downloads" ticked the
    // entry leaves the tree after its events.
    void completionAlerts_data()
    {
        // Each row sets the "Clear Complete Downloads" box to its own value, so the result does
        // not depend on which row ran first.
        QTest::addColumn<bool>("clear");
        QTest::newRow("kept") << false;
        QTest::newRow("cleared") << true;
    }
    void completionAlerts()
    {
        QFETCH(bool, clear);
        auto* box = m_form->findChild<QCheckBox*>(QStringLiteral("clearCompleteDownloads"));
        QVERIFY(box);
        // Clicked only when the state differs; x = 5 lands on the left, indicator end of the box.
        // The "cleared" row unticks it again at the end.
        if (box->isChecked() != clear)
            QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(5, box->height() / 2));
        // Clicking the box alone must write the setting.
        QCOMPARE(GetSettingBool("clear_complete_downloads"), clear);

        // Both files share a folder and a user, so the folder and user alerts can fire only once
        // the last of them completes.
        const ItemPtr first = Add(QStringLiteral("carol"), "\\music\\album", "1.mp3");
        const ItemPtr last = Add(QStringLiteral("carol"), "\\music\\album", "2.mp3");
        Downloads()->Flush();
        // Ask for all three through the context menu of the last file.
        const auto ask = [this](ItemPtr entry, const QString& text) {
            QMenu menu;
            m_form->DownloadMenuOptions(&menu, ItemSet{entry}, nullptr);
            QAction* notify = Find(&menu, QStringLiteral("Notify me when..."));
            QVERIFY(notify && notify->menu());
            QAction* action = Find(notify->menu(), text);
            QVERIFY2(action, qPrintable(text));
            action->trigger();
        };
        ask(last, QStringLiteral("File download completes"));
        ask(last, QStringLiteral("Folder download completes"));
        ask(last, QStringLiteral("All downloads from user complete"));
        // An entry with pending alerts shows the alert icon in its status cell.
        QCOMPARE(Downloads()->IndexOfEntry(last, Model::StatusColumn).data(Model::IconNameRole).toString(),
                 QStringLiteral(":/icons/alert_icon"));

        // Record what the toolbar showed when the entry's row went.
        QStringList eventsAtRemoval;
        // Overwritten on every row removal, so after the last completion it holds the events that
        // were on the toolbar when that row went.
        const auto watch = connect(Downloads(), &QAbstractItemModel::rowsAboutToBeRemoved, this,
                                   [&] { eventsAtRemoval = EventTexts(); });

        // Kept, the two complete in the same turn; cleared, one after the other.
        transferQueueManager->SetDownloadEntryStatus(first, QStringLiteral("complete"));
        // first had no alerts of its own, so its row leaves with no events on the toolbar.
        if (clear) {
            QTRY_VERIFY(!Downloads()->IndexOfEntry(first).isValid());
            QCOMPARE(EventTexts(), QStringList());
        }
        // Drops whatever the removal of first recorded, so only the removal of last is checked.
        eventsAtRemoval.clear();

        transferQueueManager->SetDownloadEntryStatus(last, QStringLiteral("complete"));
        // File, then folder, then user; note the user text says "download", not the menu's
        // "downloads".
        const QStringList expected{"Download of file 2.mp3 complete", "Download of folder album complete",
                                   "All download from user carol complete"};
        QTRY_COMPARE(EventTexts(), expected);
        if (clear) {
            QTRY_VERIFY(!Downloads()->IndexOfEntry(last).isValid());
            // The events were already on the toolbar when the row was removed, so they are raised
            // before the entry leaves.
            QCOMPARE(eventsAtRemoval, expected);
            // No rows at all remain: with both files gone, the user row goes too.
            QCOMPARE(Downloads()->rowCount(), 0);
        } else {
            QVERIFY(Downloads()->IndexOfEntry(last).isValid());
            // Once its alerts have fired, the status cell's icon is cleared.
            QCOMPARE(Downloads()->IndexOfEntry(last, Model::StatusColumn).data(Model::IconNameRole).toString(),
                     QString());
        }
        // Every alert record is used up, whether or not the entry was kept.
        QCOMPARE(g("complete_download_alert").size(), std::size_t(0));
        disconnect(watch);

        // Clicking an event brings the download tree to the front.
        m_window->findChild<QTabWidget*>(QStringLiteral("mainTabs"))->setCurrentIndex(1);
        // Triggering the last event removes it, leaving two of the three.
        eventToolBar->actions().last()->trigger();
        QCOMPARE(EventTexts().size(), 2);
        QCOMPARE(m_window->findChild<QTabWidget*>(QStringLiteral("mainTabs"))->currentWidget(), m_form);
        if (clear)
            QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(5, box->height() / 2));
    }

    // Singular texts for one entry, plural for more; only what can still be
    // waited for is offered.
    void contextMenu_data()
    {
        // Only the leading items are compared, so later items (such as the user menu) may follow.
        // "Open File" appears only for the complete entry, which also gets no notify submenu since
        // nothing is left to wait for.
        QTest::addColumn<QStringList>("statuses");
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QStringList>("notify");
        QTest::newRow("one queued") << QStringList{"queued"}
                                    << QStringList{"Open Folder", "Retry download", "-", "Remove download",
                                                   "Notify me when..."}
                                    << QStringList{"File download completes", "Folder download completes",
                                                   "All downloads from user complete"};
        QTest::newRow("two") << QStringList{"queued", "aborted"}
                             << QStringList{"Open Folder", "Retry downloads", "-", "Remove downloads",
                                            "Notify me when..."}
                             << QStringList{"File download completes", "Folder download completes",
                                            "All downloads from user complete"};
        QTest::newRow("one complete") << QStringList{"complete"}
                                      << QStringList{"Open Folder", "Open File", "Retry download", "-",
                                                     "Remove download"}
                                      << QStringList();
    }
    void contextMenu()
    {
        QFETCH(QStringList, statuses);
        QFETCH(QStringList, entries);
        QFETCH(QStringList, notify);
        int n = 0;
        for (const QString& status : statuses)
            Add(QStringLiteral("dave"), "\\x", QByteArray::number(n++).constData(), 10, status.toLatin1().constData());
        Downloads()->Flush();
        // The folder row stands for every file below it.
        Select(Downloads()->index(0, 0, Downloads()->index(0, 0)));
        QCOMPARE(m_form->SelectedDownloads().size(), std::size_t(statuses.size()));
        // Emitting the signal directly builds the menu without a real right click; the menu is
        // found by its name under the form.
        emit Tree()->customContextMenuRequested(QPoint(5, 5));
        QMenu* menu = m_form->findChild<QMenu*>(QStringLiteral("downloadMenu"));
        QVERIFY(menu);
        const QStringList texts = Texts(menu);
        QCOMPARE(texts.mid(0, entries.size()), entries);
        QAction* alerts = Find(menu, QStringLiteral("Notify me when..."));
        QCOMPARE(alerts ? Texts(alerts->menu()) : QStringList(), notify);
        // When the notify submenu exists, its item must carry an icon.
        if (alerts)
            QVERIFY(!alerts->icon().isNull());
        menu->close();
        // Waits until no menu of that name remains under the form, so the next data row cannot
        // find this one.
        QTRY_VERIFY(!m_form->findChild<QMenu*>(QStringLiteral("downloadMenu")));
    }

    // "Remove downloads" and "Retry downloads" act on every selected entry.
    void menuActions()
    {
        // Aborted and denied are both states that "Retry downloads" can put back to queued.
        const ItemPtr a = Add(QStringLiteral("erin"), "\\x", "a", 10, "aborted");
        const ItemPtr b = Add(QStringLiteral("erin"), "\\x", "b", 10, "denied");
        ItemSet both;
        both.insert(a);
        both.insert(b);
        {
            QMenu menu;
            m_form->DownloadMenuOptions(&menu, both, nullptr);
            Find(&menu, QStringLiteral("Retry downloads"))->trigger();
        }
        QCOMPARE(a["download_entry_status"].AsString(), QStringLiteral("queued"));
        QCOMPARE(b["download_entry_status"].AsString(), QStringLiteral("queued"));
        {
            QMenu menu;
            m_form->DownloadMenuOptions(&menu, both, nullptr);
            Find(&menu, QStringLiteral("Remove downloads"))->trigger();
        }
        // Both entries are removed by a single action.
        QCOMPARE(g("download_entry").size(), std::size_t(0));
    }

    // An entry queued from a search offers to run that search again.
    void rerunSearch()
    {
        const ItemPtr entry = Add(QStringLiteral("erin"), "\\x", "a");
        QMenu plain;
        m_form->DownloadMenuOptions(&plain, ItemSet{entry}, nullptr);
        // Joined and searched as a substring, since the item text carries the search after "Re-run
        // Search".
        QVERIFY(!Texts(&plain).join(u'|').contains(u"Re-run Search"));
        // Attaching the search text to the entry is enough to make the menu offer the rerun.
        entry += d.GetType("search_request_text")->GetItem(Value("blue train"));
        QMenu menu;
        m_form->DownloadMenuOptions(&menu, ItemSet{entry}, nullptr);
        // The rerun item comes last and quotes the search text.
        QCOMPARE(Texts(&menu).last(), QStringLiteral("Re-run Search: blue train"));
    }

    // The Delete key removes what is selected; a user row stands for all of
    // the user's entries.
    void deleteKey()
    {
        // frank has entries in two folders; removing his user row must take both.
        Add(QStringLiteral("frank"), "\\x", "a");
        Add(QStringLiteral("frank"), "\\y", "b");
        const ItemPtr kept = Add(QStringLiteral("gina"), "\\x", "c");
        Downloads()->Flush();
        Select(Downloads()->IndexOfUser(QStringLiteral("frank")));
        QTest::keyClick(Tree(), Qt::Key_Delete);
        // Only gina's entry survives, and frank's user row disappears with his last entry.
        QCOMPARE(g("download_entry").size(), std::size_t(1));
        QVERIFY(Downloads()->IndexOfEntry(kept).isValid());
        QVERIFY(!Downloads()->IndexOfUser(QStringLiteral("frank")).isValid());
    }

    // Double-clicking a file row opens its target through the desktop.
    void doubleClickOpens()
    {
        // The folder uses backslashes, yet the opened local path must use only forward slashes.
        const ItemPtr entry = Add(QStringLiteral("hank"), "\\music\\x", "song.mp3");
        Downloads()->Flush();
        const QModelIndex row = Downloads()->IndexOfEntry(entry, Model::FileColumn);
        // Scrolled into view first, otherwise visualRect could be empty.
        Tree()->scrollTo(row);
        const QRect rect = Tree()->visualRect(row);
        QVERIFY(rect.isValid());
        m_opened.urls.clear();
        // A single click selects the row before the double click.
        QTest::mouseClick(Tree()->viewport(), Qt::LeftButton, {}, rect.center());
        QTest::mouseDClick(Tree()->viewport(), Qt::LeftButton, {}, rect.center());
        QTRY_COMPARE(m_opened.urls.size(), 1);
        const QString path = m_opened.urls.first().toLocalFile();
        QVERIFY2(path.endsWith(u"/song.mp3"), qPrintable(path));
        QVERIFY(!path.contains(u'\\'));
        // The target lies under the download folder set in initTestCase.
        QVERIFY(path.startsWith(m_home.path()));
    }

    // The toolbar of the focused download tree.
    void toolbarActions()
    {
        Add(QStringLiteral("ivan"), "\\x", "a", 10, "complete");
        Add(QStringLiteral("ivan"), "\\x", "b", 10, "queued");
        Add(QStringLiteral("jane"), "\\y", "c", 10, "queued");
        Downloads()->Flush();
        Select(Downloads()->IndexOfUser(QStringLiteral("jane")));
        // Retried because the action bar may switch sets after the focus change rather than at
        // once.
        QTRY_COMPARE(actionBar->CurrentSet(), QStringLiteral("downloads"));

        QAction* folders = actionBar->ButtonForId(QStringLiteral("expand_download_folders"));
        QVERIFY(folders);
        // The button text carries its state, "[off]" or "[on]"; the button is looked up again
        // after each trigger.
        QCOMPARE(folders->text(), QStringLiteral("Expand Folders [off]"));
        const QModelIndex folder = Downloads()->IndexOfFolder(QStringLiteral("ivan"), QStringLiteral("\\x"));
        // With "Expand Folders" off, ivan's folder starts collapsed.
        QVERIFY(!Tree()->isExpanded(folder));
        folders->trigger();
        QVERIFY(Tree()->isExpanded(folder));
        QCOMPARE(actionBar->ButtonForId(QStringLiteral("expand_download_folders"))->text(),
                 QStringLiteral("Expand Folders [on]"));
        // Turning "Expand Users" off collapses the user rows that exist now.
        actionBar->ButtonForId(QStringLiteral("expand_download_users"))->trigger();
        QVERIFY(!Tree()->isExpanded(Downloads()->IndexOfUser(QStringLiteral("ivan"))));
        QCOMPARE(actionBar->ButtonForId(QStringLiteral("expand_download_users"))->text(),
                 QStringLiteral("Expand Users [off]"));
        // New rows follow the modes: a new user comes collapsed, its folder expanded.
        Add(QStringLiteral("kim"), "\\z", "d");
        Downloads()->Flush();
        QVERIFY(!Tree()->isExpanded(Downloads()->IndexOfUser(QStringLiteral("kim"))));
        QVERIFY(Tree()->isExpanded(Downloads()->IndexOfFolder(QStringLiteral("kim"), QStringLiteral("\\z"))));
        // Both modes are switched back so later tests see new rows as before.
        actionBar->ButtonForId(QStringLiteral("expand_download_users"))->trigger();
        actionBar->ButtonForId(QStringLiteral("expand_download_folders"))->trigger();

        // Of a, b, c and d only a is complete, so three entries remain.
        actionBar->ButtonForId(QStringLiteral("clear_complete_downloads"))->trigger();
        QCOMPARE(g("download_entry").size(), std::size_t(3));

        // dl_add_user and remove_download act on the selection, which is jane's user row.
        Select(Downloads()->IndexOfUser(QStringLiteral("jane")));
        actionBar->ButtonForId(QStringLiteral("dl_add_user"))->trigger();
        // Adding the user links jane's user item to "in_user_list".
        QVERIFY(d.GetType("user")->HasItem(Value("jane")).IsConnected("in_user_list"));
        actionBar->ButtonForId(QStringLiteral("remove_download"))->trigger();
        // jane had one entry; removing it leaves b and d and removes her user row.
        QCOMPARE(g("download_entry").size(), std::size_t(2));
        QVERIFY(!Downloads()->IndexOfUser(QStringLiteral("jane")).isValid());
    }

    // The upload controls write their settings, and show them when they change.
    void uploadControls()
    {
        auto* slotBox = m_form->findChild<QSpinBox*>(QStringLiteral("uploadSlots"));
        auto* limitOn = m_form->findChild<QCheckBox*>(QStringLiteral("limitUploadSpeed"));
        auto* limit = m_form->findChild<QSpinBox*>(QStringLiteral("uploadSpeedLimit"));
        QVERIFY(slotBox && limitOn && limit);
        slotBox->setFocus();
        slotBox->selectAll();
        // Selecting all first makes the typed "7" replace the old value; Enter commits it to the
        // setting.
        QTest::keyClicks(slotBox, QStringLiteral("7"));
        QTest::keyClick(slotBox, Qt::Key_Enter);
        QCOMPARE(GetSettingInt("upload_slots"), 7LL);
        // An arrow step writes the setting at once, with no Enter: 7 becomes 8.
        QTest::keyClick(slotBox, Qt::Key_Up);
        QCOMPARE(GetSettingInt("upload_slots"), 8LL);

        // The box is toggled relative to its current state, which is restored at the end.
        const bool wasOn = limitOn->isChecked();
        QTest::mouseClick(limitOn, Qt::LeftButton, {}, QPoint(5, limitOn->height() / 2));
        QCOMPARE(GetSettingBool("upload_speed_limit_enabled"), !wasOn);
        limit->setFocus();
        limit->selectAll();
        QTest::keyClicks(limit, QStringLiteral("123"));
        QTest::keyClick(limit, Qt::Key_Enter);
        QCOMPARE(GetSettingInt("upload_speed_limit"), 123LL);

        // The reverse direction: writing the settings must update the widgets without any input.
        SetSetting("upload_slots", Value(3));
        SetSetting("upload_speed_limit", Value(50));
        SetSettingBool("upload_speed_limit_enabled", wasOn);
        QCOMPARE(slotBox->value(), 3);
        QCOMPARE(limit->value(), 50);
        QCOMPARE(limitOn->isChecked(), wasOn);
    }

    // On a window of 900 pixels every control of the row shows whole.
    void controlsWholeAt900()
    {
        auto* tabs = m_window->findChild<QTabWidget*>(QStringLiteral("mainTabs"));
        QVERIFY(tabs);
        tabs->setCurrentWidget(m_form);
        const QSize before = m_window->size();
        // The resize and the layout may settle later, hence the retries that follow.
        m_window->resize(900, 700);
        QTRY_COMPARE(m_window->width(), 900);
        QTRY_VERIFY(m_form->isVisible());
        // Five controls are found by object name and two labels by their text.
        const QStringList names{QStringLiteral("clearCompleteDownloads"), QStringLiteral("clearCompleteAbortedUploads"),
                                QStringLiteral("uploadSlots"), QStringLiteral("limitUploadSpeed"),
                                QStringLiteral("uploadSpeedLimit")};
        QList<QWidget*> controls;
        for (const QString& name : names)
            controls << m_form->findChild<QWidget*>(name);
        for (QLabel* label : m_form->findChildren<QLabel*>())
            if (label->text() == u"Upload Slots" || label->text() == u"Kilobytes Per Second")
                controls << label;
        // Exactly two labels must match, so a missing or duplicate label fails here.
        QCOMPARE(controls.size(), names.size() + 2);
        for (QWidget* control : controls) {
            QVERIFY(control);
            // A control narrower than its size hint would be cut off; each must also lie fully
            // inside the form.
            QTRY_VERIFY2(control->width() >= control->sizeHint().width(), qPrintable(control->objectName()));
            const QRect shown(control->mapTo(m_form, QPoint(0, 0)), control->size());
            QVERIFY2(m_form->rect().contains(shown), qPrintable(control->objectName()));
        }
        // Restores the earlier size so later tests run at the usual width.
        m_window->resize(before);
    }

    // Every half minute, with the box ticked, uploads that have done nothing
    // for five minutes go; queued ones stay.
    void halfMinuteClearsUploads()
    {
        // One shared file is used by both uploads and removed at the end.
        const ItemPtr file = d.GetType("shared_file")->NewItem();
        file += d.GetType("shared_file_folder")->GetItem(Value("/srv/music"));
        file += d.GetType("shared_file_name")->GetItem(Value("a.mp3"));
        file += d.GetType("shared_file_size")->GetItem(Value(10));
        // 301 seconds ago, one second past five minutes, written in Qt::TextDate form.
        const QString old = QDateTime::currentDateTime().addSecs(-301).toString(Qt::TextDate);
        // Builds an upload entry from a user, the shared file, a status and the old change time.
        const auto upload = [&](const char* user, const char* status) {
            const ItemPtr entry = d.GetType("upload_entry")->NewItem();
            entry += d.GetType("user")->GetItem(Value(user));
            entry += file;
            entry += d.GetType("upload_entry_status")->GetItem(Value(status));
            entry += d.GetType("last_status_change_time")->GetItem(Value(old));
            return entry;
        };
        upload("lena", "complete");
        const ItemPtr queued = upload("mona", "queued");
        m_form->Uploads()->Flush();
        QCOMPARE(m_form->Uploads()->EntryRowCount(), std::size_t(2));

        // With the setting off, a half-minute tick removes nothing.
        SetSettingBool("clear_complete_aborted_uploads", false);
        m_form->EveryHalfMinute();
        QCOMPARE(g("upload_entry").size(), std::size_t(2));
        auto* box = m_form->findChild<QCheckBox*>(QStringLiteral("clearCompleteAbortedUploads"));
        // Clicking the box must turn the setting on.
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(5, box->height() / 2));
        QVERIFY(GetSettingBool("clear_complete_aborted_uploads"));
        // Now the complete, idle upload goes, while the queued one stays despite its equal age.
        m_form->EveryHalfMinute();
        QCOMPARE(g("upload_entry").size(), std::size_t(1));
        QCOMPARE(m_form->Uploads()->EntryRowCount(), std::size_t(1));
        // Upload entries are not cleared by cleanup(), so the test removes what it made.
        transferQueueManager->RemoveUpload(queued);
        file.Remove();
    }

    // A right click on a transfer row offers the user menu of the row's user.
    void userMenuOnRows()
    {
        Add(QStringLiteral("nina"), "\\docs", "a.txt");
        Downloads()->Flush();
        const ItemPtr file = d.GetType("shared_file")->NewItem();
        file += d.GetType("shared_file_folder")->GetItem(Value("/srv/docs"));
        file += d.GetType("shared_file_name")->GetItem(Value("b.txt"));
        file += d.GetType("shared_file_size")->GetItem(Value(10));
        const ItemPtr upload = d.GetType("upload_entry")->NewItem();
        upload += d.GetType("user")->GetItem(Value("otto"));
        upload += file;
        upload += d.GetType("upload_entry_status")->GetItem(Value("queued"));
        m_form->Uploads()->Flush();

        // Selects the row and sends a real context-menu event to the viewport at the row's centre.
        // It reads the user from the "Browse user's files" action of the visible menu with that
        // name, then deletes every such menu so a later call cannot find a stale one.
        const auto userOfMenu = [](QTreeView* tree, const QModelIndex& row, const QString& menuName) {
            tree->selectionModel()->setCurrentIndex(row,
                                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            const QPoint at = tree->visualRect(row).center();
            QContextMenuEvent event(QContextMenuEvent::Mouse, at, tree->viewport()->mapToGlobal(at));
            QApplication::sendEvent(tree->viewport(), &event);
            QString user;
            for (QMenu* menu : tree->window()->findChildren<QMenu*>(menuName)) {
                if (menu->isVisible())
                    for (QAction* action : menu->actions())
                        if (action->text() == u"Browse user's files")
                            user = action->data().toString();
                delete menu;
            }
            return user;
        };
        // Both the download tree and the upload tree must offer the menu of the row's user.
        QCOMPARE(userOfMenu(Tree(), Downloads()->IndexOfUser(QStringLiteral("nina")), QStringLiteral("downloadMenu")),
                 QStringLiteral("nina"));
        QCOMPARE(userOfMenu(m_form->UploadTree(), m_form->Uploads()->IndexOfUser(QStringLiteral("otto")),
                            QStringLiteral("uploadMenu")),
                 QStringLiteral("otto"));
        // Removes the upload and its shared file, which cleanup() leaves in place.
        transferQueueManager->RemoveUpload(upload);
        file.Remove();
    }
};

// Creates the application and runs every private slot in order of declaration.
QTEST_MAIN(TestTransfersForm)
#include "test_transfers_form.moc"
