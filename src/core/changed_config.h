// Run control: the one object through which the supervisor and every worker thread
// coordinate their lives, and the process signal handlers that feed it.
//
// Thread contract: every operation is safe to call from any thread at any time.
// `changed` and `signal_number` are lock-free atomics (they are written from signal
// context); `workers` is guarded by its own mutex. No operation holds two locks.
//
// Ownership: the supervisor creates exactly one instance as a shared object before the
// signal handlers are installed and keeps it for the whole run; workers and the
// configuration loader hold further shared pointers. The most recently constructed
// instance becomes `signal_target`; its destructor withdraws the registration.
#pragma once

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace tarn {

class ChangedConfig {
public:
    ChangedConfig();
    ~ChangedConfig();
    ChangedConfig(const ChangedConfig&) = delete;
    ChangedConfig& operator=(const ChangedConfig&) = delete;

    // Stop request for all workers. Reading it also writes any pending
    // "got signal {}" line (see handle_signal).
    bool is_changed();
    void set_changed(bool value);

    // Number of the last caught signal, 0 when none. Also writes a pending signal line.
    int get_signal();
    void set_signal(int sig);

    // Starts a detached worker thread that runs `args` as std::thread would, counted in
    // before the thread starts: a thread that ends at once cannot be counted out before it
    // was counted in. The thread counts itself out with remove_worker() exactly once.
    // When no thread can be started the count is taken back and std::system_error thrown.
    template <typename... Args>
    void start_worker(Args&&... args) {
        add_worker();
        try {
            std::thread(std::forward<Args>(args)...).detach();
        } catch (const std::system_error&) {
            remove_worker();
            throw;
        }
    }

    // start_worker counts in; tests that run a worker body on a thread of their own count
    // it in here.
    void add_worker();
    void remove_worker();
    int worker_count();

    // Signal context only: records `sig`, raises the stop request and, when the number
    // differs from the recorded one, leaves the "got signal {}" line to be written by
    // the next is_changed/get_signal call in ordinary context. Lock- and allocation-free.
    void handle_signal(int sig);

    // Writes the pending "got signal {}" line, if any. Ordinary context only.
    void report_signal();

private:
    std::mutex workers_mutex;
    std::atomic<bool> changed{false};
    int workers = 0;
    std::atomic<int> signal_number{0};

    // Signal numbers waiting for their log line, in arrival order: the handler claims a
    // slot with one atomic increment; report_signal() drains them under report_mutex.
    static constexpr unsigned report_slots = 16;
    std::atomic<int> to_report[report_slots] = {};
    std::atomic<unsigned> recorded{0};
    std::atomic<unsigned> reported{0};
    std::mutex report_mutex;
};

// The object caught signals are routed to; null when none exists.
extern std::atomic<ChangedConfig*> signal_target;

// Installs signal_handler for SIGINT, SIGILL, SIGABRT, SIGFPE, SIGUSR1, SIGSEGV, SIGTERM.
void install_signal_handlers();

// Routes a caught signal to signal_target (does nothing when it is null).
void signal_handler(int sig);

}  // namespace tarn
