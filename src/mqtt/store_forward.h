// Store-and-forward: the publisher worker's loop when the configuration has a "buffer".
//
// Values of buffered ports (json payload) that cannot be handed to the broker because it
// is away go to the on-disk buffer (Spool) instead of being dropped: those taken from the
// queue while the link is down and those left in the batch when the link broke. QoS 1
// messages the broker had not acknowledged when it went stay with the MQTT library, which
// sends them again after the reconnection (at a stop, live ones go to the buffer and
// records stay in it). Once the broker
// is back the buffer is delivered oldest first, with QoS 1 and retain false, on the values'
// own topics and with their own payloads (so their own "ts"); a record leaves the buffer
// only when the broker acknowledged it. Live values go first: while they flow, each batch
// of them is followed by replay of a quarter of its size (at least 50 records), and
// whenever the queue is empty replay takes what the link has left; at most 2,000 replayed
// records wait for their acknowledgement at a time, and a turn of replay lasts at most
// 50 ms, so live values never wait on the backlog.
//
// A broker that is connected but slower than the plant is no outage: then the queue fills
// and drops (counted) as without a buffer. Values of ports that are not buffered wait in
// memory (up to the queue's capacity) while the link is down and go out after it. Status
// topics and stats are never buffered.
//
// The link is tried again one attempt at a time (once a second during the first minute of
// an outage, then every 10 s), so values keep being taken from the queue meanwhile.
//
// Thread contract: runs on the publisher worker's thread, which owns the MqttPub, the
// status publisher and the spool; only the queue and the counters are shared.
#pragma once

#include "core/changed_config.h"
#include "core/sync_queue.h"
#include "mqtt/mqtt_pub.h"
#include "mqtt/spool.h"
#include "mqtt/status_publisher.h"

namespace tarn {

// Runs until a stop request finds the queue empty; then waits (bounded) for the broker's
// last acknowledgements and keeps in the buffer whatever is still unacknowledged.
void store_and_forward(MqttPub& pub, StatusPublisher& status, SyncQueue<msg>& queue, ChangedConfig& run_control,
                       Spool& spool);

}  // namespace tarn
