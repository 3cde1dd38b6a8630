// The publisher worker: the single consumer of the outgoing queue. It takes the messages
// out in order and publishes each through one MqttPub, and ends once a stop request is
// seen with the queue empty, so everything queued before the stop still goes out.
//
// Thread contract: Publisher::process is the entry of one detached thread per
// configuration run; the caller counts it in with add_worker, and process counts it out
// with remove_worker exactly once, however work() ends. The queue and the broker settings
// are borrowed and must outlive the thread; the run-control object is shared.
//
// When the queue is empty the worker waits for the next push (at most idle_seconds) rather
// than sleeping a fixed period, so a fast producer is drained as it pushes instead of
// overflowing the queue while the worker sleeps. Producers still never wait.
#pragma once

#include <memory>

#include "config/settings.h"
#include "core/changed_config.h"
#include "core/sync_queue.h"

namespace tarn {

struct Publisher {
    // Runs work(), logs a standard exception escaping it, counts the thread out; always 0.
    static int process(const MqttConfig& config, SyncQueue<msg>& queue,
                       std::shared_ptr<ChangedConfig> run_control, unsigned int idle_seconds);
    // Connects, then publishes until the queue is empty with the stop request raised.
    // Each message is tried at most twice: once, and once more after a reconnection.
    static void work(unsigned int idle_seconds, SyncQueue<msg>& queue,
                     std::shared_ptr<ChangedConfig> run_control, const MqttConfig& config);
};

}  // namespace tarn
