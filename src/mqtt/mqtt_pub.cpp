#include "mqtt/mqtt_pub.h"

#include <chrono>
#include <cstring>

#include <mosquitto.h>
#include <spdlog/spdlog.h>

namespace tarn {

namespace {
constexpr int keepalive_seconds = 60;
constexpr auto connect_retry = std::chrono::seconds(15);
constexpr auto reconnect_retry = std::chrono::seconds(10);
// One turn of the network loop waits at most this long for the socket, which bounds how
// late a hold or stop request is seen.
constexpr int loop_turn_ms = 100;
// Upper bound for handing the packets already queued to the broker before the client
// reconnects or goes away.
constexpr auto close_grace = std::chrono::seconds(5);
}  // namespace

void MosqDeleter::operator()(mosquitto* m) const { mosquitto_destroy(m); }

MqttPub::MqttPub(const MqttConfig& config) {
    // Goes on even with an unusable url: the connection loop below then keeps reporting it.
    fill_mq_pars(config);

    if (lib.acquire() != MOSQ_ERR_SUCCESS) {
        spdlog::error("Error: init mosquitto lib failed");
        return;
    }
    mosq.reset(mosquitto_new(nullptr, true, this));
    if (!mosq) {
        spdlog::error("Error: failed to create mosquitto client");
        return;
    }
    // Another thread runs the loop: the library must lock and leave all sending to it.
    mosquitto_threaded_set(mosq.get(), true);
    mosquitto_connect_callback_set(mosq.get(), &MqttPub::on_connect);
    mosquitto_disconnect_callback_set(mosq.get(), &MqttPub::on_disconnect);
    if (!config.login.empty()) {
        spdlog::debug("MqttPub::ctor: set username and psw");
        if (mosquitto_username_pw_set(mosq.get(), config.login.c_str(), config.password.c_str()) !=
            MOSQ_ERR_SUCCESS) {
            spdlog::error("MqttPub::ctor: mosquitto_username_pw_set error");
            return;
        }
    }
    int rc;
    while ((rc = mosquitto_connect(mosq.get(), host, port, keepalive_seconds)) != MOSQ_ERR_SUCCESS) {
        spdlog::error("Error: connecting to MQTT broker failed: {}", rc);
        std::this_thread::sleep_for(connect_retry);
    }
    connected = true;
    spdlog::info("Connecting to MQTT broker OK");
    start_network();
}

MqttPub::~MqttPub() {
    if (mosq) {
        std::unique_lock<std::mutex> lock(net_mutex);
        if (network.joinable()) {
            // Closing a socket whose input has not been read (the broker's CONNACK, when
            // the values went out right after connecting) resets the connection, and the
            // broker then drops whatever it has not read yet. So wait, bounded, until the
            // broker's answer is in and every queued packet has been written (or the
            // broker has closed the link, a refused login for one).
            auto until = std::chrono::steady_clock::now() + close_grace;
            auto settled = [this] { return link_up ? !mosquitto_want_write(mosq.get()) : link_closed; };
            while (!settled() && std::chrono::steady_clock::now() < until) {
                net_cv.wait_for(lock, std::chrono::milliseconds(5));
            }
        }
        link_closed = false;
        lock.unlock();
        // The disconnection is queued behind the publishes not yet sent; the loop reports
        // it once it has written them all (or the link broke meanwhile).
        if (mosquitto_disconnect(mosq.get()) == MOSQ_ERR_SUCCESS && network.joinable()) {
            lock.lock();
            net_cv.wait_for(lock, close_grace, [this] { return link_closed; });
            lock.unlock();
        }
        stop_network();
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

int MqttPub::publish(const std::string& topic, const std::string& payload, bool retain) {
    auto length = static_cast<int>(std::strlen(payload.c_str()));
    return mosquitto_publish(mosq.get(), nullptr, topic.c_str(), length, payload.c_str(), 0, retain);
}

void MqttPub::reconnect() {
    hold_network(true);
    int rc = mosquitto_reconnect(mosq.get());
    while (rc != MOSQ_ERR_SUCCESS) {
        spdlog::error("Reconnecting (rc = {})", rc);
        std::this_thread::sleep_for(reconnect_retry);
        rc = mosquitto_reconnect(mosq.get());
    }
    spdlog::info("Reconnected");
    hold_network(false);
}

void MqttPub::on_connect(mosquitto*, void* self, int rc) {
    // The connect calls only open the link; the broker's answer (a refused login, for one)
    // arrives here, and a refusal is worth a line of its own.
    if (rc != 0) spdlog::error("MqttPub: connect err: {}", rc);
    auto* pub = static_cast<MqttPub*>(self);
    std::lock_guard<std::mutex> lock(pub->net_mutex);
    pub->link_up = (rc == 0);
}

void MqttPub::on_disconnect(mosquitto*, void* self, int) {
    auto* pub = static_cast<MqttPub*>(self);
    {
        std::lock_guard<std::mutex> lock(pub->net_mutex);
        pub->link_closed = true;
        pub->link_up = false;
    }
    pub->net_cv.notify_all();
}

void MqttPub::start_network() {
    network = std::thread([this] { run_network(); });
}

void MqttPub::run_network() {
    std::unique_lock<std::mutex> lock(net_mutex);
    int rc = MOSQ_ERR_SUCCESS;
    std::chrono::steady_clock::time_point flush_until{};
    while (!net_stop) {
        if (net_hold) {
            // A reconnection discards what the library still holds, so while the link is
            // up, what was already handed over is sent first (for a bounded time).
            auto now = std::chrono::steady_clock::now();
            if (flush_until == std::chrono::steady_clock::time_point{}) flush_until = now + close_grace;
            bool flushing = rc == MOSQ_ERR_SUCCESS && now < flush_until &&
                            (mosquitto_want_write(mosq.get()) || !link_up);
            if (!flushing) {
                net_held = true;
                net_cv.notify_all();
                net_cv.wait(lock, [this] { return !net_hold || net_stop; });
                net_held = false;
                flush_until = {};
                rc = MOSQ_ERR_SUCCESS;
                continue;
            }
        }
        lock.unlock();
        rc = mosquitto_loop(mosq.get(), loop_turn_ms, 1);
        lock.lock();
        // Without a connection the loop returns at once; nothing here reconnects (that is
        // reconnect()'s job), so just wait for the next turn.
        if (rc != MOSQ_ERR_SUCCESS) {
            net_cv.wait_for(lock, std::chrono::milliseconds(loop_turn_ms),
                            [this] { return net_stop || net_hold; });
        }
    }
}

// Holding returns once the loop is parked outside the library; releasing lets it go on.
void MqttPub::hold_network(bool hold) {
    if (!network.joinable()) return;
    std::unique_lock<std::mutex> lock(net_mutex);
    net_hold = hold;
    net_cv.notify_all();
    if (hold) net_cv.wait(lock, [this] { return net_held; });
}

void MqttPub::stop_network() {
    if (!network.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(net_mutex);
        net_stop = true;
    }
    net_cv.notify_all();
    network.join();
}

}  // namespace tarn
