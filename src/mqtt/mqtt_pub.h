// The one MQTT client through which every value is published (QoS 0, not retained), built
// on the function interface of libmosquitto.
//
// Construction does the whole connection set-up and, unless the library, the client or
// the credentials cannot be set up, blocks until the broker has accepted a connection or
// a stop is requested (`stop` in the options; looked at at least once a second). With a
// failover list the attempts go to the brokers in turn: every attempt after the first,
// whether the last one failed or its link was lost, goes to the broker after the last one,
// wrapping around; a client stays with a broker as long as its link lives. An attempt
// waits for the broker within the bounds of answer_wait.h (the answer at most 3 s after the
// TCP connection); a broker that stays silent is named in an error line. Attempts
// come once a second during the first minute, then every 15 s. A failed publish, or a
// link that service() finds gone, is the caller's sign of a lost connection, upon which it
// calls reconnect() (once a second during the first minute of the outage, then every 10 s;
// also ended by a stop request).
//
// The link itself (broker choice, TLS, the answer's bound, the lines about the broker) is
// the core's, mqtt_client.h; this class adds the publisher's waits and bookkeeping.
//
// Thread contract: one thread creates, uses and destroys an MqttPub, and that thread does
// all the link's work too: publish() writes to the socket at once, and service() (called
// by the owner whenever it has nothing to publish, at least every second) reads what the
// broker sent and keeps the link alive. There is no network thread, so nothing races a
// reconnection and no value waits for a thread hand-over.
//
// Ownership: the client handle and the library use count belong to the object and are
// released by its destructor, whatever state construction reached; the destructor first
// lets the broker read everything sent (including the disconnection), so the last values
// before a configuration change reach it. The login and password are handed to the
// library only and never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "config/settings.h"
#include "core/sync_queue.h"
#include "mqtt/mqtt_client.h"
#include "mqtt/publish_packets.h"

namespace tarn {

struct MqttPubOptions {
    std::string client_id;         // empty: the library makes one up
    std::optional<MqttWill> will;
    std::function<bool()> stop;    // true: stop waiting for the broker
    // false: construction makes one connection attempt and returns; the owner goes on with
    // reconnect_once() (store-and-forward keeps taking values meanwhile).
    bool wait_for_broker = true;
    std::string name = "publisher";  // how the stats name this client
    int keepalive_s = 60;  // how soon the broker notices a silent link (and fires the will)
    // Every message of a subscribe() filter (topic, payload), handed over from inside
    // service() on the owner's thread.
    std::function<void(const std::string& topic, const std::string& payload)> on_message;
};

class MqttPub {
public:
    explicit MqttPub(const MqttConfig& config, MqttPubOptions options = {});
    ~MqttPub();
    MqttPub(const MqttPub&) = delete;
    MqttPub& operator=(const MqttPub&) = delete;

    // Aims the client at the broker url (host()) and the low 16 bits of the port (port()):
    // 0 on success, -1 (logged, both untouched) when the url is longer than 127 bytes.
    int fill_mq_pars(const MqttConfig& config);
    // The broker of the last attempt.
    const std::string& host() const { return client.host(); }
    uint16_t port() const { return static_cast<uint16_t>(client.port()); }
    // False when the library or the client could not be set up: nothing can be published.
    bool usable() const { return client.usable(); }
    // True once the broker has accepted a connection, and from then on, also while the link
    // is down (a failed publish or service() tells that): construction either reached the
    // broker or gave up.
    bool connected_once() const { return connected; }
    // The same; the name the rest of the house knows it by.
    bool is_connected() const { return connected_once(); }
    // Writes one message, every byte of its payload. Returns the library's result
    // code (0 = success). QoS 1 messages are kept until the broker acknowledges them; while
    // too many wait, publish waits (bounded) for acknowledgements first.
    int publish(const std::string& topic, const std::string& payload, bool retain = false, int qos = 0,
                int* mid = nullptr);
    // The same for a queued message, with its Correlation Data on an MQTT 5 link.
    int publish(const msg& m, int* mid = nullptr);
    // Writes the QoS 0 packets of `packets` straight onto the connection, up to direct_chunk
    // bytes a system call, when the library holds nothing of its own (else nothing is
    // written, with `rc` MOSQ_ERR_CONN_PENDING, and the owner sends the next message the
    // library's way, behind the library's packets). A connection that takes nothing waits, as a publish() does, at most
    // the keep-alive period (close_by()'s bound once a stop is requested) and then counts as
    // lost. Returns how many messages were written whole, oldest first; when that is not all,
    // `rc` says why (MOSQ_ERR_CONN_LOST: the link is down, and the partly written message
    // goes out whole again after the reconnection).
    size_t publish_direct(const PublishPackets& packets, int& rc);
    // Publishes the run of plain QoS 0 values at the front of `batch` (not answers, no
    // correlation; retained ones only on MQTT 3.1.1, where a broker cannot refuse them)
    // that fits one direct write: the messages written whole are counted as published and
    // removed. Returns how many; 0 when the front message is not for a run or nothing of
    // the run could be written, and the owner sends it the library's way (which also
    // notices a link the write found broken).
    size_t publish_run(Batch<msg>& batch);
    bool speaks_v5() const { return client.speaks_v5(); }
    // True when the library refused a publish for the message itself (its topic or payload),
    // not because of the link: a reconnection would not help.
    static bool refused_message(int rc);
    // True when a failed QoS 1 publish (`rc`, the id it was given) is still held by the
    // library: it goes out after the next reconnection, its acknowledgement counted as usual.
    static bool holds(int rc, int qos, int mid);
    // Subscribes to `filter` for a moment and returns the topics of the retained messages
    // the broker holds under it (waiting at most `bound`), then unsubscribes.
    std::vector<std::string> retained_topics(const std::string& filter, std::chrono::milliseconds bound);
    // Subscribes to `filter` for on_message (QoS 0); the session is clean, so after every
    // reconnection the owner subscribes again. The library's result code.
    int subscribe(const std::string& filter);
    // Blocks until a reconnection succeeds (true) or a stop is requested (false).
    bool reconnect();
    // One reconnection attempt: true when the broker accepted it (logged like reconnect()).
    bool reconnect_once();
    // True while a session with the broker is open.
    bool link_is_up() const { return client.link_up(); }
    // From now on the message ids of acknowledged QoS 1 messages are kept for
    // take_acknowledged(), which moves them to `out`.
    void keep_acknowledgements() { keeping_acks = true; }
    void take_acknowledged(std::vector<int>& out);
    // Does the link's share of work without waiting: reads what the broker sent, writes
    // what is pending, keeps the link alive. False when the link is down.
    bool service();
    // Waits, at most `bound` (and never past the close_by() instant), until everything
    // handed over is written and every QoS 1 message is acknowledged.
    void flush(std::chrono::milliseconds bound);
    // The owner is ending: every wait from now on, the destructor's included, ends by
    // `deadline` (without it the destructor takes at most 5 s on its own).
    void close_by(std::chrono::steady_clock::time_point deadline) { closing = deadline; }

private:
    int publish(const std::string& topic, const std::string& payload, bool retain, int qos, int* mid,
                const std::string& correlation);
    MqttClientSetup setup_of(const MqttConfig& config) const;
    MqttClientHooks hooks();
    void on_publish(int mid);
    void on_message(const MqttIncoming& message);
    // One connection attempt, the broker's answer included; the library's code, or
    // MOSQ_ERR_CONN_REFUSED when the broker refused the session.
    int attempt(bool first);
    bool stop_requested() const { return options.stop && options.stop(); }
    // Lets the socket take what the library holds (bounded, ended by a stop request).
    void wait_for_writes();
    // Reads acknowledgements until half the QoS 1 window is free (bounded, ended by a stop).
    void wait_for_acknowledgements();
    // Now plus `bound`, or the close_by() instant when that comes first.
    std::chrono::steady_clock::time_point wait_until(std::chrono::milliseconds bound) const;

    MqttPubOptions options;
    MqttClient client;  // owns the library use count and the handle
    PublishPackets packets;  // publish_run()'s buffer, kept for the next run
    bool connected = false;
    unsigned long attempts = 0;
    std::unordered_set<int> unacknowledged;  // message ids of QoS 1 publishes not yet acknowledged
    bool keeping_acks = false;
    std::vector<int> acknowledged;  // with keeping_acks: acknowledged since the last take
    std::optional<std::chrono::steady_clock::time_point> closing;
    // retained_topics(): the subscription's acknowledgement and what came under it.
    int awaited_subscription = -1;
    bool subscription_acknowledged = false;
    std::vector<std::string> retained;
};

}  // namespace tarn
