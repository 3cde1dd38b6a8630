#include "core/config_watcher.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace tarn {

namespace {

constexpr size_t event_buffer_size = 57344;
// The longest the watcher goes without looking at the stop request.
constexpr int stop_look_ms = 1000;

// Owns one inotify instance and at most one watch on it.
class Inotify {
public:
    Inotify() : fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~Inotify() {
        if (wd >= 0) inotify_rm_watch(fd, wd);
        if (fd >= 0) close(fd);
    }
    Inotify(const Inotify&) = delete;
    Inotify& operator=(const Inotify&) = delete;

    bool ok() const { return fd >= 0; }
    bool watch(const char* path, uint32_t mask) {
        wd = inotify_add_watch(fd, path, mask);
        return wd >= 0;
    }
    // True when a pending event shares a bit with `mask`; never blocks.
    bool changed(uint32_t mask, char* buffer) const {
        ssize_t len = read(fd, buffer, event_buffer_size);
        if (len <= 0) return false;  // nothing pending (EAGAIN) or an error: a quiet poll
        for (ssize_t pos = 0; pos + static_cast<ssize_t>(sizeof(inotify_event)) <= len;) {
            inotify_event event;
            std::memcpy(&event, buffer + pos, sizeof(event));
            if (event.mask & mask) return true;
            pos += sizeof(inotify_event) + event.len;
        }
        return false;
    }
    // Waits at most `ms` for an event to be pending; a caught signal ends the wait early.
    void wait(int ms) const {
        pollfd pfd{fd, POLLIN, 0};
        ::poll(&pfd, 1, ms);
    }

private:
    int fd;
    int wd = -1;
};

}  // namespace

bool ConfigWatcher::wait(std::shared_ptr<ChangedConfig>& run_control) {
    Inotify notify;
    if (!notify.ok() || !notify.watch(path, mask)) return false;

    alignas(inotify_event) static thread_local char buffer[event_buffer_size];
    for (;;) {
        if (notify.changed(mask, buffer)) return true;
        if (run_control->is_changed()) return true;
        // Wakes at once when an event is queued or a signal lands on this thread, and at
        // least once a second to look at the stop request; never longer than a period.
        notify.wait(std::min(period * 1000, stop_look_ms));
    }
}

}  // namespace tarn
