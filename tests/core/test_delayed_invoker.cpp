#include <QElapsedTimer>
#include <QtTest>

#include "core/DelayedInvoker.h"
#include "core/TimerManager.h"

// A target that counts calls and can ask for another call from inside one.
class Target : public QObject {
    Q_OBJECT
public:
    int calls = 0;
    qint64 firstCallAfterMs = -1;
    bool reinvokeOnce = false;
    QElapsedTimer clock;

signals:
    void Called();

public slots:
    void Sort()
    {
        if (calls++ == 0)
            firstCallAfterMs = clock.elapsed();
        if (reinvokeOnce) {
            reinvokeOnce = false;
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
    void newInvokeAfterTheCallSchedulesAnother();
    void invokeFromInsideTheSlotSchedulesAnew();
    void distinctSlotsAndTargetsAreSeparate();
    void destroyedTargetFreesItsKey();
    void timerManagerTicks();

private:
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

void TestDelayedInvoker::coalescesRepeatedInvokes()
{
    Target t;
    QSignalSpy called(&t, &Target::Called);
    t.clock.start();
    for (int n = 0; n < 5; ++n) {
        delayedInvoker->Invoke(&t, QStringLiteral("1Sort()"), 1000);
        QTest::qWait(150);  // the requests spread over most of the delay
    }
    QVERIFY(called.wait(2000));
    // Counted from the first request (a coarse timer may fire 5% early); had
    // the last request extended the delay, the call would come after 1550 ms.
    QVERIFY2(t.firstCallAfterMs >= 900 && t.firstCallAfterMs < 1500, qPrintable(QString::number(t.firstCallAfterMs)));
    QVERIFY(!called.wait(1200));
    QCOMPARE(t.calls, 1);
}

void TestDelayedInvoker::newInvokeAfterTheCallSchedulesAnother()
{
    Target t;
    QSignalSpy called(&t, &Target::Called);
    delayedInvoker->Invoke(&t, QStringLiteral("1Sort()"), 20);
    QVERIFY(called.wait(2000));
    delayedInvoker->Invoke(&t, QStringLiteral("1Sort()"), 20);
    QVERIFY(called.wait(2000));
    QCOMPARE(t.calls, 2);
}

void TestDelayedInvoker::invokeFromInsideTheSlotSchedulesAnew()
{
    Target t;
    t.reinvokeOnce = true;
    QSignalSpy called(&t, &Target::Called);
    delayedInvoker->Invoke(&t, QStringLiteral("1Sort()"), 20);
    QTRY_COMPARE_WITH_TIMEOUT(t.calls, 2, 2000);
    QVERIFY(!called.wait(300));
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
    QTRY_COMPARE_WITH_TIMEOUT(calledA.count(), 2, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(calledB.count(), 1, 2000);
    QCOMPARE(a.calls, 1);
}

void TestDelayedInvoker::destroyedTargetFreesItsKey()
{
    // A new object may take the address of one destroyed while its call was
    // pending: its own request must still be served.
    alignas(Target) unsigned char storage[sizeof(Target)];
    auto* first = new (storage) Target;
    delayedInvoker->Invoke(first, QStringLiteral("1Sort()"), 5000);
    first->~Target();
    auto* second = new (storage) Target;
    QSignalSpy called(second, &Target::Called);
    delayedInvoker->Invoke(second, QStringLiteral("1Sort()"), 20);
    QVERIFY(called.wait(2000));
    QCOMPARE(second->calls, 1);
    second->~Target();
}

void TestDelayedInvoker::timerManagerTicks()
{
    TimerManager ticks;
    QCOMPARE(timerManager, &ticks);
    const QTimer* timers[] = {ticks.halfMinuteTimer, ticks.fiveMinuteTimer, ticks.hourTimer};
    const int intervals[] = {30000, 300000, 3600000};
    for (int n = 0; n < 3; ++n) {
        QVERIFY(timers[n]->isActive());
        QVERIFY(!timers[n]->isSingleShot());
        QCOMPARE(timers[n]->interval(), intervals[n]);
    }
}

QTEST_GUILESS_MAIN(TestDelayedInvoker)
#include "test_delayed_invoker.moc"
