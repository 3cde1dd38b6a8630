#include "mqtt/publisher.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <thread>

#include <spdlog/spdlog.h>

#include "core/progress.h"
#include "core/role.h"
#include "core/shown.h"
#include "core/stats.h"
#include "mqtt/mqtt_pub.h"
#include "mqtt/spool.h"
#include "mqtt/status_publisher.h"
#include "mqtt/store_forward.h"

namespace tarn {

namespace {
constexpr auto batch_gather = std::chrono::milliseconds(2);
// The longest the worker leaves the link unserviced while idle.
constexpr auto service_period = std::chrono::seconds(1);
// While publishing a long batch, the link is serviced after this many messages.
constexpr size_t service_every = 2000;
constexpr auto idle_flush = std::chrono::milliseconds(100);
constexpr auto close_bound = std::chrono::seconds(5);

// Counts the thread out when it leaves process(), whichever way it leaves.
class SignOff {
public:
    explicit SignOff(ChangedConfig& rc) : run_control(rc) {}
    ~SignOff() { run_control.remove_worker(); }
    SignOff(const SignOff&) = delete;
    SignOff& operator=(const SignOff&) = delete;

private:
    ChangedConfig& run_control;
};

// Publishes one queued message: once, and once more after a reconnection. False when a
// stop request ended the reconnection, so the message could not be tried again.
bool send(MqttPub& pub, StatusPublisher& status, const msg& m) {
    int mid = 0;
    int rc = pub.publish(m, &mid);
    if (rc == 0) {
        if (!m.answer) ++stats().values_published;
        spdlog::debug("Publisher::work: send msg {} {}", shown(m.topic), shown(m.value));
        return true;
    }
    spdlog::error("Publisher::work: send msg {} {} with error: {}", shown(m.topic), shown(m.value), rc);
    if (MqttPub::refused_message(rc)) {
        // The topic or payload itself is refused: the link is fine, and a reconnection
        // would only disturb every other value.
        if (!m.answer) ++stats().values_refused;
        spdlog::error("Publisher::work: the MQTT library refuses this message itself (its topic or payload). "
                      "Message skipped");
        return true;
    }
    if (!pub.reconnect()) return false;
    status.announce(pub);
    // A QoS 1 message the library kept goes out with the reconnection: sending it again
    // would deliver it twice.
    if (MqttPub::holds(rc, m.qos, mid)) return true;
    rc = pub.publish(m);
    if (rc == 0) {
        if (!m.answer) ++stats().values_published;
        spdlog::debug("Publisher::work: send msg {} {} after reconnect", shown(m.topic), shown(m.value));
    } else {
        spdlog::error("Publisher::work: send msg {} {} with error: {} after reconnect. Message skipped",
                      shown(m.topic), shown(m.value), rc);
    }
    return true;
}

}  // namespace

int Publisher::process(const MqttConfig& config, SyncQueue<msg>& queue,
                       std::shared_ptr<ChangedConfig> run_control, unsigned int idle_seconds,
                       const PublisherSettings& settings) {
    SignOff sign_off(*run_control);
    try {
        work(idle_seconds, queue, run_control, config, settings);
    } catch (const std::exception& e) {
        spdlog::error("Publisher::process exception: {}. Driver stop working", e.what());
    }
    progress().publisher_ended();
    return 0;
}

void Publisher::work(unsigned int idle_seconds, SyncQueue<msg>& queue,
                     std::shared_ptr<ChangedConfig> run_control, const MqttConfig& config,
                     const PublisherSettings& settings) {
    StatusPublisher status(settings.status);
    MqttPubOptions options;
    options.client_id = settings.client_id;
    if (status.enabled()) options.will = status.will();
    // Every wait for the broker looks at the stop request often: a turn of the loop for the
    // watchdog (core/progress.h) as well.
    options.stop = [&run_control] {
        progress().publisher_moved();
        return run_control->is_changed();
    };
    // With a buffer the loop keeps taking values while the broker is away, from the start on.
    options.wait_for_broker = !settings.buffer.enabled;
    MqttPub pub(config, options);
    if (settings.buffer.enabled && pub.usable()) {
        Spool spool(settings.buffer, settings.buffer_name);
        if (spool.usable()) {
            spdlog::info("Publisher::work: started");
            if (pub.link_is_up()) status.announce(pub);
            store_and_forward(pub, status, queue, *run_control, spool);
            return;
        }
        spdlog::error("Publisher::work: without its buffer, values are not kept while the broker is away");
        if (!pub.connected_once() && !pub.reconnect()) return;
    }
    if (!pub.connected_once()) {
        if (!run_control->is_changed()) {
            spdlog::critical("Can't connect mqtt brocker. Publishing messages impossible!");
        }
        return;
    }
    spdlog::info("Publisher::work: started");
    status.announce(pub);

    const auto idle_wait = std::min<std::chrono::seconds>(std::chrono::seconds(idle_seconds), service_period);
    Batch<msg> batch;
    bool stopped = false;
    while (!stopped) {
        progress().publisher_moved();
        if (!queue.take_all(batch)) {
            if (run_control->is_changed()) break;
            // Nothing to send: read what the broker sent, so that a link it closed is
            // noticed (and mended) before the next value needs it.
            if (!pub.service()) {
                spdlog::error("Publisher::work: the link to the broker is down, reconnecting");
                if (!pub.reconnect()) break;
                status.announce(pub);
            }
            pub.flush(idle_flush);
            status.tick(pub);
            // Wake as soon as a value arrives, then give the producers a moment to add
            // more, so that one wake-up publishes a batch instead of a single value.
            if (queue.wait_nonempty(idle_wait)) std::this_thread::sleep_for(batch_gather);
            continue;
        }
        drop_fenced_values(batch);
        size_t since_service = 0;
        while (!batch.empty()) {
            // A run of plain QoS 0 values leaves in one write per up to 64 KiB; a message the
            // run cannot take (QoS 1, an answer, one the library must judge) and whatever a
            // failed write left go the library's way, which mends the link first.
            size_t sent = pub.publish_run(batch);
            if (sent == 0) {
                if (!send(pub, status, batch.front())) {
                    spdlog::error("Publisher::work: stop requested while reconnecting; {} queued values dropped",
                                  batch.size() + queue.size());
                    stopped = true;
                    break;
                }
                batch.pop_front();
                sent = 1;
            }
            since_service += sent;
            if (since_service >= service_every) {
                since_service = 0;
                progress().publisher_moved();
                pub.service();
                status.tick(pub);
            }
        }
    }
    // The status topics' goodbye and the disconnection share one bound: a broker that stopped
    // acknowledging holds the stop no longer than that.
    pub.close_by(std::chrono::steady_clock::now() + close_bound);
    status.retire(pub);
}

}  // namespace tarn
