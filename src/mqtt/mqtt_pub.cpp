#include "mqtt/mqtt_pub.h"

#include <algorithm>
#include <chrono>

#include <mosquitto.h>
#include <spdlog/spdlog.h>

#include "core/shown.h"
#include "core/stats.h"
#include "core/waits.h"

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
// QoS 1 messages waiting for the broker's acknowledgement before publish() waits.
constexpr size_t max_unacknowledged = 10000;
// retained_topics(): how long no further retained message must come before the list is done.
constexpr auto retained_quiet = std::chrono::milliseconds(300);
// The url is cut to what fill_mq_pars() takes: a longer one leaves the host empty.
constexpr size_t host_limit = 127;
}  // namespace

MqttClientSetup MqttPub::setup_of(const MqttConfig& config) const {
    MqttClientSetup s;
    s.who = "MqttPub";
    s.label = options.name;
    s.name = options.name;
    s.client_id = options.client_id;
    s.login = config.login;
    s.password = config.password;
    s.tls = config.tls;
    s.version = config.version;
    s.brokers = broker_list(config.url, config.port, config.failover);
    s.host_limit = host_limit;
    s.keepalive_s = options.keepalive_s;
    s.will = options.will;
    s.explain_refusal = true;
    return s;
}

MqttClientHooks MqttPub::hooks() {
    MqttClientHooks h;
    h.published = [this](int mid) { on_publish(mid); };
    h.subscribed = [this](int mid) {
        if (mid == awaited_subscription) subscription_acknowledged = true;
    };
    h.message = [this](const MqttIncoming& message) { on_message(message); };
    return h;
}

MqttPub::MqttPub(const MqttConfig& config, MqttPubOptions options_)
    : options(std::move(options_)), client(setup_of(config), hooks()), packets(client.speaks_v5()) {
    // Goes on even with an unusable url: the connection loop below then keeps reporting it.
    fill_mq_pars(config);
    if (client.lib_failed()) {
        spdlog::error("Error: init mosquitto lib failed");
        return;
    }
    if (!client.usable()) {
        spdlog::error("Error: failed to create mosquitto client");
        return;
    }
    if (!config.login.empty()) {
        spdlog::debug("MqttPub::ctor: set username and psw");
        if (client.set_login() != MOSQ_ERR_SUCCESS) {
            spdlog::error("MqttPub::ctor: mosquitto_username_pw_set error");
            return;
        }
    }
    if (options.will) {
        const int rc = client.set_will();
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
    if (client.usable() && client.link_up()) {
        // Closing a socket with unread input resets the connection, and the broker then
        // drops what it has not read yet. So first write everything, then disconnect and
        // read until the broker closes the link, which it does once it has read it all.
        // One bound for both, with a share kept for the disconnection.
        const auto until = closing.value_or(std::chrono::steady_clock::now() + close_grace);
        closing = until - disconnect_share;
        flush(close_grace);
        if (client.disconnect() == MOSQ_ERR_SUCCESS) {
            while (client.link_up() && std::chrono::steady_clock::now() < until) {
                if (client.loop(mqtt_loop_turn_ms) != MOSQ_ERR_SUCCESS) break;
            }
        }
    }
}

int MqttPub::fill_mq_pars(const MqttConfig& config) {
    if (config.url.size() > host_limit) {
        spdlog::critical("MqttPub::fill_mq_pars: Connect mqtt broker: too long broker url {}", config.url);
        return -1;
    }
    client.aim(config.url, static_cast<int>(config.port & 0xFFFFu));
    return 0;
}

int MqttPub::attempt(bool first) {
    // With several brokers every attempt after the first goes to the next one: the last
    // attempt failed, or the link it made was lost.
    if (attempts > 0) client.next_broker();
    ++attempts;
    client.forget_link();
    // The library sends the QoS 1 messages it holds again after a reconnection; an owner
    // that keeps acknowledgements waits for theirs. Otherwise the window starts afresh.
    if (!keeping_acks) unacknowledged.clear();
    if (!client.apply_tls()) return MOSQ_ERR_TLS;
    return client.connect_and_wait(first, options.stop, answer_grace);
}

int MqttPub::publish(const std::string& topic, const std::string& payload, bool retain, int qos, int* mid_out) {
    return publish(topic, payload, retain, qos, mid_out, std::string());
}

int MqttPub::publish(const msg& m, int* mid) { return publish(m.topic, m.value, m.retain, m.qos, mid, m.correlation); }

int MqttPub::publish(const std::string& topic, const std::string& payload, bool retain, int qos, int* mid_out,
                     const std::string& correlation) {
    // Bytes with a length: a format that writes a NUL byte gets it published.
    if (qos > 0 && unacknowledged.size() >= max_unacknowledged) wait_for_acknowledgements();
    int mid = 0;
    const int rc = client.publish(topic, payload.data(), payload.size(), qos, retain, qos > 0 ? &mid : nullptr,
                                  correlation);
    if (qos > 0 && (rc == MOSQ_ERR_SUCCESS || holds(rc, qos, mid))) unacknowledged.insert(mid);
    if (mid_out != nullptr) *mid_out = mid;
    // The library writes at once; what the socket does not take it keeps in memory, without
    // any bound. So when the broker reads slower than values come, wait for it here: the
    // outgoing queue, which has a bound, holds the values meanwhile.
    if (rc == MOSQ_ERR_SUCCESS && client.want_write()) wait_for_writes();
    return rc;
}

size_t MqttPub::publish_direct(const PublishPackets& packets, int& rc) {
    rc = MOSQ_ERR_SUCCESS;
    if (!client.usable() || !client.link_up()) {
        rc = MOSQ_ERR_NO_CONN;
        return 0;
    }
    // The packets go onto the connection between the library's own: never into one it has
    // half written. While it holds packets (QoS 1 replay, a slow broker), the message goes
    // its way behind them, as every message did before, instead of waiting here for the
    // library's whole queue while values pile up in the outgoing queue.
    if (client.want_write()) {
        rc = MOSQ_ERR_CONN_PENDING;
        return 0;
    }
    const char* bytes = packets.data();
    const size_t total = packets.size();
    size_t done = 0;
    auto blocked_since = std::chrono::steady_clock::time_point{};
    while (done < total) {
        // A broker that went away has sent the end of its stream: the kernel would still take
        // these bytes, and they would be lost without a failed write to say so (a publish of
        // the library fails at its second message then; here a whole run would be gone).
        if (client.peer_closed()) {
            client.drop_link();
            rc = MOSQ_ERR_CONN_LOST;
            break;
        }
        const long n = client.write_direct(bytes + done, std::min(direct_chunk, total - done));
        if (n < 0) {
            rc = MOSQ_ERR_CONN_LOST;
            break;
        }
        if (n > 0) {
            done += static_cast<size_t>(n);
            blocked_since = {};
            continue;
        }
        // The broker reads slower than values come: wait for it, as the library's own
        // writes do, and let the outgoing queue hold what comes meanwhile.
        const auto now = std::chrono::steady_clock::now();
        if (blocked_since == std::chrono::steady_clock::time_point{}) blocked_since = now;
        const auto bound = stop_requested() ? std::min<std::chrono::steady_clock::duration>(close_grace,
                                                                                                std::chrono::seconds(options.keepalive_s))
                                            : std::chrono::seconds(options.keepalive_s);
        if (now - blocked_since >= bound || (closing && now >= *closing)) {
            spdlog::error("MqttPub::publish_direct: the broker has read nothing for {} ms; the link counts as lost",
                          std::chrono::duration_cast<std::chrono::milliseconds>(now - blocked_since).count());
            client.drop_link();
            rc = MOSQ_ERR_CONN_LOST;
            break;
        }
        if (!client.wait_writable(mqtt_loop_turn_ms)) {
            client.drop_link();
            rc = MOSQ_ERR_CONN_LOST;
            break;
        }
    }
    return packets.whole_within(done);
}

size_t MqttPub::publish_run(Batch<msg>& batch) {
    packets.clear();
    const bool v5 = client.speaks_v5();
    for (const msg& m : batch) {
        if (m.qos != 0 || m.answer || !m.correlation.empty() || (m.retain && v5) ||
            !packets.fits(m.topic, m.value.size())) {
            break;
        }
        if (!packets.empty() &&
            packets.size() + publish_packet_size(m.topic.size(), m.value.size(), v5) > direct_chunk) {
            break;
        }
        packets.add(m.topic, m.value.data(), m.value.size(), m.retain);
    }
    if (packets.empty()) return 0;
    int rc = 0;
    const size_t sent = publish_direct(packets, rc);
    stats().values_published += sent;
    const bool tell = spdlog::should_log(spdlog::level::debug);
    for (size_t i = 0; i < sent; ++i) {
        if (tell) spdlog::debug("Publisher::work: send msg {} {}", shown(batch.front().topic), shown(batch.front().value));
        batch.pop_front();
    }
    return sent;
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
    while (client.link_up() && unacknowledged.size() >= max_unacknowledged / 2 && std::chrono::steady_clock::now() < until &&
           !stop_requested()) {
        if (client.loop(mqtt_loop_turn_ms) != MOSQ_ERR_SUCCESS) break;
    }
}

std::vector<std::string> MqttPub::retained_topics(const std::string& filter, std::chrono::milliseconds bound) {
    retained.clear();
    subscription_acknowledged = false;
    if (!client.usable() || !client.link_up()) return {};
    int mid = 0;
    if (client.subscribe(filter, 0, &mid) != MOSQ_ERR_SUCCESS) return {};
    awaited_subscription = mid;
    // The broker sends what it retains right after its acknowledgement; wait for that, then
    // a little longer while messages still come.
    const auto until = std::chrono::steady_clock::now() + bound;
    auto quiet_from = std::chrono::steady_clock::time_point::max();
    size_t seen = 0;
    while (client.link_up() && std::chrono::steady_clock::now() < until && !stop_requested()) {
        if (client.loop(mqtt_loop_turn_ms) != MOSQ_ERR_SUCCESS) break;
        const auto now = std::chrono::steady_clock::now();
        if (!subscription_acknowledged) continue;
        if (retained.size() != seen || quiet_from == std::chrono::steady_clock::time_point::max()) {
            seen = retained.size();
            quiet_from = now;
        } else if (now - quiet_from >= retained_quiet) {
            break;
        }
    }
    client.unsubscribe(filter);
    awaited_subscription = -1;
    std::vector<std::string> topics;
    topics.swap(retained);
    return topics;
}

void MqttPub::wait_for_writes() {
    const auto until = wait_until(close_grace);
    while (client.link_up() && client.want_write() && std::chrono::steady_clock::now() < until &&
           !stop_requested()) {
        if (client.loop(mqtt_loop_turn_ms) != MOSQ_ERR_SUCCESS) break;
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
    if (!client.usable() || !client.link_up()) return MOSQ_ERR_NO_CONN;
    return client.subscribe(filter, 0);
}

bool MqttPub::service() {
    if (!client.usable()) return false;
    const int rc = client.loop(0);
    return rc == MOSQ_ERR_SUCCESS && client.link_up();
}

void MqttPub::flush(std::chrono::milliseconds bound) {
    const auto until = wait_until(bound);
    while (client.link_up() && (!unacknowledged.empty() || client.want_write()) &&
           std::chrono::steady_clock::now() < until) {
        if (client.loop(mqtt_loop_turn_ms) != MOSQ_ERR_SUCCESS) break;
    }
}

void MqttPub::on_publish(int mid) {
    // Also called once a QoS 0 message is written; only the ids waiting here count.
    if (unacknowledged.erase(mid) != 0 && keeping_acks) acknowledged.push_back(mid);
}

void MqttPub::on_message(const MqttIncoming& message) {
    if (message.topic == nullptr) return;
    if (awaited_subscription >= 0) {
        if (message.retain) retained.emplace_back(message.topic);
        return;
    }
    if (options.on_message) options.on_message(message.topic, std::string(message.payload == nullptr ? "" : message.payload, message.length));
}

}  // namespace tarn
