#pragma once

#include <QRegularExpression>
#include <QString>
#include <QtTest>

#include "tests/integration/ClientProcess.h"

// A real client driven through its widgets (FERNWAVE_TEST_DRIVER, see
// ui/TestDriver.h): commands go to its standard input and the answers come
// back in its output, numbered in order.
class DrivenClient {
public:
    static constexpr int kWaitMs = 90000;

    DrivenClient() { process.SetEnv(QStringLiteral("FERNWAVE_TEST_DRIVER"), QStringLiteral("1")); }

    ClientProcess process;

    // Runs a command and returns its answer ("ok ..." or "error ..."), or
    // empty when the client did not answer.
    QString Ask(const QString& command)
    {
        const int n = ++m_count;
        process.Write(command.toUtf8() + '\n');
        const QRegularExpression answer(QStringLiteral("test-driver: %1 (.*)\\n").arg(n));
        QRegularExpressionMatch match;
        (void)QTest::qWaitFor(
            [&] {
                match = answer.match(QString::fromUtf8(process.Output()));
                return match.hasMatch();
            },
            kWaitMs);
        return match.hasMatch() ? match.captured(1) : QString();
    }

    // Asks until the answer contains `part`; returns the last answer.
    QString AskUntil(const QString& command, const QString& part)
    {
        QString last;
        (void)QTest::qWaitFor(
            [&] {
                last = Ask(command);
                return last.contains(part);
            },
            kWaitMs);
        return last;
    }

    // A new process starts counting its answers again.
    void Restarted() { m_count = 0; }

private:
    int m_count = 0;
};
