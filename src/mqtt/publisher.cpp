#include "mqtt/publisher.h"

#include <chrono>
#include <exception>
#include <thread>

#include <spdlog/spdlog.h>

#include "mqtt/mqtt_pub.h"

namespace tarn {

namespace {
constexpr auto batch_gather = std::chrono::milliseconds(2);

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
}  // namespace

int Publisher::process(const MqttConfig& config, SyncQueue<msg>& queue,
                       std::shared_ptr<ChangedConfig> run_control, unsigned int idle_seconds) {
    SignOff sign_off(*run_control);
    try {
        work(idle_seconds, queue, run_control, config);
    } catch (const std::exception& e) {
        spdlog::error("Publisher::process exception: {}. Driver stop working", e.what());
    }
    return 0;
}

void Publisher::work(unsigned int idle_seconds, SyncQueue<msg>& queue,
                     std::shared_ptr<ChangedConfig> run_control, const MqttConfig& config) {
    MqttPub pub(config);
    if (!pub.is_connected()) {
        spdlog::critical("Can't connect mqtt brocker. Publishing messages impossible!");
        return;
    }
    spdlog::info("Publisher::work: started");

    msg m;
    for (;;) {
        if (queue.empty()) {
            if (run_control->is_changed()) break;
            // Wake as soon as a value arrives, then give the producers a moment to add
            // more, so that one wake-up publishes a batch instead of a single value.
            // Waking per value costs a thread hand-off per value: twice the CPU for the
            // same traffic, against at most batch_gather of added latency.
            if (queue.wait_nonempty(std::chrono::seconds(idle_seconds))) std::this_thread::sleep_for(batch_gather);
            continue;
        }
        if (!queue.pop(m)) {
            spdlog::error("Publisher::work: read message from queue error");
            continue;
        }
        int rc = pub.publish(m.topic, m.value);
        if (rc == 0) {
            spdlog::debug("Publisher::work: send msg {} {}", m.topic, m.value);
            continue;
        }
        spdlog::error("Publisher::work: send msg {} {} with error: {}", m.topic, m.value, rc);
        pub.reconnect();
        rc = pub.publish(m.topic, m.value);
        if (rc == 0) {
            spdlog::debug("Publisher::work: send msg {} {} after reconnect", m.topic, m.value);
        } else {
            spdlog::error("Publisher::work: send msg {} {} with error: {} after reconnect. Message skipped",
                          m.topic, m.value, rc);
        }
    }
}

}  // namespace tarn
