// Bounded first-in-first-out queue that hands messages between threads.
//
// Thread contract: every operation is safe from any number of threads; each takes the
// queue's own mutex for the operation alone and never calls out while holding it.
// Producers never wait: a push into a full queue discards the new element (or, with
// drop_oldest, the oldest one).
//
// wait_nonempty() lets a single consumer sleep until something arrives instead of
// polling on a fixed period; producers still never block and never wait for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

namespace tarn {

struct msg {
    std::string topic;
    std::string value;
};

template <typename T>
class SyncQueue {
public:
    SyncQueue(uint32_t max_size, bool drop_oldest) : max_size(max_size), drop_oldest(drop_oldest) {}
    SyncQueue(const SyncQueue&) = delete;
    SyncQueue& operator=(const SyncQueue&) = delete;

    void push(const T& item) { push(T(item)); }

    // Takes the element over without copying it (the polling pass hands over every value).
    void push(T&& item) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (items.size() < max_size) {
                items.push_back(std::move(item));
            } else if (drop_oldest) {
                if (!items.empty()) items.pop_front();
                items.push_back(std::move(item));
            } else {
                return;
            }
        }
        arrived.notify_one();
    }

    template <typename U = T, typename = decltype(U{std::string(), std::string()})>
    void push(const std::string& topic, const std::string& value) {
        push(T{topic, value});
    }

    bool empty() {
        std::lock_guard<std::mutex> lock(mutex);
        return items.empty();
    }

    // Copies the front element into `out` and removes it; false (out untouched) when empty.
    bool pop(T& out) {
        std::lock_guard<std::mutex> lock(mutex);
        if (items.empty()) return false;
        out = std::move(items.front());
        items.pop_front();
        return true;
    }

    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return items.size();
    }

    // Waits until the queue holds an element or `timeout` has passed; true when not empty.
    bool wait_nonempty(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, timeout, [this] { return !items.empty(); });
    }

private:
    std::deque<T> items;
    std::mutex mutex;
    uint32_t max_size;
    bool drop_oldest;
    std::condition_variable arrived;
};

}  // namespace tarn
