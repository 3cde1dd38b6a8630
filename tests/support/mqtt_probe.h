// The other end of the service's MQTT traffic in tests: a small libmosquitto client on
// 127.0.0.1 with its own network thread that records every message it receives and can
// publish commands.
//
// Thread contract: every member is safe to call from any thread; the received messages
// are guarded by one mutex, and the waits are bounded by their timeouts. The client
// reconnects by itself after the broker went away and then subscribes its filters again
// (subscriptions at QoS 2, so a received message carries the QoS it was published with).
// Ownership: the client handle and the library use count are released by the destructor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mqtt/mosq_lib.h"
#include "mqtt/mqtt_pub.h"

struct mosquitto_message;

namespace tarn::test {

class MqttProbe {
public:
    struct Received {
        std::string topic;
        std::string payload;
        int qos;
        bool retain;
        std::chrono::steady_clock::time_point at;
    };

    MqttProbe();
    // A persistent session under `client_id` (clean session off): the broker keeps its
    // subscriptions and queues QoS 1 and 2 messages while the probe is away.
    explicit MqttProbe(const std::string& client_id);
    ~MqttProbe();
    MqttProbe(const MqttProbe&) = delete;
    MqttProbe& operator=(const MqttProbe&) = delete;

    // Connects to 127.0.0.1:port and waits (bounded) for the broker to accept the session;
    // false when it refuses (for example a wrong password) or does not answer.
    bool connect(int port, const std::string& user = "", const std::string& password = "");
    // Subscribes and waits (bounded) for the broker's acknowledgement.
    bool subscribe(const std::string& filter);
    // Publishes the payload bytes as they are (NULs included), QoS 0 unless asked.
    bool publish(const std::string& topic, const std::string& payload, bool retain = false, int qos = 0);

    std::vector<Received> messages() const;
    size_t count() const;
    bool wait_for_count(size_t n, std::chrono::milliseconds timeout) const;
    std::optional<Received> wait_for_topic(const std::string& topic, std::chrono::milliseconds timeout) const;
    // The payload of the last message received on `topic`; empty when none came.
    std::string last(const std::string& topic) const;
    void clear();

private:
    static void on_connect(mosquitto*, void* self, int rc);
    static void on_subscribe(mosquitto*, void* self, int mid, int, const int*);
    static void on_message(mosquitto*, void* self, const mosquitto_message* m);

    MosqLib lib;
    tarn::MosqHandle mosq;
    bool looping = false;
    bool persistent = false;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Received> received;
    std::vector<std::string> filters;
    std::set<int> acked;
    int connack = -1;  // -1 until the broker answered the last connection attempt
};

}  // namespace tarn::test
