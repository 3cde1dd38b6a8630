#include "mqtt/mqtt_pub.h"

#include <chrono>
#include <cstring>
#include <thread>

#include <mosquitto.h>
#include <spdlog/spdlog.h>

#include "core/shown.h"
#include "core/stats.h"
#include "core/waits.h"
#include "mqtt/answer_wait.h"

namespace tarn {

namespace {
constexpr auto connect_retry_later = std::chrono::seconds(15);
constexpr auto reconnect_retry_later = std::chrono::seconds(10);
// A stop request cuts the wait for the broker's answer (AnswerWait bounds it) short only
// after this grace, so that a broker that answers at once still takes what is queued
// before the publisher ends.
constexpr auto answer_grace = std::chrono::seconds(1);
// Upper bound for handing what is queued to the broker before the client goes away.
constexpr auto close_grace = std::chrono::seconds(5);
// Of that bound, what the disconnection at the end keeps for itself.
constexpr auto disconnect_share = std::chrono::milliseconds(500);
constexpr int loop_turn_ms = 50;
// QoS 1 messages waiting for the broker's acknowledgement before publish() waits.
constexpr size_t max_unacknowledged = 10000;
// retained_topics(): how long no further retained message must come before the list is done.
constexpr auto retained_quiet = std::chrono::milliseconds(300);
}  // namespace

void MosqDeleter::operator()(mosquitto* m) const { mosquitto_destroy(m); }

MqttPub::MqttPub(const MqttConfig& config, MqttPubOptions options_)
    : options(std::move(options_)),
      tls(config.tls),
      takeovers("MqttPub (" + (options.client_id.empty() ? std::string("library id") : shown_text(options.client_id)) + ")") {
    // Goes on even with an unusable url: the connection loop below then keeps reporting it.
    fill_mq_pars(config);
    brokers.push_back(Endpoint{config.url, config.port});
    brokers.insert(brokers.end(), config.failover.begin(), config.failover.end());

    if (lib.acquire() != MOSQ_ERR_SUCCESS) {
        spdlog::error("Error: init mosquitto lib failed");
        return;
    }
    mosq.reset(mosquitto_new(options.client_id.empty() ? nullptr : options.client_id.c_str(), true, this));
    if (!mosq) {
        spdlog::error("Error: failed to create mosquitto client");
        return;
    }
    mosquitto_connect_callback_set(mosq.get(), &MqttPub::on_connect);
    mosquitto_disconnect_callback_set(mosq.get(), &MqttPub::on_disconnect);
    mosquitto_publish_callback_set(mosq.get(), &MqttPub::on_publish);
    mosquitto_subscribe_callback_set(mosq.get(), &MqttPub::on_subscribe);
    mosquitto_message_callback_set(mosq.get(), &MqttPub::on_message);
    // QoS 1 messages go out as fast as the broker takes them; publish() bounds how many wait
    // for their acknowledgement instead of the library's small window.
    mosquitto_max_inflight_messages_set(mosq.get(), 0);
    if (!config.login.empty()) {
        spdlog::debug("MqttPub::ctor: set username and psw");
        if (mosquitto_username_pw_set(mosq.get(), config.login.c_str(), config.password.c_str()) !=
            MOSQ_ERR_SUCCESS) {
            spdlog::error("MqttPub::ctor: mosquitto_username_pw_set error");
            return;
        }
    }
    if (options.will) {
        const MqttWill& will = *options.will;
        const int rc = mosquitto_will_set(mosq.get(), will.topic.c_str(), static_cast<int>(will.payload.size()),
                                          will.payload.data(), will.qos, will.retain);
        if (rc != MOSQ_ERR_SUCCESS) spdlog::error("MqttPub::ctor: last will refused: {}", mosquitto_strerror(rc));
    }
    RetryPace pace(connect_retry_later);
    int rc;
    while ((rc = attempt(true)) != MOSQ_ERR_SUCCESS) {
        spdlog::error("Error: connecting to MQTT broker failed: {}", rc);
        if (!options.wait_for_broker) return;
        if (!sleep_unless(pace.next(std::chrono::steady_clock::now()), options.stop)) {
            spdlog::info("MqttPub: stop requested while connecting to the broker");
            return;
        }
    }
    connected = true;
    spdlog::info("Connecting to MQTT broker OK");
}

MqttPub::~MqttPub() {
    if (mosq && link_up) {
        // Closing a socket with unread input resets the connection, and the broker then
        // drops what it has not read yet. So first write everything, then disconnect and
        // read until the broker closes the link, which it does once it has read it all.
        // One bound for both, with a share kept for the disconnection.
        const auto until = closing.value_or(std::chrono::steady_clock::now() + close_grace);
        closing = until - disconnect_share;
        flush(close_grace);
        if (mosquitto_disconnect(mosq.get()) == MOSQ_ERR_SUCCESS) {
            while (link_up && std::chrono::steady_clock::now() < until) {
                if (mosquitto_loop(mosq.get(), loop_turn_ms, 1) != MOSQ_ERR_SUCCESS) break;
            }
        }
    }
    mosq.reset();
    lib.release();
}

int MqttPub::fill_mq_pars(const MqttConfig& config) {
    if (config.url.size() >= sizeof(host)) {
        spdlog::critical("MqttPub::fill_mq_pars: Connect mqtt broker: too long broker url {}", config.url);
        return -1;
    }
    std::memcpy(host, config.url.c_str(), config.url.size() + 1);
    port = static_cast<uint16_t>(config.port & 0xFFFFu);
    return 0;
}

int MqttPub::attempt(bool first) {
    // With several brokers every attempt after the first goes to the next one: the last
    // attempt failed, or the link it made was lost.
    const bool rotating = brokers.size() > 1;
    if (rotating && attempts > 0) {
        current = (current + 1) % brokers.size();
        const Endpoint& next = brokers[current];
        if (next.url.size() < sizeof(host)) {
            std::memcpy(host, next.url.c_str(), next.url.size() + 1);
        } else {
            host[0] = '\0';
        }
        port = static_cast<uint16_t>(next.port & 0xFFFFu);
    }
    ++attempts;
    link_up = false;
    connack = -1;
    // The library sends the QoS 1 messages it holds again after a reconnection; an owner
    // that keeps acknowledgements waits for theirs. Otherwise the window starts afresh.
    if (!keeping_acks) unacknowledged.clear();
    tls_diagnosis.clear();
    std::string error;
    if (!apply_tls(mosq.get(), tls, tls_options_set, error)) {
        spdlog::error("MqttPub: TLS: {}", error);
        return MOSQ_ERR_TLS;
    }
    // The connect calls only start the link; the TCP connection, the TLS handshake and the
    // broker's answer (a refused login, for one) come while the loop runs, so the wait can
    // look at the stop request.
    // The library formats a line for every packet once a log hook is set: only listen while
    // a connection is being made, which is when its TLS complaints matter.
    mosquitto_log_callback_set(mosq.get(), &MqttPub::on_log);
    auto start = [&] {
        return first || rotating ? mosquitto_connect_async(mosq.get(), host, port, options.keepalive_s)
                                 : mosquitto_reconnect_async(mosq.get());
    };
    int rc = start_connect(tls.enabled, start);
    AnswerWait wait;
    wait.started();
    bool silent = false;
    const auto begin = std::chrono::steady_clock::now();
    for (auto now = begin; rc == MOSQ_ERR_SUCCESS && connack < 0 && !silent; now = std::chrono::steady_clock::now()) {
        if (now - begin > answer_grace && stop_requested()) break;
        silent = wait.overdue(mosquitto_socket(mosq.get()));
        if (!silent) rc = mosquitto_loop(mosq.get(), loop_turn_ms, 1);
    }
    mosquitto_log_callback_set(mosq.get(), nullptr);
    if (rc == MOSQ_ERR_SUCCESS && connack != 0) rc = connack < 0 ? MOSQ_ERR_CONN_PENDING : MOSQ_ERR_CONN_REFUSED;
    if (rc != MOSQ_ERR_SUCCESS) {
        if (silent) spdlog::error("MqttPub ({}): broker {}:{} {}", options.name, shown(host), port, wait.what_failed());
        const std::string cause = tls.enabled ? tls_diagnosis.cause(tls, host) : std::string();
        if (!cause.empty()) spdlog::error("MqttPub: TLS connection to {}:{} failed: {}", shown(host), port, shown(cause));
        // Leave no half-open link behind for the next attempt.
        mosquitto_disconnect(mosq.get());
        link_up = false;
    } else {
        const std::string broker = std::string(host) + ":" + std::to_string(port);
        if (rotating) spdlog::info("MqttPub ({}): connected to broker {}", options.name, shown(broker));
        stats().set_broker(options.name, broker);
    }
    return rc;
}

int MqttPub::publish(const std::string& topic, const std::string& payload, bool retain, int qos, int* mid_out) {
    // Bytes with a length: a format that writes a NUL byte gets it published.
    const auto length = static_cast<int>(payload.size());
    if (qos > 0 && unacknowledged.size() >= max_unacknowledged) wait_for_acknowledgements();
    int mid = 0;
    const int rc = mosquitto_publish(mosq.get(), qos > 0 ? &mid : nullptr, topic.c_str(), length, payload.data(),
                                     qos, retain);
    if (qos > 0 && (rc == MOSQ_ERR_SUCCESS || holds(rc, qos, mid))) unacknowledged.insert(mid);
    if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) link_up = false;
    if (mid_out != nullptr) *mid_out = mid;
    // The library writes at once; what the socket does not take it keeps in memory, without
    // any bound. So when the broker reads slower than values come, wait for it here: the
    // outgoing queue, which has a bound, holds the values meanwhile.
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq.get())) wait_for_writes();
    return rc;
}

bool MqttPub::holds(int rc, int qos, int mid) {
    // A QoS 1 message is queued inside the library before it is written; only a message the
    // library refused outright (or could not copy) is not.
    return qos > 0 && mid != 0 && rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NOMEM && !refused_message(rc);
}

bool MqttPub::refused_message(int rc) {
    switch (rc) {
        case MOSQ_ERR_INVAL:
        case MOSQ_ERR_PAYLOAD_SIZE:
        case MOSQ_ERR_MALFORMED_UTF8:
        case MOSQ_ERR_OVERSIZE_PACKET:
        case MOSQ_ERR_QOS_NOT_SUPPORTED:
            return true;
        default:
            return false;
    }
}

std::chrono::steady_clock::time_point MqttPub::wait_until(std::chrono::milliseconds bound) const {
    const auto until = std::chrono::steady_clock::now() + bound;
    return closing ? std::min(until, *closing) : until;
}

void MqttPub::wait_for_acknowledgements() {
    const auto until = wait_until(close_grace);
    while (link_up && unacknowledged.size() >= max_unacknowledged / 2 && std::chrono::steady_clock::now() < until &&
           !stop_requested()) {
        if (mosquitto_loop(mosq.get(), loop_turn_ms, 1) != MOSQ_ERR_SUCCESS) break;
    }
}

std::vector<std::string> MqttPub::retained_topics(const std::string& filter, std::chrono::milliseconds bound) {
    retained.clear();
    subscription_acknowledged = false;
    if (!mosq || !link_up) return {};
    int mid = 0;
    if (mosquitto_subscribe(mosq.get(), &mid, filter.c_str(), 0) != MOSQ_ERR_SUCCESS) return {};
    awaited_subscription = mid;
    // The broker sends what it retains right after its acknowledgement; wait for that, then
    // a little longer while messages still come.
    const auto until = std::chrono::steady_clock::now() + bound;
    auto quiet_from = std::chrono::steady_clock::time_point::max();
    size_t seen = 0;
    while (link_up && std::chrono::steady_clock::now() < until && !stop_requested()) {
        if (mosquitto_loop(mosq.get(), loop_turn_ms, 1) != MOSQ_ERR_SUCCESS) break;
        const auto now = std::chrono::steady_clock::now();
        if (!subscription_acknowledged) continue;
        if (retained.size() != seen || quiet_from == std::chrono::steady_clock::time_point::max()) {
            seen = retained.size();
            quiet_from = now;
        } else if (now - quiet_from >= retained_quiet) {
            break;
        }
    }
    mosquitto_unsubscribe(mosq.get(), nullptr, filter.c_str());
    awaited_subscription = -1;
    std::vector<std::string> topics;
    topics.swap(retained);
    return topics;
}

void MqttPub::wait_for_writes() {
    const auto until = wait_until(close_grace);
    while (link_up && mosquitto_want_write(mosq.get()) && std::chrono::steady_clock::now() < until &&
           !stop_requested()) {
        if (mosquitto_loop(mosq.get(), loop_turn_ms, 1) != MOSQ_ERR_SUCCESS) break;
    }
}

bool MqttPub::reconnect() {
    RetryPace pace(reconnect_retry_later);
    int rc;
    while ((rc = attempt(false)) != MOSQ_ERR_SUCCESS) {
        spdlog::error("Reconnecting (rc = {})", rc);
        if (!sleep_unless(pace.next(std::chrono::steady_clock::now()), options.stop)) return false;
    }
    spdlog::info("Reconnected");
    ++stats().mqtt_reconnects;
    return true;
}

bool MqttPub::reconnect_once() {
    const int rc = attempt(false);
    if (rc != MOSQ_ERR_SUCCESS) {
        spdlog::error("Reconnecting (rc = {})", rc);
        return false;
    }
    spdlog::info("Reconnected");
    ++stats().mqtt_reconnects;
    return true;
}

void MqttPub::take_acknowledged(std::vector<int>& out) {
    out.insert(out.end(), acknowledged.begin(), acknowledged.end());
    acknowledged.clear();
}

int MqttPub::subscribe(const std::string& filter) {
    if (!mosq || !link_up) return MOSQ_ERR_NO_CONN;
    return mosquitto_subscribe(mosq.get(), nullptr, filter.c_str(), 0);
}

bool MqttPub::service() {
    if (!mosq) return false;
    const int rc = mosquitto_loop(mosq.get(), 0, 1);
    return rc == MOSQ_ERR_SUCCESS && link_up;
}

void MqttPub::flush(std::chrono::milliseconds bound) {
    const auto until = wait_until(bound);
    while (link_up && (!unacknowledged.empty() || mosquitto_want_write(mosq.get())) &&
           std::chrono::steady_clock::now() < until) {
        if (mosquitto_loop(mosq.get(), loop_turn_ms, 1) != MOSQ_ERR_SUCCESS) break;
    }
}

void MqttPub::on_connect(mosquitto*, void* self, int rc) {
    auto* pub = static_cast<MqttPub*>(self);
    pub->connack = rc;
    pub->link_up = rc == 0;
    if (rc == 0) {
        pub->takeovers.accepted();
        return;
    }
    spdlog::error("MqttPub: connect err: {}", rc);
    if (rc == 2) {
        spdlog::error("MqttPub: the broker refused the client id {} (identifier rejected)",
                      shown(pub->options.client_id.empty() ? "(made up by the library)" : pub->options.client_id));
    } else {
        spdlog::error("MqttPub: the broker refused the connection: {}", mosquitto_connack_string(rc));
    }
}

void MqttPub::on_disconnect(mosquitto*, void* self, int rc) {
    auto* pub = static_cast<MqttPub*>(self);
    pub->link_up = false;
    if (rc != 0) pub->takeovers.dropped();  // 0: our own disconnection
}

void MqttPub::on_publish(mosquitto*, void* self, int mid) {
    // Also called once a QoS 0 message is written; only the ids waiting here count.
    auto* pub = static_cast<MqttPub*>(self);
    if (pub->unacknowledged.erase(mid) != 0 && pub->keeping_acks) pub->acknowledged.push_back(mid);
}

void MqttPub::on_subscribe(mosquitto*, void* self, int mid, int, const int*) {
    auto* pub = static_cast<MqttPub*>(self);
    if (mid == pub->awaited_subscription) pub->subscription_acknowledged = true;
}

void MqttPub::on_message(mosquitto*, void* self, const mosquitto_message* message) {
    auto* pub = static_cast<MqttPub*>(self);
    if (message->topic == nullptr) return;
    if (pub->awaited_subscription >= 0) {
        if (message->retain) pub->retained.emplace_back(message->topic);
        return;
    }
    if (pub->options.on_message) {
        const auto* bytes = static_cast<const char*>(message->payload);
        pub->options.on_message(message->topic, std::string(bytes == nullptr ? "" : bytes,
                                                            bytes == nullptr ? 0 : static_cast<size_t>(message->payloadlen)));
    }
}

void MqttPub::on_log(mosquitto* m, void* self, int level, const char* text) {
    TlsDiagnosis::on_log(m, &static_cast<MqttPub*>(self)->tls_diagnosis, level, text);
}

}  // namespace tarn
