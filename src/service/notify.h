// systemd's notification protocol, through libsystemd's sd_notify: READY=1 once the
// configuration is read and the workers run, a one-line STATUS= (ports connected, values
// read per second), STOPPING=1 on the way out, and WATCHDOG=1 only while the data path
// moves: every port worker and the publisher loop left a mark (core/progress.h) within the
// last watchdog period. A thread stuck in a library call stops the pings, and systemd
// restarts the service (the unit's WatchdogSec).
//
// Outside systemd (no NOTIFY_SOCKET) the notifier does nothing and starts no thread.
//
// Thread contract: made, used and destroyed by the supervisor (main thread); its own
// thread pings and only reads atomics and locked state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tarn {

// The STATUS= line: "3/4 ports connected, 1520 values/s" from the values read between two looks.
std::string status_line(size_t connected, size_t ports, uint64_t values, std::chrono::steady_clock::duration over);

class SystemdNotifier {
public:
    // Looks at NOTIFY_SOCKET and WATCHDOG_USEC; nothing more happens without the first.
    SystemdNotifier();
    ~SystemdNotifier();
    SystemdNotifier(const SystemdNotifier&) = delete;
    SystemdNotifier& operator=(const SystemdNotifier&) = delete;

    bool active() const { return enabled; }
    // The configuration is read and its workers started: READY=1 the first time, and the
    // pinging thread starts then.
    void ready();
    // STOPPING=1; the pinging thread ends.
    void stopping();

private:
    void run();

    bool enabled = false;
    std::chrono::microseconds watchdog{0};  // 0: no watchdog asked
    std::mutex mutex;
    std::condition_variable wake;
    bool stop_requested = false;
    bool told_ready = false;
    bool told_stopping = false;
    std::thread pinger;
};

}  // namespace tarn
