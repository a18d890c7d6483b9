// How long quitting takes while a router discovery runs, beside how long the
// discovery itself lasts when no router answers. Runs only as the client of
// the test network, which has no router running unless a test starts one:
//   bash tests/integration/upnp_network.sh run build/bench/bench_upnp_quit [RUNS]
// (a discovery anywhere else would search the machine's real network).

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/Log.h"
#include "net/PortForwarder.h"

namespace {
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}
}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (!qEnvironmentVariableIsSet("FERNWAVE_UPNP_NET")) {
        std::fprintf(stderr, "Run me through tests/integration/upnp_network.sh run (see the top of the source).\n");
        return 2;
    }
    const int runs = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 5;
    bool discoveryOver = false;
    SetLogSink([&discoveryOver](const QString&, int, const QString& message, ItemPtr) {
        if (message.startsWith(QLatin1String("No device list found")))
            discoveryOver = true;
    });

    // A discovery that runs to its end.
    {
        PortForwarder forwarder;
        QElapsedTimer clock;
        clock.start();
        forwarder.Init();
        if (!QTest::qWaitFor([&] { return discoveryOver; }, 60000)) {
            std::fprintf(stderr, "The discovery did not end within 60 s.\n");
            return 1;
        }
        std::printf("discovery with no router answering: %lld ms\n", clock.elapsed());
    }

    std::vector<double> idle;
    std::vector<double> busy;
    for (int run = 0; run < runs; ++run) {
        {
            auto* forwarder = new PortForwarder;
            QElapsedTimer clock;
            clock.start();
            delete forwarder;
            idle.push_back(clock.nsecsElapsed() / 1e6);
        }
        {
            auto* forwarder = new PortForwarder;
            forwarder->Init();
            // Well inside the first of the four 2 s waits.
            QTest::qWait(500);
            QElapsedTimer clock;
            clock.start();
            delete forwarder;
            busy.push_back(clock.nsecsElapsed() / 1e6);
        }
    }
    std::printf("quitting with the worker idle: median %.2f ms over %d runs\n", Median(idle), runs);
    std::printf("quitting during a discovery: median %.2f ms over %d runs (max %.2f ms)\n", Median(busy), runs,
                *std::max_element(busy.begin(), busy.end()));
    SetLogSink({});
    // The abandoned workers end by themselves within 8 s; let them, so that
    // their deletion is part of the run.
    QTest::qWait(9000);
    return 0;
}
