// Whether this process serves its ports now. Without redundancy it always does. In an
// active/standby pair only the active member reads, publishes values and takes commands;
// the redundancy thread decides, every port worker, command subscriber and the status
// publisher follow.
//
// Thread contract: set by the supervisor (reset, with no worker running) and by the
// redundancy thread (set_active); read from any thread.
#pragma once

#include <atomic>

namespace tarn {

class Role {
public:
    Role() = default;
    Role(const Role&) = delete;
    Role& operator=(const Role&) = delete;

    // Start of a configuration: without redundancy active for good; with it standby until
    // the redundancy thread says otherwise.
    void reset(bool redundant) {
        redundant_.store(redundant, std::memory_order_release);
        active_.store(!redundant, std::memory_order_release);
    }
    bool redundant() const { return redundant_.load(std::memory_order_acquire); }
    bool active() const { return active_.load(std::memory_order_acquire); }
    // True when this changed the role.
    bool set_active(bool on) { return active_.exchange(on, std::memory_order_acq_rel) != on; }
    const char* name() const { return active() ? "active" : "standby"; }

private:
    std::atomic<bool> redundant_{false};
    std::atomic<bool> active_{true};
};

// The process's role.
Role& role();

}  // namespace tarn
