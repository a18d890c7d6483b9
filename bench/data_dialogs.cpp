// How long the window's thread is held when the inspection dialogs open a
// type of 1,000,000 items, scroll through it, and open an item connected to
// all of them. Prints the longest hold of each step (target: under 50 ms).
#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTableView>
#include <QTextStream>

#include <algorithm>
#include <cstdio>

#include "bench/StallMeter.h"
#include "core/Data.h"
#include "core/Schema.h"
#include "presentation/GraphModels.h"
#include "ui/DataDialog.h"
#include "ui/TypeNavigatorDialog.h"

namespace {
using namespace SchemaWords;
const TypeDecl kTypes[] = {
    {"bench_item", Primary, value, yes, no},
    {"bench_hub", Primary, value, yes, no},
};
// Each bench_item connects to one bench_hub, and a hub to many, so the single hub can be connected
// to every item.
const RelationDecl kRelations[] = {
    {"bench_item", "bench_hub", Many, One, no},
};

// Runs step, then lets the view paint; returns the longest time the thread was held.
template <class F>
double Held(F&& step)
{
    // The meter runs across step and the paint after it. step blocks the meter's 1 ms timer, so
    // the gap it sees covers step too.
    StallMeter meter;
    meter.Start();
    QElapsedTimer t;
    t.start();
    step();
    double worst = Ms(t);
    // Up to twenty rounds of at most 5 ms of events let the views lay out and paint.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Returns the larger of step's own time and the longest gap, including the one Stop closes.
    return std::max(worst, meter.Stop());
}
}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int count = argc > 1 ? QString::fromLatin1(argv[1]).toInt() : 1000000;
    DeclareTypes(kTypes);
    DeclareRelations(kRelations);
    ItemPtr hub = d.GetType("bench_hub")->GetItem(Value("hub"));
    QElapsedTimer build;
    build.start();
    Type* items = d.GetType("bench_item");
    for (int i = 0; i < count; ++i)
        items->GetItem(Value(QStringLiteral("item %1").arg(i, 7, 10, QLatin1Char('0')))) += hub;
    std::printf("graph: %d items connected to one hub, built in %.0f ms\n", count, Ms(build));

    DataDialog dialog;
    dialog.show();
    // An empty step measures only the paint of the dialog that was just shown.
    const double open = Held([] {});
    // Finds the row of bench_item in the type list; row stays -1 if it is not there.
    int row = -1;
    for (int i = 0; i < dialog.TypeView()->model()->rowCount(); ++i)
        if (dialog.TypeView()->model()->index(i, 0).data().toString() == QLatin1String("bench_item"))
            row = i;
    const double showType = Held([&] { dialog.ShowType(row); });
    double scroll = 0;
    QScrollBar* bar = dialog.ItemView()->verticalScrollBar();
    // Each step jumps to the current maximum. If rows are fetched as the view nears the end, the
    // maximum grows, and the row count after twenty jumps is what was fetched.
    for (int i = 0; i < 20; ++i)
        scroll = std::max(scroll, Held([&] { bar->setValue(bar->maximum()); }));
    const int shown = dialog.ItemView()->model()->rowCount();

    TypeNavigatorDialog* navigator = nullptr;
    const double openHub = Held([&] {
        // Owned here and deleted before main returns.
        navigator = new TypeNavigatorDialog(hub);
        navigator->show();
    });
    const double removeOne = Held([&] { items->HasItem(Value("item 0000000")).Remove(); });

    std::printf("open dialog: %.1f ms\n", open);
    std::printf("show the type's items: %.1f ms\n", showType);
    std::printf("scroll to the end (20 times, %d rows fetched): longest %.1f ms\n", shown, scroll);
    std::printf("navigator on the hub (%d connections): %.1f ms\n", count, openHub);
    std::printf("remove one listed item (lists taken again): %.1f ms\n", removeOne);
    delete navigator;
    return 0;
}
