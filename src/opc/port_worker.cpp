// The port worker: one thread per configured OPC UA server.
//
// Story of one worker: bring the session up (retrying every second), start the port's
// command subscriber, then repeat until the stop request: write queued commands, poll
// every channel into the outgoing queue, pause poll_interval seconds (writing commands
// that arrive during the pause as they come), reconnect when the session was lost.
// On the way out the worker pauses 3 s so its subscriber ends first, then closes the
// session and counts itself out.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "mqtt/mqtt_sub.h"
#include "opc/opc_client.h"

namespace tarn {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr auto first_connect_pause = seconds(1);
constexpr auto reconnect_pause = seconds(2);
constexpr auto stop_grace_pause = seconds(3);
constexpr uint32_t command_queue_size = 1000;

// What the subscriber thread uses. Shared with it, so that it stays valid until the
// subscriber has ended whichever way the worker leaves.
struct SubscriberShare {
    SyncQueue<msg> command_queue{command_queue_size, false};
    std::vector<std::string> sub_topics;
    std::string client_id;
};

// The pause between passes. Commands that arrive meanwhile are written at once instead
// of waiting up to poll_interval; the pause then goes on for the time that remains, so
// passes keep their cadence. Writes stay on this thread and only while a session is up.
void pause_between_passes(OpcClient& client, SyncQueue<msg>& commands, seconds pause) {
    const auto until = steady_clock::now() + pause;
    for (auto now = steady_clock::now(); now < until; now = steady_clock::now()) {
        auto left = std::chrono::duration_cast<milliseconds>(until - now);
        if (!client.is_connected()) {
            std::this_thread::sleep_for(until - now);
        } else if (commands.wait_nonempty(left)) {
            try {
                client.process_queue(commands);
            } catch (const std::exception& e) {
                spdlog::error("OpcClient::process exception {}", e.what());
            }
        }
    }
}

// Runs the worker until the stop request; returns when the worker may count itself out.
void run_port(const OpcPort& port, const MqttConfig& mqtt, SyncQueue<msg>& outgoing,
              std::shared_ptr<ChangedConfig>& run_control, unsigned int id) {
    spdlog::debug("OpcClient::process id: {} start", id);
    OpcClient client(port, run_control);
    spdlog::debug("OpcClient::process {}:  open connection", id);

    while (!client.connect(false)) {
        std::this_thread::sleep_for(first_connect_pause);
        if (run_control->is_changed()) {
            spdlog::debug("Opc::process id: {}: stopping opc interaction", id);
            return;
        }
        spdlog::warn("Opc::process: retry to prepare connection");
    }
    spdlog::debug("OpcClient::process {}:  open connection OK", id);

    auto share = std::make_shared<SubscriberShare>();
    client.make_sub_topics(share->sub_topics);
    spdlog::info("Opc::process id: {}: start mqtt sub thread", id);
    share->client_id = "opc_" + std::to_string(id);

    std::thread subscriber([share, run_control, host = mqtt.url, broker_port = static_cast<int>(mqtt.port),
                            login = mqtt.login, password = mqtt.password]() {
        MqttSub::process(share->sub_topics, host, broker_port, run_control, share->client_id,
                         share->command_queue, login, password);
    });
    run_control->add_worker();
    subscriber.detach();

    SyncQueue<msg>& commands = share->command_queue;
    const seconds pause(port.poll_interval);
    do {
        try {
            client.process_queue(commands);
            client.process_params(outgoing);
        } catch (const std::exception& e) {
            spdlog::error("OpcClient::process exception {}", e.what());
        }
        if (pause.count() != 0) pause_between_passes(client, commands, pause);
        if (!client.is_connected()) {
            while (!client.connect(true)) {
                std::this_thread::sleep_for(reconnect_pause);
                if (run_control->is_changed()) {
                    spdlog::debug("Opc::process id: {}: stopping opc interaction", id);
                    return;
                }
            }
        }
    } while (!run_control->is_changed());

    spdlog::debug("Opc::process id: {}: stopping opc interaction", id);
    // The subscriber checks the stop request about once a second; let it end before the
    // session goes away.
    std::this_thread::sleep_for(stop_grace_pause);
}

}  // namespace

void OpcClient::process(const OpcPort& port, const MqttConfig& mqtt, SyncQueue<msg>& outgoing,
                        std::shared_ptr<ChangedConfig> run_control, const unsigned int& id) {
    try {
        run_port(port, mqtt, outgoing, run_control, id);
    } catch (const std::exception& e) {
        spdlog::error("OpcClient::process exception {}. Thread stopped working", e.what());
    }
    run_control->remove_worker();
}

}  // namespace tarn
