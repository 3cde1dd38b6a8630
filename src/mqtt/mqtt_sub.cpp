#include "mqtt/mqtt_sub.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>

#include <mosquitto.h>
#include <spdlog/spdlog.h>

#include "core/shown.h"
#include "core/stats.h"
#include "core/waits.h"
#include "mqtt/answer_wait.h"
#include "mqtt/mosq_lib.h"
#include "mqtt/mqtt_pub.h"

namespace tarn {

namespace {

// The class wrapper of this library release has no multi-filter subscribe and keeps its
// client handle private. An explicit template instantiation may name a private member, so
// this yields a pointer-to-member for the handle without assuming anything about layout.
struct HandleMember {
    using type = struct mosquitto* mosqpp::mosquittopp::*;
    friend type handle_member(HandleMember);
};
template <typename Tag, typename Tag::type Member>
struct ExposeMember {
    friend typename Tag::type handle_member(Tag) { return Member; }
};
template struct ExposeMember<HandleMember, &mosqpp::mosquittopp::m_mosq>;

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
                     const std::string& password, const TlsConfig& tls) {
    MosqLib lib;
    lib.acquire();
    for (const auto& broker : brokers) {
        MosqHandle m(mosquitto_new(id.c_str(), true, nullptr));
        if (!m) return;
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

MqttSub::MqttSub(std::vector<std::string>& topics_, const std::string& host_, int port_,
                 std::shared_ptr<ChangedConfig> /*run_control*/, const std::string& client_id,
                 SyncQueue<msg>& queue_, const std::string& login, const std::string& password,
                 const TlsConfig& tls_, int qos_, const std::vector<Endpoint>& failover)
    : mosquittopp(client_id.c_str(), qos_ == 0), host(host_), port(port_), queue(queue_), topics(topics_),
      id(client_id), qos(qos_), tls(tls_), takeovers("MqttSub (" + shown_text(client_id) + ")") {
    brokers.push_back(Endpoint{host, static_cast<uint32_t>(port)});
    brokers.insert(brokers.end(), failover.begin(), failover.end());
    spdlog::debug("MqttSub : ctor");
    // The library formats a line for every packet once a log hook is set; only TLS needs
    // what it says.
    if (!tls.enabled) mosquitto_log_callback_set(handle(), nullptr);
    if (topics.empty()) {
        spdlog::error("MqttSub : ctor : device list is empty");
        return;
    }
    if (!login.empty()) {
        spdlog::debug("MqttSub : ctor : set username and psw");
        int rc = username_pw_set(login.c_str(), password.c_str());
        if (rc != MOSQ_ERR_SUCCESS) spdlog::error("MqttSub : ctor : username_pw_set err: {}", rc);
    }
    // Started here and completed by the loop, so no wait for the broker blocks the thread.
    int rc = tls_in_place()
                 ? start_connect(tls.enabled, [&] { return connect_async(host.c_str(), port, keepalive); })
                 : MOSQ_ERR_TLS;
    if (rc == MOSQ_ERR_SUCCESS) {
        answer.started();
    } else {
        spdlog::error("MqttSub : ctor : connect err: {}", rc);
    }
    subscr_topics();
}

MqttSub::~MqttSub() { disconnect(); }

mosquitto* MqttSub::handle() { return this->*handle_member(HandleMember{}); }

bool MqttSub::tls_in_place() {
    if (!tls.enabled || tls_applied) return true;
    std::string error;
    tls_applied = apply_tls(handle(), tls, tls_options_set, error);
    if (!tls_applied) spdlog::error("MqttSub: TLS ({}): {}", shown(id), error);
    return tls_applied;
}

void MqttSub::report_tls_failure() {
    if (!tls.enabled) return;
    const std::string cause = tls_diagnosis.cause(tls, host);
    if (!cause.empty()) spdlog::error("MqttSub: TLS connection ({}) to {}:{} failed: {}", shown(id), shown(host), port, shown(cause));
    tls_diagnosis.clear();
}

int MqttSub::reconnect_link() {
    if (!tls_in_place()) return MOSQ_ERR_TLS;
    int rc;
    if (brokers.size() > 1) {
        // The link to the broker in use failed or was lost: the next one, wrapping around.
        current = (current + 1) % brokers.size();
        host = brokers[current].url;
        port = static_cast<int>(brokers[current].port);
        rc = start_connect(tls.enabled, [&] { return connect_async(host.c_str(), port, keepalive); });
    } else {
        rc = start_connect(tls.enabled, [&] { return reconnect_async(); });
    }
    if (rc == MOSQ_ERR_SUCCESS) {
        answer.started();
    } else {
        report_tls_failure();
    }
    return rc;
}

bool MqttSub::queue_has_room() { return queue.size() < queue.capacity(); }

int MqttSub::drain() {
    // While the port has not written what it was handed, the next commands stay in the
    // socket, where TCP holds them back at the broker, instead of being read into a full
    // queue that would drop them; the link is kept alive meanwhile.
    if (!queue_has_room()) {
        // Nor is a broker's answer read meanwhile: its bound starts afresh once reading does.
        if (answer.is_waiting()) answer.started();
        const int rc = loop_misc();
        if (rc != MOSQ_ERR_SUCCESS) answer.ended();
        return rc;
    }
    // The library alone would wait for a silent broker until its keepalive ends the link.
    if (answer.overdue(socket())) {
        spdlog::error("MqttSub ({}): broker {}:{} {}", shown(id), shown(host), port, answer.what_failed());
        answer.ended();
        disconnect();  // the next attempt starts on a closed link
        return MOSQ_ERR_CONN_PENDING;
    }
    int rc = loop(-1, 1);
    for (int i = 0; rc == MOSQ_ERR_SUCCESS && i < drain_limit && queue_has_room() && socket_readable(socket()); ++i) {
        rc = loop(0, 1);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        answer.ended();  // the link failed before or after the answer: not a silent broker
        report_tls_failure();
    }
    return rc;
}

std::vector<char*> MqttSub::filter_list() {
    std::vector<char*> filters;
    filters.reserve(topics.size());
    for (auto& t : topics) filters.push_back(t.data());
    return filters;
}

void MqttSub::subscr_topics() {
    spdlog::debug("MqttSub: subscr_topics");
    std::vector<char*> filters = filter_list();
    if (filters.empty()) {
        spdlog::error("MqttSub: subscribe topics err: no topics for subscribe");
        return;
    }
    int rc = mosquitto_subscribe_multiple(handle(), nullptr,
                                          static_cast<int>(filters.size()), filters.data(), qos, 0,
                                          nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        spdlog::error("MqttSub: subscribe topics err: {}", rc);
    } else {
        spdlog::debug("MqttSub: subscribe {} topics OK", filters.size());
    }
}

void MqttSub::on_connect(int rc) {
    answer.ended();
    if (rc == 2) {
        spdlog::error("MqttSub: connect err: {}", rc);
        spdlog::error("MqttSub: the broker refused the client id {} (identifier rejected)", shown(id));
    } else if (rc != 0) {
        spdlog::error("MqttSub: connect err: {}", rc);
    } else {
        spdlog::info("MqttSub: connected OK");
        if (brokers.size() > 1) spdlog::info("MqttSub ({}): connected to broker {}:{}", shown(id), shown(host), port);
        stats().set_broker(id, host + ":" + std::to_string(port));
        if (was_connected) ++stats().mqtt_reconnects;
        was_connected = true;
        takeovers.accepted();
    }
}

void MqttSub::on_disconnect(int rc) {
    answer.ended();
    spdlog::info("MqttSub : disconnected mosquitto broker, rc: {}", rc);
    if (rc != 0) takeovers.dropped();  // 0: our own disconnection
}

void MqttSub::on_message(const struct mosquitto_message* message) {
    std::string topic = message->topic ? message->topic : "";
    std::string value;
    if (message->payload && message->payloadlen > 0) {
        // The whole payload: a STRING channel writes NUL bytes too; the numbers refuse them.
        value.assign(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
    }
    spdlog::debug("MqttSub : on_message topic: {}, payload: {}", shown(topic), shown(value));
    ++stats().commands_received;
    msg command{topic, std::move(value)};
    command.at = std::chrono::steady_clock::now();
    if (!queue.push(std::move(command))) {
        ++stats().commands_dropped;
        spdlog::error("MqttSub: the command queue is full; command on {} dropped", shown(topic));
    }
}

void MqttSub::on_subscribe(int /*mid*/, int /*qos_count*/, const int* /*granted_qos*/) {}

void MqttSub::on_log(int level, const char* text) { tls_diagnosis.note(level, text); }

void MqttSub::process(std::vector<std::string>& topics, const std::string& host, int port,
                      std::shared_ptr<ChangedConfig> run_control, const std::string& client_id,
                      SyncQueue<msg>& queue, const std::string& login, const std::string& password,
                      const TlsConfig& tls, int qos, const std::vector<Endpoint>& failover,
                      const std::function<bool()>& retire) {
    bool counted_out = false;
    try {
        // Own copy: the caller's id is not needed to stay valid for the log lines.
        const std::string id = client_id;
        spdlog::debug("MqttSub : process");
        if (retire && qos == 1) {
            // A member of an active/standby pair starts to serve: what an earlier run of this
            // client id left queued was written by the partner meanwhile.
            std::vector<Endpoint> brokers{Endpoint{host, static_cast<uint32_t>(port)}};
            brokers.insert(brokers.end(), failover.begin(), failover.end());
            discard_session(id, brokers, login, password, tls);
        }
        MqttSub sub(topics, host, port, run_control, id, queue, login, password, tls, qos, failover);
        bool retired = false;
        {
            MosqLib lib;
            lib.acquire();
            spdlog::info("MqttSub: started ({})", shown(id));
            RetryPace pace(reconnect_later);
            auto next_attempt = std::chrono::steady_clock::now();
            do {
                if (sub.drain() == MOSQ_ERR_SUCCESS) {
                    pace.reset();
                } else if (!sub.topics.empty() && std::chrono::steady_clock::now() >= next_attempt) {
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
    std::vector<char*> filters = filter_list();
    if (filters.empty()) return;
    int mid = 0;
    if (mosquitto_unsubscribe_multiple(handle(), &mid, static_cast<int>(filters.size()), filters.data(), nullptr) !=
        MOSQ_ERR_SUCCESS) {
        return;
    }
    const auto until = std::chrono::steady_clock::now() + retire_wait;
    while (want_write() && std::chrono::steady_clock::now() < until) {
        if (loop(100, 1) != MOSQ_ERR_SUCCESS) break;
    }
    // The broker's acknowledgement, so the disconnection does not overtake the request.
    loop(100, 1);
}

}  // namespace tarn
