// A first-in-first-out run of elements that keeps the ones it is done with, so that the
// next elements reuse their buffers: what a polling pass hands to the outgoing queue and
// what the publisher takes from it. A value message's topic and payload are strings; made
// anew for every value they would cost an allocation each. Here an element taken out
// (pop_front, clear) stays constructed beyond the end, and add() hands it back emptied by
// reuse() with its strings' capacity intact. The producer, the queue and the consumer swap
// whole batches (sync_queue.h), so in a steady flow the same buffers go round and no value
// allocates.
//
// Not synchronised: a batch belongs to one thread at a time (the queue's lock guards its own).
// Memory: a batch keeps up to spare_limit elements for reuse, enough for a polling pass of
// 10,000 channels; one that held more (a queue that filled while the broker was away) gives
// the rest back when it is cleared. Three batches go round (producer, queue, consumer), so
// at most three times that many messages are kept.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace tarn {

// Empties `item` for reuse. Element types that can keep their buffers overload it (msg does).
template <typename T>
void reuse(T& item) {
    item = T();
}

template <typename T>
class Batch {
public:
    using iterator = typename std::vector<T>::iterator;
    using const_iterator = typename std::vector<T>::const_iterator;

    static constexpr size_t spare_limit = 16384;

    // A new element at the end: a kept one emptied by reuse(), or a new one.
    T& add() {
        if (tail == slots.size() && head > 0 && head * 2 >= tail) {
            // Mostly taken from the front: move what is left to the start, the spent ones behind it.
            std::rotate(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(head),
                        slots.begin() + static_cast<std::ptrdiff_t>(tail));
            tail -= head;
            head = 0;
        }
        if (tail < slots.size()) {
            reuse(slots[tail]);
        } else {
            slots.emplace_back();
        }
        return slots[tail++];
    }
    // Appends `item`; `item` is left with an emptied element's buffers.
    void push_back(T&& item) {
        using std::swap;
        swap(add(), item);
    }
    void push_back(const T& item) { add() = item; }

    // Takes the last element back out (one just added that could not be finished).
    void pop_back() {
        if (--tail == head) clear();
    }

    T& front() { return slots[head]; }
    const T& front() const { return slots[head]; }
    // Takes the first element out; it stays for reuse.
    void pop_front() {
        if (++head == tail) clear();
    }
    T& operator[](size_t i) { return slots[head + i]; }
    const T& operator[](size_t i) const { return slots[head + i]; }

    size_t size() const { return tail - head; }
    bool empty() const { return head == tail; }
    // Takes every element out; they stay for reuse, up to spare_limit of them.
    void clear() {
        head = tail = 0;
        if (slots.size() > spare_limit) {
            slots.resize(spare_limit);
            slots.shrink_to_fit();
        }
    }

    iterator begin() { return slots.begin() + static_cast<std::ptrdiff_t>(head); }
    iterator end() { return slots.begin() + static_cast<std::ptrdiff_t>(tail); }
    const_iterator begin() const { return slots.begin() + static_cast<std::ptrdiff_t>(head); }
    const_iterator end() const { return slots.begin() + static_cast<std::ptrdiff_t>(tail); }

    void swap(Batch& other) noexcept {
        slots.swap(other.slots);
        std::swap(head, other.head);
        std::swap(tail, other.tail);
    }

private:
    std::vector<T> slots;  // [head, tail) in use; the rest emptied, kept for reuse
    size_t head = 0;
    size_t tail = 0;
};

template <typename T>
void swap(Batch<T>& a, Batch<T>& b) noexcept {
    a.swap(b);
}

}  // namespace tarn
