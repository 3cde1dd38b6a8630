/*
 * Reports the service's state to systemd: readiness, a periodic status line, watchdog pings and
 * the stop. ready() sends the first message and starts a thread that runs run(); stopping() or the
 * destructor sets `stop_requested` under the mutex, wakes that thread and joins it. Without a
 * notification socket, ready() and stopping() do nothing and no thread is started.
 */
#include "service/notify.h"

#include <cstdlib>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <systemd/sd-daemon.h>

#include "core/progress.h"
#include "core/stats.h"

namespace tarn {

namespace {

// Without a watchdog the status line is renewed this often.
constexpr auto status_period = std::chrono::seconds(5);

void tell(const std::string& state) {
    // The 0 keeps NOTIFY_SOCKET in the environment, which later calls need.
    const int rc = sd_notify(0, state.c_str());
    if (rc < 0) spdlog::warn("systemd: notification {} failed: {}", state.substr(0, state.find('\n')), rc);
}

}  // namespace

// For example, 500 values over 5 s with 2 of 3 ports up give "2/3 ports connected, 100 values/s".
// An interval of zero gives rate 0 instead of a division by zero.
std::string status_line(size_t connected, size_t ports, uint64_t values, std::chrono::steady_clock::duration over) {
    const double seconds = std::chrono::duration<double>(over).count();
    const double rate = seconds > 0 ? static_cast<double>(values) / seconds : 0.0;
    return fmt::format("{}/{} ports connected, {:.0f} values/s", connected, ports, rate);
}

SystemdNotifier::SystemdNotifier() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    enabled = socket != nullptr && socket[0] != '\0';
    if (!enabled) return;
    uint64_t usec = 0;
    // Positive only when systemd expects pings from this very process.
    if (sd_watchdog_enabled(0, &usec) > 0) watchdog = std::chrono::microseconds(usec);
    spdlog::info("systemd: notifications on{}",
                 watchdog.count() > 0 ? fmt::format(", watchdog every {} ms", watchdog.count() / 1000) : "");
}

SystemdNotifier::~SystemdNotifier() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop_requested = true;
    }
    wake.notify_all();
    // After stopping() the thread is already joined and this does nothing. Destroying a thread
    // that is still joinable would end the process.
    if (pinger.joinable()) pinger.join();
}

void SystemdNotifier::ready() {
    if (!enabled || told_ready) return;
    told_ready = true;
    // Sent before the thread starts, so no periodic status can precede it.
    tell("READY=1\nSTATUS=starting");
    pinger = std::thread([this] { run(); });
}

void SystemdNotifier::stopping() {
    if (!enabled || told_stopping) return;
    told_stopping = true;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop_requested = true;
    }
    wake.notify_all();
    // Joined before the last message, so no status line or ping from run() can follow STOPPING=1.
    if (pinger.joinable()) pinger.join();
    tell("STOPPING=1\nSTATUS=stopping");
}

void SystemdNotifier::run() {
    // Pings at half the period, as systemd advises; a mark older than the whole period
    // means a thread has not come back from a call for that long.
    using Ticks = std::chrono::steady_clock::duration;
    const Ticks look = watchdog.count() > 0 ? Ticks(watchdog / 2) : Ticks(status_period);
    auto last_look = std::chrono::steady_clock::now();
    uint64_t last_values = stats().values_read.load();
    bool stalled = false;
    for (;;) {
        {
            // The lock only for the wait: the looks below take the counters' and the marks'
            // locks, and no code holds two at once.
            std::unique_lock<std::mutex> lock(mutex);
            // True means a stop was requested, which ends the wait at once; false means the period
            // has passed.
            if (wake.wait_for(lock, look, [this] { return stop_requested; })) return;
        }
        const auto now = std::chrono::steady_clock::now();
        const auto [connected, ports] = stats().connected_ports();
        const uint64_t values = stats().values_read.load();
        std::string state = "STATUS=" + status_line(connected, ports, values - last_values, now - last_look);
        last_values = values;
        last_look = now;
        if (watchdog.count() > 0) {
            std::string stuck;
            // When progress is older than the watchdog period, only the ping is left out: the
            // status line still goes, and systemd's own timeout then acts. `stalled` limits the
            // log to one line per change.
            if (progress().moving_since(now - watchdog, &stuck)) {
                if (stalled) spdlog::info("systemd: the data path moves again; watchdog pings resume");
                stalled = false;
                state += "\nWATCHDOG=1";
            } else if (!stalled) {
                stalled = true;
                spdlog::error("systemd: no progress for {} ms from {}; watchdog pings stop", watchdog.count() / 1000,
                              stuck);
            }
        }
        tell(state);
    }
}

}  // namespace tarn
