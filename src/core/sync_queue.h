// Bounded first-in-first-out queue that hands messages between threads.
//
// Thread contract: every operation is safe from any number of threads; each takes the
// queue's own mutex for the operation alone and never calls out while holding it.
// Producers never wait: a push into a full queue discards the new element (or, with
// drop_oldest, the oldest one).
//
// wait_nonempty() lets a single consumer sleep until something arrives instead of
// polling on a fixed period; producers still never block and never wait for it.
// push_batch() and take_all() hand many elements over under one lock, for the producers
// and the consumer that move a whole polling pass at a time. The queue holds a Batch
// (batch.h) and hands whole batches over by swapping them, so the buffers of the elements
// a consumer is done with go back to the producers: a steady flow allocates nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/batch.h"

namespace tarn {

// A message between threads: a value for the broker (topic and payload text, with how the
// publisher sends it) or a command for a port (topic and payload text, with when it came).
struct msg {
    std::string topic;
    std::string value;
    int qos = 0;          // value messages: the QoS they are published with
    bool retain = false;  // value messages: published retained
    bool buffered = false;  // value messages: kept on disk while the broker is away
    std::chrono::steady_clock::time_point at{};  // commands: when the subscriber received it
    // Commands: where the sender asked for its answer (an MQTT 5 Response Topic), with the
    // Correlation Data it carries back. Answers: `correlation` goes out as their Correlation
    // Data property (MQTT 5), and `answer` keeps them out of the value counters.
    std::string reply_to{};
    std::string correlation{};
    bool answer = false;
};

// Empties a message for reuse, keeping its strings' buffers (batch.h).
inline void reuse(msg& m) {
    m.topic.clear();
    m.value.clear();
    m.qos = 0;
    m.retain = false;
    m.buffered = false;
    m.at = {};
    m.reply_to.clear();
    m.correlation.clear();
    m.answer = false;
}

template <typename T>
class SyncQueue {
public:
    SyncQueue(uint32_t max_size, bool drop_oldest) : max_size(max_size), drop_oldest(drop_oldest) {}
    SyncQueue(const SyncQueue&) = delete;
    SyncQueue& operator=(const SyncQueue&) = delete;

    // Each push returns false when it discarded the new element (full queue, drop_oldest
    // false), so producers can count what was lost.
    bool push(const T& item) { return push(T(item)); }

    // Takes the element over without copying it (the polling pass hands over every value).
    bool push(T&& item) {
        bool stored;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stored = place(std::move(item));
        }
        if (stored) arrived.notify_one();
        return stored;
    }

    template <typename U = T, typename = decltype(U{std::string(), std::string()})>
    bool push(const std::string& topic, const std::string& value) {
        T item;
        item.topic = topic;
        item.value = value;
        return push(std::move(item));
    }

    // Appends every element of `batch` in order under one lock, as push() would one by one;
    // `batch` is left empty. Returns how many were discarded.
    size_t push_batch(std::vector<T>& batch) {
        size_t discarded = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (T& item : batch) {
                if (!place(std::move(item))) ++discarded;
            }
        }
        const bool any = discarded < batch.size();
        batch.clear();
        if (any) arrived.notify_one();
        return discarded;
    }

    // The same for a Batch; `batch` is left empty, holding spent elements to reuse. Into an
    // empty queue the whole batch goes over at once.
    size_t push_batch(Batch<T>& batch) {
        if (batch.empty()) return 0;
        size_t discarded = 0;
        const size_t count = batch.size();
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (items.empty() && count <= max_size) {
                items.swap(batch);
            } else {
                for (T& item : batch) {
                    if (!place(std::move(item))) ++discarded;
                }
            }
        }
        batch.clear();
        if (discarded < count) arrived.notify_one();
        return discarded;
    }

    // Moves everything queued, oldest first, to the end of `out`; false when nothing was.
    // An empty `out` is swapped with the queue's batch, its spent elements left for the producers.
    bool take_all(Batch<T>& out) {
        std::lock_guard<std::mutex> lock(mutex);
        if (items.empty()) return false;
        if (out.empty()) {
            out.swap(items);
        } else {
            for (T& item : items) out.push_back(std::move(item));
            items.clear();
        }
        return true;
    }

    bool take_all(std::deque<T>& out) {
        std::lock_guard<std::mutex> lock(mutex);
        if (items.empty()) return false;
        for (T& item : items) out.push_back(std::move(item));
        items.clear();
        return true;
    }

    bool empty() {
        std::lock_guard<std::mutex> lock(mutex);
        return items.empty();
    }

    // Moves the front element into `out` and removes it; false (out untouched) when empty.
    bool pop(T& out) {
        std::lock_guard<std::mutex> lock(mutex);
        if (items.empty()) return false;
        using std::swap;
        swap(out, items.front());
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

    uint32_t capacity() const { return max_size; }

private:
    // Under the lock: appends `item` following the full-queue policy; false when discarded.
    // `item` is left with a spent element's buffers.
    bool place(T&& item) {
        if (items.size() < max_size) {
            items.push_back(std::move(item));
        } else if (drop_oldest) {
            if (!items.empty()) items.pop_front();
            items.push_back(std::move(item));
        } else {
            return false;
        }
        return true;
    }

    Batch<T> items;
    std::mutex mutex;
    uint32_t max_size;
    bool drop_oldest;
    std::condition_variable arrived;
};

}  // namespace tarn
