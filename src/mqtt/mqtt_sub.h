// The command subscriber of one port: an MQTT client that subscribes to the command
// filters of the port's devices and turns every message the broker delivers into a msg
// (topic, payload text cut at its first NUL) pushed into the port's command queue.
//
// Thread contract: MqttSub::process is the entry of one detached thread per port worker;
// the port worker counts it in with add_worker, and process counts it out with
// remove_worker exactly once, also when an exception ends it. All client work, callbacks
// included, runs on that thread (the network loop is driven by hand, no library thread);
// the command queue is the only thing shared with another thread and must outlive the
// subscriber's thread. The filter list and host are copied at construction.
//
// The client connects with the broker login when one is configured (never logged). A lost
// connection is retried about every 100 ms and the filters are subscribed again after
// every successful reconnection, since the session is clean. The stop request is looked
// at once per iteration, so the thread ends about a second after it is raised.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <mosquittopp.h>

#include "core/changed_config.h"
#include "core/sync_queue.h"

namespace tarn {

class MqttSub : public mosqpp::mosquittopp {
public:
    MqttSub(std::vector<std::string>& topics, const std::string& host, int port,
            std::shared_ptr<ChangedConfig> run_control, const std::string& client_id,
            SyncQueue<msg>& queue, const std::string& login = "", const std::string& password = "");
    ~MqttSub() override;
    MqttSub(const MqttSub&) = delete;
    MqttSub& operator=(const MqttSub&) = delete;

    // Subscribes all filters in one request (QoS 0) and logs the outcome.
    void subscr_topics();

    void on_connect(int rc) override;
    void on_disconnect(int rc) override;
    void on_message(const struct mosquitto_message* message) override;
    void on_subscribe(int mid, int qos_count, const int* granted_qos) override;

    // Thread entry: runs the client until the stop request, then counts itself out.
    static void process(std::vector<std::string>& topics, const std::string& host, int port,
                        std::shared_ptr<ChangedConfig> run_control, const std::string& client_id,
                        SyncQueue<msg>& queue, const std::string& login = "",
                        const std::string& password = "");

    std::string host;
    int port;
    int keepalive = 60;
    SyncQueue<msg>& queue;
    std::vector<std::string> topics;
};

}  // namespace tarn
