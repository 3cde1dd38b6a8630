/*
 * Keeps one time mark per port and one for the publisher, and names those older than a given
 * moment. Workers overwrite their marks without the lock, so reset() must have filled the list
 * before they start and must not run beside them.
 */
#include "core/progress.h"

namespace tarn {

void Progress::reset(size_t count, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(list_mutex);
    ports.clear();
    for (size_t i = 0; i < count; ++i) ports.emplace_back(ticks(now));
    publisher.store(ticks(now), std::memory_order_relaxed);
}

void Progress::port_moved(unsigned int id, Clock::time_point now) {
    if (id == 0 || id > ports.size()) return;
    ports[id - 1].store(ticks(now), std::memory_order_relaxed);
}

void Progress::port_ended(unsigned int id) {
    if (id == 0 || id > ports.size()) return;
    // The largest value passes every later comparison. A port_moved() after it would overwrite it,
    // so this has to be the worker's last mark.
    ports[id - 1].store(ended, std::memory_order_relaxed);
}

void Progress::publisher_moved(Clock::time_point now) { publisher.store(ticks(now), std::memory_order_relaxed); }

void Progress::publisher_ended() { publisher.store(ended, std::memory_order_relaxed); }

bool Progress::moving_since(Clock::time_point since, std::string* stuck) const {
    const int64_t limit = ticks(since);
    std::lock_guard<std::mutex> lock(list_mutex);
    bool moving = true;
    const auto note = [&](const std::string& who) {
        moving = false;
        if (stuck == nullptr) return;
        if (!stuck->empty()) *stuck += ", ";
        *stuck += who;
    };
    for (size_t i = 0; i < ports.size(); ++i) {
        // A mark equal to the limit still counts as moving: with limit 100 and marks 100 and 90,
        // only port 2 is noted.
        if (ports[i].load(std::memory_order_relaxed) < limit) note("port " + std::to_string(i + 1));
    }
    if (publisher.load(std::memory_order_relaxed) < limit) note("publisher");
    return moving;
}

Progress& progress() {
    static Progress instance;
    return instance;
}

}  // namespace tarn
