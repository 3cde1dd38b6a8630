// Runs the publisher worker or a command subscriber on a thread of the test, the way the
// service starts them (counted in with add_worker before the thread starts), and waits
// for them to end after a stop request.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "core/changed_config.h"
#include "core/sync_queue.h"
#include "mqtt/mqtt_sub.h"
#include "mqtt/publisher.h"
#include "support/broker.h"
#include "support/process.h"

namespace tarn::test {

inline MqttConfig broker_config(int port, const std::string& login = "", const std::string& password = "") {
    MqttConfig config;
    config.url = "127.0.0.1";
    config.port = static_cast<uint32_t>(port);
    config.login = login;
    config.password = password;
    return config;
}

// One worker thread (publisher or subscriber) with its own run-control object and queue.
// Everything the thread borrows lives here, so it outlives the thread.
class WorkerThread {
public:
    ~WorkerThread() {
        run_control->set_changed(true);
        if (thread.joinable()) thread.join();
    }

    void start_publisher(const MqttConfig& cfg, unsigned int idle_seconds) {
        config = cfg;
        launch([this, idle_seconds] { result = Publisher::process(config, queue, run_control, idle_seconds); });
    }
    void start_subscriber(std::vector<std::string> filters, int port, const std::string& id,
                          const std::string& login = "", const std::string& password = "") {
        topics = std::move(filters);
        launch([this, port, id, login, password] {
            MqttSub::process(topics, "127.0.0.1", port, run_control, id, queue, login, password);
        });
    }

    // Raises the stop request and waits (bounded) for the thread to end.
    bool stop(std::chrono::milliseconds timeout) {
        run_control->set_changed(true);
        return ended(timeout);
    }
    bool ended(std::chrono::milliseconds timeout) {
        if (!eventually([this] { return done.load(); }, timeout, 20ms)) return false;
        thread.join();
        return true;
    }

    std::shared_ptr<ChangedConfig> run_control = std::make_shared<ChangedConfig>();
    SyncQueue<msg> queue{1000, false};
    MqttConfig config;
    std::vector<std::string> topics;
    int result = -1;

private:
    template <typename F>
    void launch(F body) {
        run_control->add_worker();
        thread = std::thread([this, body] {
            body();
            done = true;
        });
    }

    std::thread thread;
    std::atomic<bool> done{false};
};

// Brings a stopped broker back on its port when the test leaves early: a publisher that
// waits for its broker would otherwise keep the worker thread, and so the test, from
// ending. Declare it after the WorkerThread so it acts first.
class BrokerBack {
public:
    BrokerBack(Broker& broker, int port) : broker(broker), port(port) {}
    ~BrokerBack() {
        if (!broker.running()) broker.start(port);
    }
    BrokerBack(const BrokerBack&) = delete;
    BrokerBack& operator=(const BrokerBack&) = delete;

private:
    Broker& broker;
    int port;
};

}  // namespace tarn::test
