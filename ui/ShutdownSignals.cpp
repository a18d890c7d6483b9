/*
 * Signal handlers write each signal number as one byte into a global non-blocking pipe; a
 * QSocketNotifier on the read end wakes the event loop, which drains the pipe and emits Requested
 * per byte. A second instance finds the pipe open and installs nothing.
 */
#include "ui/ShutdownSignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {
// The handler may only write to a pipe: everything else waits for the loop.
int g_pipe[2] = {-1, -1};

void OnSignal(int signalNumber)
{
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // errno is saved and restored so the interrupted code sees its own value.
    const int saved = errno;
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

void Install(int signalNumber, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls restart rather than fail.
    action.sa_flags = SA_RESTART;
    sigaction(signalNumber, &action, nullptr);
}
}  // namespace

ShutdownSignals::ShutdownSignals(QObject* parent) : QObject(parent)
{
    if (g_pipe[0] != -1 || ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ShutdownSignals::OnReadable);
    Install(SIGTERM, OnSignal);
    Install(SIGINT, OnSignal);
}

ShutdownSignals::~ShutdownSignals()
{
    if (!m_notifier)
        return;
    // Default handlers come back before the pipe closes, so no handler writes to a closed
    // descriptor.
    Install(SIGTERM, SIG_DFL);
    Install(SIGINT, SIG_DFL);
    delete m_notifier;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

void ShutdownSignals::OnReadable()
{
    unsigned char byte = 0;
    // Reads until the non-blocking pipe is empty, so each of several signals in one wakeup is
    // emitted.
    while (::read(g_pipe[0], &byte, 1) == 1)
        emit Requested(byte);
}
