#include "mqtt/mqtt_sub.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>

#include <mosquitto.h>
#include <spdlog/spdlog.h>

#include "mqtt/mosq_lib.h"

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

// Sleeps the whole period even when a caught signal interrupts it.
void sleep_100ms() {
    timespec left{0, 100 * 1000 * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

MqttSub::MqttSub(std::vector<std::string>& topics_, const std::string& host_, int port_,
                 std::shared_ptr<ChangedConfig> /*run_control*/, const std::string& client_id,
                 SyncQueue<msg>& queue_, const std::string& login, const std::string& password)
    : mosquittopp(client_id.c_str(), true), host(host_), port(port_), queue(queue_), topics(topics_) {
    spdlog::debug("MqttSub : ctor");
    if (topics.empty()) {
        spdlog::error("MqttSub : ctor : device list is empty");
        return;
    }
    if (!login.empty()) {
        spdlog::debug("MqttSub : ctor : set username and psw");
        int rc = username_pw_set(login.c_str(), password.c_str());
        if (rc != MOSQ_ERR_SUCCESS) spdlog::error("MqttSub : ctor : username_pw_set err: {}", rc);
    }
    int rc = connect(host.c_str(), port, keepalive);
    if (rc != MOSQ_ERR_SUCCESS) spdlog::error("MqttSub : ctor : connect err: {}", rc);
    subscr_topics();
}

MqttSub::~MqttSub() { disconnect(); }

void MqttSub::subscr_topics() {
    spdlog::debug("MqttSub: subscr_topics");
    std::vector<char*> filters;
    filters.reserve(topics.size());
    for (auto& t : topics) filters.push_back(t.data());
    if (filters.empty()) {
        spdlog::error("MqttSub: subscribe topics err: no topics for subscribe");
        return;
    }
    int rc = mosquitto_subscribe_multiple(this->*handle_member(HandleMember{}), nullptr,
                                          static_cast<int>(filters.size()), filters.data(), 0, 0,
                                          nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        spdlog::error("MqttSub: subscribe topics err: {}", rc);
    } else {
        spdlog::debug("MqttSub: subscribe {} topics OK", filters.size());
    }
}

void MqttSub::on_connect(int rc) {
    if (rc != 0) {
        spdlog::error("MqttSub: connect err: {}", rc);
    } else {
        spdlog::info("MqttSub: connected OK");
    }
}

void MqttSub::on_disconnect(int rc) { spdlog::info("MqttSub : disconnected mosquitto broker, rc: {}", rc); }

void MqttSub::on_message(const struct mosquitto_message* message) {
    std::string topic = message->topic ? message->topic : "";
    std::string value;
    if (message->payload && message->payloadlen > 0) {
        const char* bytes = static_cast<const char*>(message->payload);
        const void* nul = std::memchr(bytes, '\0', static_cast<size_t>(message->payloadlen));
        size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - bytes)
                            : static_cast<size_t>(message->payloadlen);
        value.assign(bytes, length);
    }
    spdlog::debug("MqttSub : on_message topic: {}, payload: {}", topic, value);
    queue.push(msg{topic, value});
}

void MqttSub::on_subscribe(int /*mid*/, int /*qos_count*/, const int* /*granted_qos*/) {}

void MqttSub::process(std::vector<std::string>& topics, const std::string& host, int port,
                      std::shared_ptr<ChangedConfig> run_control, const std::string& client_id,
                      SyncQueue<msg>& queue, const std::string& login, const std::string& password) {
    bool counted_out = false;
    try {
        // Own copy: the caller's id is not needed to stay valid for the log lines.
        const std::string id = client_id;
        spdlog::debug("MqttSub : process");
        MqttSub sub(topics, host, port, run_control, id, queue, login, password);
        {
            MosqLib lib;
            lib.acquire();
            spdlog::info("MqttSub: started ({})", id);
            do {
                if (sub.loop(-1, 1) != MOSQ_ERR_SUCCESS && sub.reconnect() == MOSQ_ERR_SUCCESS) {
                    sub.subscr_topics();
                }
                sleep_100ms();
            } while (!run_control->is_changed());
        }
        run_control->remove_worker();
        counted_out = true;
        spdlog::info("MqttSub: stopped, config changed ({})", id);
    } catch (const std::exception& e) {
        spdlog::error("MqttSub::process exception: {}", e.what());
        if (!counted_out) run_control->remove_worker();
    }
}

}  // namespace tarn
