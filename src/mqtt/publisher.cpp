#include "mqtt/publisher.h"

#include <chrono>
#include <exception>

#include <spdlog/spdlog.h>

#include "mqtt/mqtt_pub.h"

namespace tarn {

namespace {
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
            queue.wait_nonempty(std::chrono::seconds(idle_seconds));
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
