// The one MQTT client core of the service, on the function interface of libmosquitto: the
// publisher (MqttPub), the command subscribers (MqttSub) and the redundancy link all talk
// to the broker through it.
//
// It does, once for all of them: the library's use count and the client handle, the login,
// the last will, TLS set-up and the diagnosis of a failing handshake (mqtt_tls.h), the
// choice of broker over url/port and the failover list (the first attempt goes to the
// first broker, every later one to the broker after the last one, wrapping around), the
// bound on the broker's answer (answer_wait.h) and the line that names a silent broker,
// the lines for a refused connection ("identifier rejected" for a client id the broker
// will not take) and for the broker in use, the watch for a client id used twice
// (takeover_watch.h), subscriptions, and messages in and out as bytes with a length (a
// NUL byte is one byte like any other).
//
// What it leaves to its owner: when to try again, what a message means, and which lines
// say that the service is connected. Every line starts with the owner's name ("MqttPub",
// "MqttSub"), so each keeps the lines it always wrote.
//
// Thread contract: one thread creates, uses and destroys an MqttClient; there is no
// network thread. The owner drives the link with loop() (or connect_and_wait()), and every
// hook runs inside those calls on that thread.
//
// Ownership: the library use count is taken before the handle is made and given back
// after the handle is destroyed (member order), whatever state construction reached. The
// login and password are handed to the library only and never logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "mqtt/answer_wait.h"
#include "mqtt/mosq_lib.h"
#include "mqtt/mqtt_tls.h"
#include "mqtt/takeover_watch.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace tarn {

// How long one turn of the library's loop may wait for the socket, in ms: every bounded
// wait of the MQTT clients is made of such turns.
constexpr int mqtt_loop_turn_ms = 50;

// How long an MQTT 5 broker keeps the persistent session of a command subscriber (and the
// commands sent to it) after the link is gone: an hour.
constexpr uint32_t persistent_session_expiry_s = 3600;

struct MosqDeleter {
    void operator()(mosquitto* m) const;
};
using MosqHandle = std::unique_ptr<mosquitto, MosqDeleter>;

// The message the broker publishes when the link breaks without a disconnection.
struct MqttWill {
    std::string topic;
    std::string payload;
    int qos = 1;
    bool retain = true;
};

// The brokers a client goes through: `first` (url/port), then the failover list.
std::vector<Endpoint> broker_list(const std::string& url, uint32_t port, const std::vector<Endpoint>& failover);

struct MqttClientSetup {
    std::string who;     // starts every line: "MqttPub", "MqttSub"
    std::string label;   // in "<who> (<label>): ..." lines, already fit for a log line
    std::string name;    // the client's name in the stats (its broker in use)
    std::string tls_tag; // after "TLS" in the TLS lines: "" or " (<id>)"
    std::string client_id;  // empty: the library makes one up
    bool clean_session = true;
    // With MQTT 5 a session that is not clean is kept by the broker this long after the link
    // is gone (the Session Expiry Interval of the connection).
    MqttVersion version = MqttVersion::v311;
    uint32_t session_expiry_s = persistent_session_expiry_s;
    std::string login;
    std::string password;
    TlsConfig tls;
    std::vector<Endpoint> brokers;  // broker_list()
    // The longest broker url taken; a longer one leaves the host empty (0: no limit).
    size_t host_limit = 0;
    int keepalive_s = 60;
    std::optional<MqttWill> will;
    // A refusal other than of the client id gets a line with the library's words for it.
    bool explain_refusal = false;
};

// A message the broker delivered; the views live as long as the hook call.
struct MqttIncoming {
    const char* topic;  // null when the library has none
    const char* payload;  // null when empty
    size_t length;
    bool retain;
    // MQTT 5: where the sender wants its answer (Response Topic) and what it carries back
    // (Correlation Data, any bytes); empty otherwise.
    std::string response_topic = {};
    std::string correlation = {};
};

// What the owner hears of the link, called inside loop() after the core's own handling.
struct MqttClientHooks {
    std::function<void(int rc)> connected;     // the broker's answer (0: accepted)
    std::function<void(int rc)> disconnected;  // 0: our own disconnection
    std::function<void(int mid)> published;    // written (QoS 0) or acknowledged (QoS 1)
    std::function<void(int mid)> subscribed;
    std::function<void(const MqttIncoming&)> message;
};

class MqttClient {
public:
    MqttClient(MqttClientSetup setup, MqttClientHooks hooks);
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // False when the library (lib_failed()) or the client could not be set up; nothing
    // works then. The owner says so in its own words.
    bool usable() const { return static_cast<bool>(mosq); }
    bool lib_failed() const { return !lib.held(); }
    // Hands the login (when one is set up) and the will to the library: its result code.
    int set_login();
    int set_will();
    // Replaces the will for the next connection and hands it to the library (set_will): an
    // owner whose will changes with every connection sets it before each.
    int set_will(MqttWill will);
    // No will for the next connection.
    int clear_will();
    // The broker of the last attempt (empty and 0 until the owner aims at the first).
    const std::string& host() const { return host_in_use; }
    int port() const { return port_in_use; }
    // Points the client at `url`:`port` for the next attempt that connects afresh.
    void aim(const std::string& url, int port);
    // More than one broker: every attempt goes to a broker named anew.
    bool rotating() const { return setup.brokers.size() > 1; }
    // With several brokers, aims at the one after the broker of the last attempt.
    void next_broker();

    // Hands the TLS settings to the client (nothing when TLS is off); false with the line
    // "<who>: TLS<tag>: <why>" when a file cannot be used, so no plain link is tried instead.
    bool apply_tls();
    // A new attempt begins: the link counts as down and no answer has come.
    void forget_link();
    // The link is up or down: kept here and told to the counters (Stats::set_link_up).
    void set_up(bool on);
    // Starts an attempt (forget_link() included; the link is made while loop() runs):
    // with `fresh` or several brokers a new connection to host():port(), otherwise the last
    // one again. The library's code; on success the wait for the broker's answer starts.
    int start(bool fresh);
    // The sync form: start(fresh), then loop until the broker answers, the answer's bound
    // passes, or (after `grace`) `stop` says so. 0 when the broker accepted (with the line
    // for the broker in use), else the library's code, or MOSQ_ERR_CONN_REFUSED for a
    // refusal and MOSQ_ERR_CONN_PENDING when no answer came; then the TLS cause is logged
    // and the half-made link closed.
    int connect_and_wait(bool fresh, const std::function<bool()>& stop, std::chrono::milliseconds grace);
    // True (with the line "<who> (<label>): broker h:p ...") once the attempt under way has
    // waited longer than its bound; the wait is over then.
    bool answer_overdue();
    bool waiting_for_answer() const { return answer.is_waiting(); }
    // The answer's bound starts afresh (the owner did not read the socket meanwhile).
    void restart_answer_wait() { answer.started(); }
    void end_answer_wait() { answer.ended(); }
    // Logs what the library said about a failing TLS handshake (when TLS is on), once.
    void report_tls_failure();
    // "<who> (<label>): connected to broker h:p" with several brokers, and the stats.
    void announce_broker();
    // Keeps the library's log hook on (true) for the TLS diagnosis; it costs a formatted
    // line per packet, so only TLS clients keep it.
    void listen_to_library(bool on);

    // True while a session with the broker is open.
    bool link_up() const { return up; }
    int loop(int timeout_ms);
    int loop_misc();
    bool want_write() const;
    int socket() const;
    int disconnect();
    // Writes up to `length` bytes of whole MQTT packets straight onto the connection the
    // library manages (its socket, or its TLS session), beside the library: the count the
    // connection took (0 when it takes nothing now), or -1 when it failed, upon which the
    // link counts as down. REQUIRES: link_up(), !want_write() (the library has nothing of its
    // own half-written), and a write that took 0 is repeated with the same bytes before the
    // library writes again.
    long write_direct(const char* bytes, size_t length);
    // True when the broker has closed the connection (its end of the stream arrived) or the
    // socket failed, as far as the socket can tell without waiting: a write then would be
    // taken by the kernel and lost.
    bool peer_closed() const;
    // Waits at most `timeout_ms` until the connection takes more bytes; false when it failed.
    bool wait_writable(int timeout_ms) const;
    // Ends the connection under the library after a direct write failed or stalled half-way
    // through a packet: no byte may follow that half packet, so the library's next read or
    // write fails and the owner reconnects. The link counts as down.
    void drop_link();

    int subscribe(const std::string& filter, int qos, int* mid = nullptr);
    int subscribe(const std::vector<std::string>& filters, int qos);
    int unsubscribe(const std::string& filter);
    int unsubscribe(const std::vector<std::string>& filters, int* mid);
    // Subscriptions, unsubscriptions and publishing: the library's result code. A publish
    // sends every byte of `length` from `bytes`; a lost link marks the link down.
    int publish(const std::string& topic, const char* bytes, size_t length, int qos, bool retain, int* mid);
    // The same with a Correlation Data property when the link speaks MQTT 5 and
    // `correlation` is not empty (an answer to a command that asked for one).
    int publish(const std::string& topic, const char* bytes, size_t length, int qos, bool retain, int* mid,
                const std::string& correlation);
    bool speaks_v5() const { return setup.version == MqttVersion::v5; }

private:
    static void on_connect(mosquitto* m, void* self, int rc);
    static void on_disconnect(mosquitto* m, void* self, int rc);
    static void on_publish(mosquitto* m, void* self, int mid);
    static void on_subscribe(mosquitto* m, void* self, int mid, int count, const int* granted);
    static void on_message(mosquitto* m, void* self, const mosquitto_message* message);
    static void on_message_v5(mosquitto* m, void* self, const mosquitto_message* message,
                              const mqtt5__property* properties);
    // MQTT 5 on the handle, with the session expiry of a session that is not clean.
    void speak_v5();
    static void on_log(mosquitto* m, void* self, int level, const char* text);

    MqttClientSetup setup;
    MqttClientHooks hooks;
    MosqLib lib;  // before the handle: taken before it is made, given back after it is gone
    MosqHandle mosq;
    std::string host_in_use;
    int port_in_use = 0;
    size_t current = 0;  // the broker of the last attempt
    bool tls_options_set = false;
    TlsDiagnosis tls_diagnosis;
    bool listening = false;
    AnswerWait answer;
    int connack = -1;  // the broker's answer to the last attempt; -1 while none came
    bool up = false;
    bool told_v5_unanswered = false;  // the hint about a broker without MQTT 5 was logged
    TakeoverWatch takeovers;
};

}  // namespace tarn
