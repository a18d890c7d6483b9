/*
 * Tests DelayedInvoker. Repeated requests for the same slot of the same object, made while a call
 * is pending, run it once, at the first request's deadline. A request made after the call, or from
 * inside the slot, schedules another call. Different slots and objects are kept apart, and a
 * pending call of a destroyed object does not hide a new object at the same address. It also
 * checks TimerManager's three repeating timers. Each test gets a fresh invoker from init, which
 * the global delayedInvoker must point to; cleanup deletes it, which must reset that global.
 */
#include <QtTest>

#include "core/DelayedInvoker.h"
#include "core/TimerManager.h"

// A target that counts calls and can ask for another call from inside one.
class Target : public QObject {
    Q_OBJECT
public:
    int calls = 0;
    bool reinvokeOnce = false;

signals:
    void Called();

public slots:
    void Sort()
    {
        ++calls;
        if (reinvokeOnce) {
            reinvokeOnce = false;
            // Asks again while this very call runs. The "1" prefix is what Qt's SLOT macro puts
            // before a signature.
            delayedInvoker->Invoke(this, QStringLiteral("1Sort()"), 50);
        }
        emit Called();
    }
    void Other() { emit Called(); }
};

class TestDelayedInvoker : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void coalescesRepeatedInvokes();
    void pendingCallKeepsItsDelay();
    void newInvokeAfterTheCallSchedulesAnother();
    void invokeFromInsideTheSlotSchedulesAnew();
    void distinctSlotsAndTargetsAreSeparate();
    void destroyedTargetFreesItsKey();
    void timerManagerTicks();

private:
    void WaitForSentinel(int msec);

    DelayedInvoker* m_invoker = nullptr;
};

void TestDelayedInvoker::init()
{
    m_invoker = new DelayedInvoker;
    QCOMPARE(delayedInvoker, m_invoker);
}

void TestDelayedInvoker::cleanup()
{
    delete m_invoker;
    QVERIFY(!delayedInvoker);
}

// Timers fire in the order of their deadlines, however late: a call asked for
// with a longer delay after the others is a point by which they have all run.
void TestDelayedInvoker::WaitForSentinel(int msec)
{
    Target sentinel;
    QSignalSpy called(&sentinel, &Target::Called);
    delayedInvoker->Invoke(&sentinel, QStringLiteral("1Other()"), msec);
    QVERIFY(called.wait(60000));
}

void TestDelayedInvoker::coalescesRepeatedInvokes()
{
    Target t;
    for (int n = 0; n < 5; ++n)
        delayedInvoker->Invoke(&t, QStringLiteral("1Sort()"), 20);
    // The five requests merge into one call, which has surely run once the 500 ms sentinel fires.
    WaitForSentinel(500);
    QCOMPARE(t.calls, 1);
}

void TestDelayedInvoker::pendingCallKeepsItsDelay()
{
    // Neither shortened nor pushed back by requests made while it is pending.
    Target late;
    delayedInvoker->Invoke(&late, QStringLiteral("1Sort()"), 600000);
    delayedInvoker->Invoke(&late, QStringLiteral("1Sort()"), 10);
    Target soon;
    QSignalSpy called(&soon, &Target::Called);
    delayedInvoker->Invoke(&soon, QStringLiteral("1Sort()"), 10);
    delayedInvoker->Invoke(&soon, QStringLiteral("1Sort()"), 600000);
    QVERIFY(called.wait(60000));
    WaitForSentinel(500);
    // soon ran once despite its second 600000 ms request, and late never ran although its second
    // request asked for 10 ms.
    QCOMPARE(soon.calls, 1);
    QCOMPARE(late.calls, 0);
}

void TestDelayedInvoker::newInvokeAfterTheCallSchedulesAnother()
{
    Target t;
    QSignalSpy called(&t, &Target::Called);
    delayedInvoker->Invoke(&t, QStringLiteral("1Sort()"), 20);
    QVERIFY(called.wait(60000));
    delayedInvoker->Invoke(&t, QStringLiteral("1Sort()"), 20);
    QVERIFY(called.wait(60000));
    QCOMPARE(t.calls, 2);
}

void TestDelayedInvoker::invokeFromInsideTheSlotSchedulesAnew()
{
    Target t;
    t.reinvokeOnce = true;
    delayedInvoker->Invoke(&t, QStringLiteral("1Sort()"), 20);
    // The inner Invoke counts as a new request, so a second call follows; the sentinel then shows
    // there is no third.
    QTRY_COMPARE_WITH_TIMEOUT(t.calls, 2, 60000);
    WaitForSentinel(500);
    QCOMPARE(t.calls, 2);
}

void TestDelayedInvoker::distinctSlotsAndTargetsAreSeparate()
{
    Target a, b;
    QSignalSpy calledA(&a, &Target::Called);
    QSignalSpy calledB(&b, &Target::Called);
    delayedInvoker->Invoke(&a, QStringLiteral("1Sort()"), 20);
    delayedInvoker->Invoke(&a, QStringLiteral("1Other()"), 20);
    delayedInvoker->Invoke(&b, QStringLiteral("1Sort()"), 20);
    QTRY_COMPARE_WITH_TIMEOUT(calledA.count(), 2, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(calledB.count(), 1, 60000);
    // a's second signal came from Other, so its two slots were not merged into one call.
    QCOMPARE(a.calls, 1);
}

void TestDelayedInvoker::destroyedTargetFreesItsKey()
{
    // A new object may take the address of one destroyed while its call was
    // pending: its own request must still be served.
    alignas(Target) unsigned char storage[sizeof(Target)];
    // Placement new into one buffer makes the second Target take the first one's address for
    // certain.
    auto* first = new (storage) Target;
    delayedInvoker->Invoke(first, QStringLiteral("1Sort()"), 5000);
    first->~Target();
    auto* second = new (storage) Target;
    QSignalSpy called(second, &Target::Called);
    delayedInvoker->Invoke(second, QStringLiteral("1Sort()"), 20);
    QVERIFY(called.wait(60000));
    QCOMPARE(second->calls, 1);
    second->~Target();
}

void TestDelayedInvoker::timerManagerTicks()
{
    TimerManager ticks;
    QCOMPARE(timerManager, &ticks);
    // The expected intervals are 30 s, 5 min and 1 h, in milliseconds.
    const QTimer* timers[] = {ticks.halfMinuteTimer, ticks.fiveMinuteTimer, ticks.hourTimer};
    const int intervals[] = {30000, 300000, 3600000};
    for (int n = 0; n < 3; ++n) {
        QVERIFY(timers[n]->isActive());
        QVERIFY(!timers[n]->isSingleShot());
        QCOMPARE(timers[n]->interval(), intervals[n]);
    }
}

// Runs without a GUI, under a QCoreApplication whose event loop drives the timers and the spies'
// waits.
QTEST_GUILESS_MAIN(TestDelayedInvoker)
#include "test_delayed_invoker.moc"
