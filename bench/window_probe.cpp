// How long a running fernwave's window takes to answer, measured from
// outside the process: every few ms it sends the window an X11 ping
// (WM_PROTOCOLS / _NET_WM_PING), which Qt answers on the window's own thread
// by sending it back to the root window, as a key press or a socket would be
// served. One ping is in flight at a time, so a wait of W ms means the thread
// did not turn its event loop for about W ms.
//
// Beside each long wait it prints what the window's thread did meanwhile
// (/proc/PID/task/PID/schedstat): the CPU it used, and the time it was ready
// to run but waited for a core, which tells real work from a machine busy
// with other processes.
//
// Usage: bench_window_probe PID [INTERVAL_MS [THRESHOLD_MS]]
// Lines on standard input steer it: "phase NAME" starts a new phase (the
// summary of the last one is printed), "close" asks the window to close as its
// close button would and then reports when the process ended. It ends when the
// process ends or standard input closes. Times are seconds since the probe
// started; start it right after the program.
#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "LoadAverage.h"

namespace {

double NowS()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// What a thread has done so far, in ms: on a core, and ready but waiting for one.
struct ThreadTimes {
    double runMs = 0;
    double queuedMs = 0;
};

class ThreadClock {
public:
    explicit ThreadClock(long pid)
        : ThreadClock("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat")
    {
    }
    explicit ThreadClock(const std::string& path) { m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }
    ~ThreadClock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ThreadClock(const ThreadClock&) = delete;
    ThreadClock& operator=(const ThreadClock&) = delete;

    ThreadTimes Read() const
    {
        ThreadTimes t;
        char buffer[128];
        const ssize_t n = m_fd >= 0 ? ::pread(m_fd, buffer, sizeof buffer - 1, 0) : -1;
        if (n <= 0)
            return t;
        buffer[n] = 0;
        unsigned long long run = 0, queued = 0;
        if (std::sscanf(buffer, "%llu %llu", &run, &queued) == 2) {
            t.runMs = double(run) / 1e6;
            t.queuedMs = double(queued) / 1e6;
        }
        return t;
    }

private:
    int m_fd = -1;
};

struct Wait {
    double ms = 0;
    double atS = 0;  // when the answer came
    double cpuMs = 0;
    double queuedMs = 0;
    double probeQueuedMs = 0;  // this probe, ready but waiting for a core
};

struct Phase {
    std::string name;
    double startS = 0;
    long pings = 0;
    long longWaits = 0;
    Wait longest;
    Wait busiest;  // the wait in which the window's thread used the most CPU
};

class Probe {
public:
    Probe(xcb_connection_t* c, long pid, double intervalMs, double thresholdMs)
        : m_c(c), m_pid(pid), m_intervalS(intervalMs / 1e3), m_thresholdMs(thresholdMs), m_thread(pid)
    {
        m_root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        m_wmProtocols = Atom("WM_PROTOCOLS");
        m_ping = Atom("_NET_WM_PING");
        m_delete = Atom("WM_DELETE_WINDOW");
        m_wmPid = Atom("_NET_WM_PID");
        // The answers go to the root window, for whoever watches its
        // structure; its substructure tells when a window goes.
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, m_root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(c);
        m_start = NowS();
        // For lining the waits up with a profile (perf record -k CLOCK_MONOTONIC).
        std::printf("times are seconds after CLOCK_MONOTONIC %.6f\n", m_start);
        m_phase.name = "start";
        m_phase.startS = 0;
    }

    int Run();

private:
    xcb_atom_t Atom(const char* name)
    {
        xcb_intern_atom_reply_t* reply =
            xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return atom;
    }
    double Since() const { return NowS() - m_start; }
    xcb_window_t FindWindow();
    bool Answers(xcb_window_t window);
    void SendProtocol(xcb_atom_t protocol, uint32_t serial);
    void SendPing();
    void OnEvent(xcb_generic_event_t* event);
    void OnAnswer(uint32_t serial);
    void ReadCommands();
    void EndPhase();
    bool ProcessEnded();

    xcb_connection_t* m_c;
    long m_pid;
    double m_intervalS;
    double m_thresholdMs;
    ThreadClock m_thread;
    ThreadClock m_self{std::string("/proc/thread-self/schedstat")};
    ThreadTimes m_sentSelf;
    xcb_window_t m_root = 0;
    xcb_atom_t m_wmProtocols = 0, m_ping = 0, m_delete = 0, m_wmPid = 0;
    xcb_window_t m_window = 0;
    double m_start = 0;
    double m_nextLookS = 0;
    double m_nextPingS = 0;
    bool m_answered = false;  // some ping has been answered

    uint32_t m_serial = 0;
    bool m_inFlight = false;
    double m_sentS = 0;
    ThreadTimes m_sentTimes;

    Phase m_phase;
    std::vector<Phase> m_done;
    double m_closeS = -1;
    int m_pidfd = -1;
    bool m_stdinOpen = true;
    std::string m_input;
    std::string m_nextName = "running";
};

bool Probe::Answers(xcb_window_t window)
{
    // A window of this process that Qt handles: it names the process and
    // offers the ping.
    xcb_get_property_reply_t* pid =
        xcb_get_property_reply(m_c, xcb_get_property(m_c, 0, window, m_wmPid, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    const bool ours = pid && xcb_get_property_value_length(pid) == 4 &&
        long(*static_cast<uint32_t*>(xcb_get_property_value(pid))) == m_pid;
    std::free(pid);
    if (!ours)
        return false;
    xcb_get_property_reply_t* protocols =
        xcb_get_property_reply(m_c, xcb_get_property(m_c, 0, window, m_wmProtocols, XCB_ATOM_ATOM, 0, 32), nullptr);
    bool ping = false;
    if (protocols) {
        const auto* atoms = static_cast<xcb_atom_t*>(xcb_get_property_value(protocols));
        const int count = xcb_get_property_value_length(protocols) / 4;
        ping = std::find(atoms, atoms + count, m_ping) != atoms + count;
    }
    std::free(protocols);
    return ping;
}

xcb_window_t Probe::FindWindow()
{
    // Without a window manager the top-level windows are the root's children;
    // with one they are a level lower. The largest shown one is the main window.
    xcb_window_t best = 0;
    uint32_t bestArea = 0;
    std::vector<xcb_window_t> candidates;
    if (xcb_query_tree_reply_t* tree = xcb_query_tree_reply(m_c, xcb_query_tree(m_c, m_root), nullptr)) {
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            candidates.push_back(children[i]);
            if (xcb_query_tree_reply_t* sub = xcb_query_tree_reply(m_c, xcb_query_tree(m_c, children[i]), nullptr)) {
                const xcb_window_t* grandChildren = xcb_query_tree_children(sub);
                candidates.insert(candidates.end(), grandChildren, grandChildren + xcb_query_tree_children_length(sub));
                std::free(sub);
            }
        }
        std::free(tree);
    }
    for (xcb_window_t window : candidates) {
        xcb_get_window_attributes_reply_t* attributes =
            xcb_get_window_attributes_reply(m_c, xcb_get_window_attributes(m_c, window), nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        if (!viewable || !Answers(window))
            continue;
        xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(m_c, xcb_get_geometry(m_c, window), nullptr);
        const uint32_t area = geometry ? uint32_t(geometry->width) * geometry->height : 0;
        std::free(geometry);
        if (!best || area > bestArea) {
            best = window;
            bestArea = area;
        }
    }
    return best;
}

void Probe::SendProtocol(xcb_atom_t protocol, uint32_t serial)
{
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = m_window;
    event.type = m_wmProtocols;
    event.data.data32[0] = protocol;
    event.data.data32[1] = XCB_CURRENT_TIME;
    event.data.data32[2] = m_window;
    // A ping's answer is a copy of the whole message: the serial comes back.
    event.data.data32[3] = serial;
    xcb_send_event(m_c, 0, m_window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(m_c);
}

void Probe::SendPing()
{
    m_sentTimes = m_thread.Read();
    m_sentSelf = m_self.Read();
    m_sentS = Since();
    SendProtocol(m_ping, ++m_serial);
    m_inFlight = true;
}

void Probe::OnAnswer(uint32_t serial)
{
    if (!m_inFlight || serial != m_serial)
        return;
    m_inFlight = false;
    const double now = Since();
    const ThreadTimes times = m_thread.Read();
    Wait wait{(now - m_sentS) * 1e3, now, times.runMs - m_sentTimes.runMs, times.queuedMs - m_sentTimes.queuedMs,
              m_self.Read().queuedMs - m_sentSelf.queuedMs};
    ++m_phase.pings;
    if (wait.ms > m_phase.longest.ms)
        m_phase.longest = wait;
    if (wait.cpuMs > m_phase.busiest.cpuMs)
        m_phase.busiest = wait;
    if (!m_answered) {
        // Start-up ends with the first answer.
        m_answered = true;
        std::printf("window 0x%x answers first at %.3f s\n", m_window, now);
        EndPhase();
        m_phase.name = m_nextName;
        std::fflush(stdout);
        m_nextPingS = now + m_intervalS;
        return;
    }
    if (wait.ms > m_thresholdMs) {
        ++m_phase.longWaits;
        // What is neither is time the thread slept: blocked on a lock or the
        // disk, or idle while the X server or this probe (its own wait for a
        // core is printed) had not passed the message on yet.
        std::printf("wait %.1f ms until %.3f s (%s): window thread %.1f ms on a core, %.1f ms waiting for one, "
                    "%.1f ms asleep; probe %.1f ms waiting for a core; load %.2f\n",
                    wait.ms, now, m_phase.name.c_str(), wait.cpuMs, wait.queuedMs,
                    std::max(0.0, wait.ms - wait.cpuMs - wait.queuedMs), wait.probeQueuedMs, LoadAverage());
    }
    std::fflush(stdout);
    m_nextPingS = std::max(now, m_sentS + m_intervalS);
}

void Probe::OnEvent(xcb_generic_event_t* event)
{
    const uint8_t type = event->response_type & 0x7f;
    if (type == 0) {
        // An error: most likely the window went away under a request.
        if (reinterpret_cast<xcb_generic_error_t*>(event)->error_code == XCB_WINDOW) {
            m_window = 0;
            m_inFlight = false;
        }
        return;
    }
    if (type == XCB_DESTROY_NOTIFY || type == XCB_UNMAP_NOTIFY) {
        const xcb_window_t gone = type == XCB_DESTROY_NOTIFY
            ? reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window
            : reinterpret_cast<xcb_unmap_notify_event_t*>(event)->window;
        if (gone == m_window) {
            std::printf("window 0x%x %s at %.3f s\n", m_window, type == XCB_DESTROY_NOTIFY ? "destroyed" : "hidden",
                        Since());
            std::fflush(stdout);
            // A hidden window still answers; a destroyed one is looked for again.
            if (type == XCB_DESTROY_NOTIFY) {
                m_window = 0;
                m_inFlight = false;
            }
        }
        return;
    }
    if (type != XCB_CLIENT_MESSAGE)
        return;
    const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
    if (message->type == m_wmProtocols && message->data.data32[0] == m_ping)
        OnAnswer(message->data.data32[3]);
}

void Probe::EndPhase()
{
    const double now = Since();
    // A ping still unanswered counts with what it has waited so far.
    if (m_inFlight && (now - m_sentS) * 1e3 > m_phase.longest.ms) {
        const ThreadTimes times = m_thread.Read();
        m_phase.longest = {(now - m_sentS) * 1e3, now, times.runMs - m_sentTimes.runMs,
                           times.queuedMs - m_sentTimes.queuedMs};
    }
    std::printf("phase %s: %.3f-%.3f s, %ld answers, longest wait %.1f ms until %.3f s (window thread %.1f ms on a "
                "core, %.1f ms waiting for one), %ld waits over %.0f ms; most CPU in one wait %.1f ms (a wait of "
                "%.1f ms until %.3f s)\n",
                m_phase.name.c_str(), m_phase.startS, now, m_phase.pings, m_phase.longest.ms, m_phase.longest.atS,
                m_phase.longest.cpuMs, m_phase.longest.queuedMs, m_phase.longWaits, m_thresholdMs,
                m_phase.busiest.cpuMs, m_phase.busiest.ms, m_phase.busiest.atS);
    std::fflush(stdout);
    m_done.push_back(m_phase);
    m_phase = Phase();
    m_phase.startS = now;
}

void Probe::ReadCommands()
{
    char buffer[256];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
            m_stdinOpen = false;
        return;
    }
    m_input.append(buffer, std::size_t(n));
    std::size_t end;
    while ((end = m_input.find('\n')) != std::string::npos) {
        const std::string line = m_input.substr(0, end);
        m_input.erase(0, end + 1);
        if (line.rfind("phase ", 0) == 0) {
            // Before the window answers, the name is for the phase after start-up.
            if (!m_answered) {
                m_nextName = line.substr(6);
                continue;
            }
            EndPhase();
            m_phase.name = line.substr(6);
        } else if (line == "close") {
            EndPhase();
            m_phase.name = "quit";
            m_closeS = Since();
            if (m_window)
                SendProtocol(m_delete, 0);
            std::printf("close requested at %.3f s%s\n", m_closeS, m_window ? "" : " (no window to ask)");
            std::fflush(stdout);
        }
    }
}

bool Probe::ProcessEnded()
{
    if (m_pidfd >= 0) {
        pollfd p{m_pidfd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    return ::kill(pid_t(m_pid), 0) != 0 && errno == ESRCH;
}

int Probe::Run()
{
    m_pidfd = int(::syscall(SYS_pidfd_open, pid_t(m_pid), 0));
    ::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
    const int xfd = xcb_get_file_descriptor(m_c);
    while (true) {
        if (ProcessEnded()) {
            const double now = Since();
            EndPhase();
            std::printf("process ended at %.3f s", now);
            if (m_closeS >= 0)
                std::printf(", %.3f s after the close request", now - m_closeS);
            std::printf("\n");
            Wait worst, busiest;
            std::string where, busiestWhere;
            for (const Phase& phase : m_done) {
                if (phase.name == "start" || phase.name == "quit")
                    continue;
                if (phase.longest.ms > worst.ms) {
                    worst = phase.longest;
                    where = phase.name;
                }
                if (phase.busiest.cpuMs > busiest.cpuMs) {
                    busiest = phase.busiest;
                    busiestWhere = phase.name;
                }
            }
            std::printf("outside start-up and quit: longest wait %.1f ms (%s, window thread %.1f ms on a core); most "
                        "CPU in one wait %.1f ms (%s, a wait of %.1f ms)\n",
                        worst.ms, where.c_str(), worst.cpuMs, busiest.cpuMs, busiestWhere.c_str(), busiest.ms);
            return 0;
        }
        if (xcb_connection_has_error(m_c)) {
            std::fprintf(stderr, "lost the X connection\n");
            return 1;
        }
        // Replies read by the look-up may have queued events: take them first.
        while (xcb_generic_event_t* event = xcb_poll_for_queued_event(m_c)) {
            OnEvent(event);
            std::free(event);
        }
        const double now = Since();
        if (!m_window && now >= m_nextLookS) {
            m_window = FindWindow();
            m_nextLookS = now + 0.02;
            if (m_window) {
                std::printf("window 0x%x found at %.3f s\n", m_window, now);
                std::fflush(stdout);
                m_nextPingS = now;
            }
        }
        if (m_window && !m_inFlight && now >= m_nextPingS)
            SendPing();

        double timeoutS = 0.05;
        if (m_window && !m_inFlight)
            timeoutS = std::max(0.0, m_nextPingS - Since());
        else if (!m_window)
            timeoutS = std::max(0.0, m_nextLookS - Since());
        pollfd fds[3] = {{xfd, POLLIN, 0}, {m_stdinOpen ? STDIN_FILENO : -1, POLLIN, 0}, {m_pidfd, POLLIN, 0}};
        ::poll(fds, 3, int(timeoutS * 1e3) + 1);
        if (fds[1].revents)
            ReadCommands();
        if (!m_stdinOpen && m_closeS < 0) {
            EndPhase();
            return 0;
        }
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_c)) {
            OnEvent(event);
            std::free(event);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PID [INTERVAL_MS [THRESHOLD_MS]]\n", argv[0]);
        return 2;
    }
    const long pid = std::atol(argv[1]);
    const double interval = argc > 2 ? std::atof(argv[2]) : 5;
    const double threshold = argc > 3 ? std::atof(argv[3]) : 50;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "cannot reach the X display (DISPLAY=%s)\n", std::getenv("DISPLAY"));
        return 1;
    }
    std::printf("probing pid %ld every %.0f ms; waits over %.0f ms are listed\n", pid, interval, threshold);
    std::fflush(stdout);
    const int result = Probe(c, pid, interval, threshold).Run();
    xcb_disconnect(c);
    return result;
}
