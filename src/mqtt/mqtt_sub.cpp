#include "mqtt/mqtt_sub.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <spdlog/spdlog.h>

#include "core/shown.h"
#include "core/stats.h"
#include "core/waits.h"

namespace tarn {

namespace {

// The most loop calls one turn makes to empty the socket, so a flood cannot hold the
// turn (and the stop request) forever.
constexpr int drain_limit = 10000;
constexpr auto reconnect_later = std::chrono::seconds(10);

// True when the socket has bytes waiting right now.
bool socket_readable(int fd) {
    if (fd < 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN);
}

// Sleeps the whole period even when a caught signal interrupts it.
void sleep_100ms() {
    timespec left{0, 100 * 1000 * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// How long a session discard waits for the broker's answer, and a retiring subscriber for
// its unsubscription to go out.
constexpr auto discard_wait = broker_answer_bound;
constexpr auto retire_wait = std::chrono::seconds(1);

// Connects with a clean session under `id` and leaves: the broker drops the persistent
// session an earlier run of this client id left, with the commands queued in it since.
// The first broker of the list that answers is the one.
void discard_session(const std::string& id, const std::vector<Endpoint>& brokers, const std::string& login,
                     const std::string& password, const TlsConfig& tls, MqttVersion version) {
    MosqLib lib;
    lib.acquire();
    for (const auto& broker : brokers) {
        MosqHandle m(mosquitto_new(id.c_str(), true, nullptr));
        if (!m) return;
        // A clean start of the same version ends the kept session (MQTT 5: its expiry is 0).
        if (version == MqttVersion::v5) mosquitto_int_option(m.get(), MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        int answer = -1;
        mosquitto_user_data_set(m.get(), &answer);
        mosquitto_connect_callback_set(m.get(), [](mosquitto*, void* self, int rc) { *static_cast<int*>(self) = rc; });
        if (!login.empty()) mosquitto_username_pw_set(m.get(), login.c_str(), password.c_str());
        bool options_set = false;
        std::string error;
        if (tls.enabled && !apply_tls(m.get(), tls, options_set, error)) return;
        if (mosquitto_connect(m.get(), broker.url.c_str(), static_cast<int>(broker.port), 10) != MOSQ_ERR_SUCCESS) {
            continue;
        }
        const auto until = std::chrono::steady_clock::now() + discard_wait;
        while (answer < 0 && std::chrono::steady_clock::now() < until) {
            if (mosquitto_loop(m.get(), 100, 1) != MOSQ_ERR_SUCCESS) break;
        }
        mosquitto_disconnect(m.get());
        mosquitto_loop(m.get(), 100, 1);
        if (answer == 0) {
            spdlog::info("MqttSub: the earlier session of {} is discarded", shown(id));
            return;
        }
    }
    spdlog::warn("MqttSub: the earlier session of {} could not be discarded; commands it kept may come", shown(id));
}

}  // namespace

MqttClientSetup MqttSub::setup_of(const std::string& host, int port, const std::string& client_id,
                                  const std::string& login, const std::string& password, const TlsConfig& tls,
                                  int qos, const std::vector<Endpoint>& failover, MqttVersion version) {
    MqttClientSetup s;
    s.version = version;
    s.who = "MqttSub";
    s.label = shown_text(client_id);
    s.name = client_id;
    s.tls_tag = " (" + shown_text(client_id) + ")";
    s.client_id = client_id;
    s.clean_session = qos == 0;
    s.login = login;
    s.password = password;
    s.tls = tls;
    s.brokers = broker_list(host, static_cast<uint32_t>(port), failover);
    return s;
}

MqttSub::MqttSub(std::vector<std::string>& topics_, const std::string& host, int port,
                 std::shared_ptr<ChangedConfig> /*run_control*/, const std::string& client_id,
                 SyncQueue<msg>& queue_, const std::string& login, const std::string& password,
                 const TlsConfig& tls, int qos_, const std::vector<Endpoint>& failover, MqttVersion version)
    : queue(queue_), topics(topics_), id(client_id), qos(qos_), tls_enabled(tls.enabled),
      client(setup_of(host, port, client_id, login, password, tls, qos_, failover, version),
             MqttClientHooks{[this](int rc) { on_connect(rc); },
                             [](int rc) { spdlog::info("MqttSub : disconnected mosquitto broker, rc: {}", rc); },
                             nullptr, nullptr, [this](const MqttIncoming& message) { on_message(message); }}) {
    client.aim(host, port);
    spdlog::debug("MqttSub : ctor");
    // The library formats a line for every packet once a log hook is set; only TLS needs
    // what it says.
    client.listen_to_library(tls.enabled);
    if (topics.empty()) {
        spdlog::error("MqttSub : ctor : device list is empty");
        return;
    }
    if (!login.empty()) {
        spdlog::debug("MqttSub : ctor : set username and psw");
        int rc = client.set_login();
        if (rc != MOSQ_ERR_SUCCESS) spdlog::error("MqttSub : ctor : username_pw_set err: {}", rc);
    }
    // Started here and completed by the loop, so no wait for the broker blocks the thread.
    int rc = tls_in_place() ? client.start(true) : MOSQ_ERR_TLS;
    if (rc != MOSQ_ERR_SUCCESS) spdlog::error("MqttSub : ctor : connect err: {}", rc);
    subscr_topics();
}

MqttSub::~MqttSub() { client.disconnect(); }

bool MqttSub::tls_in_place() {
    if (!tls_enabled || tls_applied) return true;
    tls_applied = client.apply_tls();
    return tls_applied;
}

int MqttSub::reconnect_link() {
    if (!tls_in_place()) return MOSQ_ERR_TLS;
    // The link to the broker in use failed or was lost: with several brokers the next one,
    // wrapping around.
    client.next_broker();
    const int rc = client.start(false);
    if (rc != MOSQ_ERR_SUCCESS) client.report_tls_failure();
    return rc;
}

bool MqttSub::queue_has_room() { return queue.size() < queue.capacity(); }

int MqttSub::drain() {
    // While the port has not written what it was handed, the next commands stay in the
    // socket, where TCP holds them back at the broker, instead of being read into a full
    // queue that would drop them; the link is kept alive meanwhile.
    if (!queue_has_room()) {
        // Nor is a broker's answer read meanwhile: its bound starts afresh once reading does.
        if (client.waiting_for_answer()) client.restart_answer_wait();
        const int rc = client.loop_misc();
        if (rc != MOSQ_ERR_SUCCESS) client.end_answer_wait();
        return rc;
    }
    // The library alone would wait for a silent broker until its keepalive ends the link.
    if (client.answer_overdue()) {
        client.disconnect();  // the next attempt starts on a closed link
        return MOSQ_ERR_CONN_PENDING;
    }
    int rc = client.loop(-1);
    for (int i = 0; rc == MOSQ_ERR_SUCCESS && i < drain_limit && queue_has_room() && socket_readable(client.socket());
         ++i) {
        rc = client.loop(0);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        client.end_answer_wait();  // the link failed before or after the answer: not a silent broker
        client.report_tls_failure();
    }
    return rc;
}

void MqttSub::subscr_topics() {
    spdlog::debug("MqttSub: subscr_topics");
    if (topics.empty()) {
        spdlog::error("MqttSub: subscribe topics err: no topics for subscribe");
        return;
    }
    int rc = client.subscribe(topics, qos);
    if (rc != MOSQ_ERR_SUCCESS) {
        spdlog::error("MqttSub: subscribe topics err: {}", rc);
    } else {
        spdlog::debug("MqttSub: subscribe {} topics OK", topics.size());
    }
}

void MqttSub::on_connect(int rc) {
    // A refusal is logged by the client.
    if (rc != 0) return;
    spdlog::info("MqttSub: connected OK");
    client.announce_broker();
    if (was_connected) ++stats().mqtt_reconnects;
    was_connected = true;
}

void MqttSub::on_message(const MqttIncoming& message) {
    std::string topic = message.topic ? message.topic : "";
    std::string value;
    if (message.payload && message.length > 0) {
        // The whole payload: a STRING channel writes NUL bytes too; the numbers refuse them.
        value.assign(message.payload, message.length);
    }
    spdlog::debug("MqttSub : on_message topic: {}, payload: {}", shown(topic), shown(value));
    ++stats().commands_received;
    msg command{topic, std::move(value)};
    command.at = std::chrono::steady_clock::now();
    command.reply_to = message.response_topic;
    command.correlation = message.correlation;
    if (!queue.push(std::move(command))) {
        ++stats().commands_dropped;
        spdlog::error("MqttSub: the command queue is full; command on {} dropped", shown(topic));
    }
}

void MqttSub::process(std::vector<std::string>& topics, const std::string& host, int port,
                      std::shared_ptr<ChangedConfig> run_control, const std::string& client_id,
                      SyncQueue<msg>& queue, const std::string& login, const std::string& password,
                      const TlsConfig& tls, int qos, const std::vector<Endpoint>& failover,
                      const std::function<bool()>& retire, MqttVersion version) {
    bool counted_out = false;
    try {
        // Own copy: the caller's id is not needed to stay valid for the log lines.
        const std::string id = client_id;
        spdlog::debug("MqttSub : process");
        if (retire && qos == 1) {
            // A member of an active/standby pair starts to serve: what an earlier run of this
            // client id left queued was written by the partner meanwhile.
            discard_session(id, broker_list(host, static_cast<uint32_t>(port), failover), login, password, tls,
                            version);
        }
        MqttSub sub(topics, host, port, run_control, id, queue, login, password, tls, qos, failover, version);
        bool retired = false;
        {
            spdlog::info("MqttSub: started ({})", shown(id));
            RetryPace pace(reconnect_later);
            auto next_attempt = std::chrono::steady_clock::now();
            do {
                if (sub.drain() == MOSQ_ERR_SUCCESS) {
                    pace.reset();
                } else if (sub.has_filters() && std::chrono::steady_clock::now() >= next_attempt) {
                    next_attempt = pace.next_at(std::chrono::steady_clock::now());
                    if (sub.reconnect_link() == MOSQ_ERR_SUCCESS) sub.subscr_topics();
                }
                sleep_100ms();
                retired = retire && retire();
            } while (!run_control->is_changed() && !retired);
            // A persistent session would keep collecting commands for a member that no longer
            // serves, and hand them over when it serves again.
            if (retired && qos == 1) sub.unsubscribe_all();
        }
        run_control->remove_worker();
        counted_out = true;
        spdlog::info("MqttSub: stopped, {} ({})", retired ? "standby" : "config changed", shown(id));
    } catch (const std::exception& e) {
        spdlog::error("MqttSub::process exception: {}", e.what());
        if (!counted_out) run_control->remove_worker();
    }
}

void MqttSub::unsubscribe_all() {
    if (topics.empty()) return;
    int mid = 0;
    if (client.unsubscribe(topics, &mid) != MOSQ_ERR_SUCCESS) return;
    const auto until = std::chrono::steady_clock::now() + retire_wait;
    while (client.want_write() && std::chrono::steady_clock::now() < until) {
        if (client.loop(100) != MOSQ_ERR_SUCCESS) break;
    }
    // The broker's acknowledgement, so the disconnection does not overtake the request.
    client.loop(100);
}

}  // namespace tarn
