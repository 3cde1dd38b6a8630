// The publisher worker: the single consumer of the outgoing queue. It takes the messages
// out in order and publishes each through one MqttPub, and ends once a stop request is
// seen with the queue empty, so everything queued before the stop still goes out.
//
// Thread contract: Publisher::process is the entry of one detached thread per
// configuration run; the caller starts it with start_worker, and process counts it out
// with remove_worker exactly once, however work() ends. The queue and the broker settings
// are borrowed and must outlive the thread; the run-control object is shared.
//
// The worker takes everything queued at once (one lock for a whole polling pass) and
// writes it to the broker itself; when the queue is empty it services the link and waits
// for the next push (at most a second), so a fast producer is drained as it pushes. With
// status topics configured it also reports the bridge's health (StatusPublisher). With a
// buffer configured the loop is store_and_forward() (store_forward.h) instead.
#pragma once

#include <memory>
#include <string>

#include "config/buffer_config.h"
#include "config/settings.h"
#include "config/status_config.h"
#include "core/changed_config.h"
#include "core/sync_queue.h"

namespace tarn {

struct PublisherSettings {
    std::string client_id;  // empty: the library makes one up
    StatusConfig status;    // health topics; off unless enabled
    BufferConfig buffer;    // store-and-forward; off unless enabled
    std::string buffer_name = "uaferry";  // the buffer's file name: the instance's name
};

struct Publisher {
    // Runs work(), logs a standard exception escaping it, counts the thread out; always 0.
    static int process(const MqttConfig& config, SyncQueue<msg>& queue,
                       std::shared_ptr<ChangedConfig> run_control, unsigned int idle_seconds,
                       const PublisherSettings& settings = {});
    // Connects, then publishes until the queue is empty with the stop request raised.
    // Each message is tried at most twice: once, and once more after a reconnection.
    static void work(unsigned int idle_seconds, SyncQueue<msg>& queue,
                     std::shared_ptr<ChangedConfig> run_control, const MqttConfig& config,
                     const PublisherSettings& settings = {});
};

}  // namespace tarn
