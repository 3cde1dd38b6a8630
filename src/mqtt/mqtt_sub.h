// The command subscriber of one port: an MQTT client that subscribes to the command
// filters of the port's devices and turns every message the broker delivers into a msg
// (topic, payload text cut at its first NUL) pushed into the port's command queue.
//
// Thread contract: MqttSub::process is the entry of one detached thread per port worker;
// the port worker starts it with start_worker, and process counts it out with
// remove_worker exactly once, also when an exception ends it. All client work, callbacks
// included, runs on that thread (the network loop is driven by hand, no library thread);
// the command queue is the only thing shared with another thread and must outlive the
// subscriber's thread. The filter list, host and settings are copied at construction.
//
// Each turn waits for the socket (at most a second), hands every message the library has
// ready to the command queue, then sleeps 100 ms; so a burst of commands is taken as fast
// as it comes. While the queue is full the subscriber reads nothing more, so a burst larger
// than the queue waits in the socket and at the broker instead of being dropped. A lost
// connection is retried once a second during the first minute of the outage and every 10 s
// after, and the filters are subscribed again after every successful reconnection, since
// the session is clean. An attempt whose broker does not answer within the bounds of
// answer_wait.h is given up with an error line naming that broker; the next attempt goes
// to the next broker of the failover list. The client connects with the broker login when
// one is configured (never logged) and over TLS when "tls" is set. The stop request is
// looked at once per turn, so the thread ends about a second after it is raised. Every
// command carries the time it arrived (msg::at), so the port can tell how long it waited.
// The link itself (broker choice, TLS, the answer's bound, the lines about the broker) is
// the core's, mqtt_client.h.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/settings.h"
#include "core/changed_config.h"
#include "core/sync_queue.h"
#include "mqtt/mqtt_client.h"

namespace tarn {

class MqttSub {
public:
    // `qos` 1: a persistent session (clean session off; with MQTT 5 a session that expires an
    // hour after the link is gone) whose subscriptions take QoS 1, so commands sent while
    // the link is down wait at the broker; 0: a clean session, QoS 0. With MQTT 5 a command's
    // Response Topic and Correlation Data go with it into the queue.
    MqttSub(std::vector<std::string>& topics, const std::string& host, int port,
            std::shared_ptr<ChangedConfig> run_control, const std::string& client_id,
            SyncQueue<msg>& queue, const std::string& login = "", const std::string& password = "",
            const TlsConfig& tls = TlsConfig{}, int qos = 0, const std::vector<Endpoint>& failover = {},
            MqttVersion version = MqttVersion::v311);
    ~MqttSub();
    MqttSub(const MqttSub&) = delete;
    MqttSub& operator=(const MqttSub&) = delete;

    // Subscribes all filters in one request (QoS 0, or 1 on a persistent session) and logs
    // the outcome.
    void subscr_topics();
    // Takes back every subscription (waiting a moment for the request to go out).
    void unsubscribe_all();
    // One reconnection attempt (TLS settings applied first); the library's result code. With
    // a failover list it goes to the broker after the last one, wrapping around.
    int reconnect_link();
    // Hands every message the library has ready to the queue (bounded); the library's
    // result code of the last loop call.
    int drain();

    // False when there is nothing to subscribe to: the subscriber then only idles.
    bool has_filters() const { return !topics.empty(); }

    // Thread entry: runs the client until the stop request, then counts itself out.
    // With `retire` (a member of an active/standby pair) it also ends as soon as retire()
    // says so, taking its subscriptions back first on a persistent session; and a
    // persistent session left by an earlier run of the client id is discarded before the
    // first connection.
    static void process(std::vector<std::string>& topics, const std::string& host, int port,
                        std::shared_ptr<ChangedConfig> run_control, const std::string& client_id,
                        SyncQueue<msg>& queue, const std::string& login = "",
                        const std::string& password = "", const TlsConfig& tls = TlsConfig{}, int qos = 0,
                        const std::vector<Endpoint>& failover = {}, const std::function<bool()>& retire = {},
                        MqttVersion version = MqttVersion::v311);

private:
    static MqttClientSetup setup_of(const std::string& host, int port, const std::string& client_id,
                                    const std::string& login, const std::string& password, const TlsConfig& tls,
                                    int qos, const std::vector<Endpoint>& failover, MqttVersion version);
    void on_connect(int rc);
    void on_message(const MqttIncoming& message);
    bool queue_has_room();
    // Applies the TLS settings when they are not in place yet; false (logged) when a file
    // cannot be used, so no plain connection is ever tried instead.
    bool tls_in_place();

    SyncQueue<msg>& queue;
    std::vector<std::string> topics;
    std::string id;
    int qos;
    bool tls_enabled;
    MqttClient client;  // owns the library use count and the handle
    bool tls_applied = false;
    bool was_connected = false;  // a later connection is a reconnection
};

}  // namespace tarn
