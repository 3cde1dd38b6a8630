/*
 * Runs a libmosquitto client whose network thread reports through static callbacks, with the probe
 * itself passed as their user pointer. The callbacks store connection answers, acknowledged
 * subscriptions and messages under one mutex, then wake the condition variable on which the test's
 * calls wait. connect() has to come first, because it starts the thread that delivers all of
 * these.
 */
#include "support/mqtt_probe.h"

#include <mosquitto.h>

namespace tarn::test {

namespace {
constexpr auto answer_timeout = std::chrono::seconds(5);
}

MqttProbe::MqttProbe() : MqttProbe(std::string()) {}

MqttProbe::MqttProbe(const std::string& client_id) : persistent(!client_id.empty()) {
    lib.acquire();
    // Without an id the library generates one, which it allows only for a clean session; so an
    // empty client_id gives null and true, and a given one gives the id and false.
    mosq.reset(mosquitto_new(persistent ? client_id.c_str() : nullptr, !persistent, this));
    if (!mosq) return;
    mosquitto_connect_callback_set(mosq.get(), &MqttProbe::on_connect);
    mosquitto_subscribe_callback_set(mosq.get(), &MqttProbe::on_subscribe);
    mosquitto_message_callback_set(mosq.get(), &MqttProbe::on_message);
}

MqttProbe::~MqttProbe() {
    // Disconnecting lets the network thread end, and loop_stop without force joins it, so no
    // callback can touch the probe afterwards.
    if (mosq && looping) {
        mosquitto_disconnect(mosq.get());
        mosquitto_loop_stop(mosq.get(), false);
    }
    mosq.reset();
}

bool MqttProbe::connect(int port, const std::string& user, const std::string& password) {
    // looping is set once the network thread runs, even if the broker then refuses the login, so a
    // probe gets one such attempt; later reconnections are the library's work.
    if (!mosq || looping) return false;
    if (!user.empty() && mosquitto_username_pw_set(mosq.get(), user.c_str(), password.c_str()) != MOSQ_ERR_SUCCESS)
        return false;
    {
        // Reset before the network thread starts, so that an early answer cannot be overwritten.
        std::lock_guard<std::mutex> lock(mutex);
        connack = -1;
    }
    if (mosquitto_connect(mosq.get(), "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) return false;
    if (mosquitto_loop_start(mosq.get()) != MOSQ_ERR_SUCCESS) return false;
    looping = true;
    std::unique_lock<std::mutex> lock(mutex);
    // Any answer ends the wait: 0 means accepted, a refusal such as 5 gives false, and so does the
    // -1 left by a timeout.
    changed.wait_for(lock, answer_timeout, [this] { return connack >= 0; });
    return connack == 0;
}

bool MqttProbe::subscribe(const std::string& filter) {
    if (!mosq) return false;
    {
        // Stored before the request goes out, so on_connect() subscribes it again if the
        // connection drops in between.
        std::lock_guard<std::mutex> lock(mutex);
        filters.push_back(filter);
    }
    int mid = 0;
    if (mosquitto_subscribe(mosq.get(), &mid, filter.c_str(), 2) != MOSQ_ERR_SUCCESS) return false;
    std::unique_lock<std::mutex> lock(mutex);
    // Acknowledged ids are kept in a set, so an answer that arrives before this wait begins still
    // counts.
    return changed.wait_for(lock, answer_timeout, [this, mid] { return acked.count(mid) > 0; });
}

bool MqttProbe::publish(const std::string& topic, const std::string& payload, bool retain, int qos) {
    if (!mosq) return false;
    // True means the library took the message, not that the broker has received it.
    return mosquitto_publish(mosq.get(), nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), qos, retain) == MOSQ_ERR_SUCCESS;
}

std::vector<MqttProbe::Received> MqttProbe::messages() const {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
}

size_t MqttProbe::count() const {
    std::lock_guard<std::mutex> lock(mutex);
    return received.size();
}

bool MqttProbe::wait_for_count(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [this, n] { return received.size() >= n; });
}

std::string MqttProbe::last(const std::string& topic) const {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = received.rbegin(); it != received.rend(); ++it) {
        if (it->topic == topic) return it->payload;
    }
    return {};
}

std::optional<MqttProbe::Received> MqttProbe::wait_for_topic(const std::string& topic,
                                                             std::chrono::milliseconds timeout) const {
    std::optional<Received> found;
    std::unique_lock<std::mutex> lock(mutex);
    // Searches from the oldest message, including those received before the call; use clear()
    // first to wait for a new one.
    changed.wait_for(lock, timeout, [&] {
        for (const auto& r : received) {
            if (r.topic == topic) {
                found = r;
                return true;
            }
        }
        return false;
    });
    return found;
}

void MqttProbe::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    received.clear();
}

void MqttProbe::on_connect(mosquitto* m, void* self, int rc) {
    auto* probe = static_cast<MqttProbe*>(self);
    std::vector<std::string> again;
    {
        std::lock_guard<std::mutex> lock(probe->mutex);
        probe->connack = rc;
        // Copied so that the library calls below run without the mutex.
        if (rc == 0) again = probe->filters;
    }
    probe->changed.notify_all();
    // The session is clean: after a reconnection the broker has forgotten the filters.
    // A persistent session that the broker kept still has them; subscribing again does no harm.
    for (const auto& f : again) mosquitto_subscribe(m, nullptr, f.c_str(), 2);
}

void MqttProbe::on_subscribe(mosquitto*, void* self, int mid, int, const int*) {
    auto* probe = static_cast<MqttProbe*>(self);
    {
        std::lock_guard<std::mutex> lock(probe->mutex);
        probe->acked.insert(mid);
    }
    probe->changed.notify_all();
}

void MqttProbe::on_message(mosquitto*, void* self, const mosquitto_message* m) {
    auto* probe = static_cast<MqttProbe*>(self);
    // The library frees the message after the callback, so topic and payload are copied. The
    // explicit length keeps NUL bytes, and an empty payload may come as a null pointer.
    Received r{m->topic ? m->topic : "",
               m->payload ? std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen))
                          : std::string(),
               m->qos, m->retain, std::chrono::steady_clock::now()};
    {
        std::lock_guard<std::mutex> lock(probe->mutex);
        probe->received.push_back(std::move(r));
    }
    probe->changed.notify_all();
}

}  // namespace tarn::test
