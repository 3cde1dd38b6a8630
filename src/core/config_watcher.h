// Configuration file watcher: blocks the supervisor while the workers run and returns
// when the file has been written or deleted, or when a stop has been requested.
//
// Each wait() owns a non-blocking inotify instance for the length of the call. It wakes as
// soon as an event is queued (so a written file is noticed at once), and in any case at
// least once a second and once per period, to look at the stop request. Used on the
// supervisor's thread only; `path` is not owned and must outlive it.
#pragma once

#include <cstdint>
#include <memory>

#include "core/changed_config.h"

namespace tarn {

class ConfigWatcher {
public:
    ConfigWatcher(const char* path, uint32_t mask, int period) : period(period), path(path), mask(mask) {}

    // false: the watch could not be set up (nothing was waited for);
    // true: a change event arrived or a stop was requested (ask get_signal which).
    bool wait(std::shared_ptr<ChangedConfig>& run_control);

private:
    int period;
    const char* path;
    uint32_t mask;
};

}  // namespace tarn
