#include "core/changed_config.h"

#include <csignal>

#include <spdlog/spdlog.h>

namespace tarn {

std::atomic<ChangedConfig*> signal_target{nullptr};

static_assert(std::atomic<bool>::is_always_lock_free, "signal context needs lock-free atomics");
static_assert(std::atomic<int>::is_always_lock_free, "signal context needs lock-free atomics");
static_assert(std::atomic<ChangedConfig*>::is_always_lock_free, "signal context needs lock-free atomics");

ChangedConfig::ChangedConfig() { signal_target.store(this); }

ChangedConfig::~ChangedConfig() {
    ChangedConfig* self = this;
    signal_target.compare_exchange_strong(self, nullptr);
}

bool ChangedConfig::is_changed() {
    if (reported.load(std::memory_order_relaxed) != recorded.load(std::memory_order_relaxed)) report_signal();
    return changed.load();
}

void ChangedConfig::set_changed(bool value) { changed.store(value); }

int ChangedConfig::get_signal() {
    if (reported.load(std::memory_order_relaxed) != recorded.load(std::memory_order_relaxed)) report_signal();
    return signal_number.load();
}

void ChangedConfig::set_signal(int sig) { signal_number.store(sig); }

void ChangedConfig::add_worker() {
    std::lock_guard<std::mutex> lock(workers_mutex);
    ++workers;
}

void ChangedConfig::remove_worker() {
    std::lock_guard<std::mutex> lock(workers_mutex);
    --workers;
}

int ChangedConfig::worker_count() {
    std::lock_guard<std::mutex> lock(workers_mutex);
    return workers;
}

void ChangedConfig::handle_signal(int sig) {
    // Only atomics here: this runs in signal context, possibly on a thread that holds
    // the logger's lock or workers_mutex.
    if (signal_number.exchange(sig) != sig) {
        unsigned slot = recorded.fetch_add(1);
        to_report[slot % report_slots].store(sig);
    }
    changed.store(true);
}

void ChangedConfig::report_signal() {
    std::unique_lock<std::mutex> lock(report_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;  // another thread is writing the lines right now
    for (unsigned next = reported.load(); next != recorded.load(); next = reported.load()) {
        // A slot still 0 has been claimed by a handler that has not stored its number yet.
        int sig = to_report[next % report_slots].exchange(0);
        if (sig == 0) break;
        reported.store(next + 1);
        spdlog::critical("got signal {}", sig);
    }
}

namespace {

bool is_fault_signal(int sig) { return sig == SIGILL || sig == SIGFPE || sig == SIGSEGV; }

}  // namespace

void signal_handler(int sig) {
    ChangedConfig* target = signal_target.load();
    if (target != nullptr) target->handle_signal(sig);
    if (is_fault_signal(sig)) {
        // A genuine processor fault would re-run the faulting instruction as soon as we
        // return and land here again forever. Restoring the default action makes a
        // second delivery end the process (with a core), while a fault signal sent once
        // from outside still stops the service in order.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(sig, &dfl, nullptr);
    }
}

void install_signal_handlers() {
    struct sigaction action {};
    action.sa_handler = signal_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: blocking calls return with EINTR
    for (int sig : {SIGINT, SIGILL, SIGABRT, SIGFPE, SIGUSR1, SIGSEGV, SIGTERM}) {
        sigaction(sig, &action, nullptr);
    }
}

}  // namespace tarn
