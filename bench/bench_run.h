// Running pieces shared by the benchmark programs that drive child processes for a while:
// an interruption flag that SIGINT and SIGTERM set and every wait here looks at, bounded
// waits and pauses, and an MQTT client that keeps its link by itself (MqttLink).
//
// Thread contract: the waits are plain functions, callable from any thread; the flag is
// atomic. An MqttLink runs its own loop thread; see the class.
#pragma once

#include <mosquitto.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/mosq_lib.h"
#include "mqtt/mqtt_pub.h"
#include "support/service_process.h"

namespace tarn::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The service the programs start (--service changes it), at its default log level and
// stopped by SIGTERM with SIGKILL after `grace` (its orderly stop measures nothing).
inline std::string service_binary = UAFERRY_BIN;

class BenchService : public test::ServiceProcess {
public:
    explicit BenchService(std::chrono::milliseconds grace = std::chrono::milliseconds(2000))
        : test::ServiceProcess({}, service_binary, grace) {}
};

// ---------------------------------------------------------------------------------------
// Interruption: SIGINT and SIGTERM end every wait; the program then reports and cleans up.

inline std::atomic<bool> interrupted{false};

inline void on_stop_signal(int) { interrupted = true; }

inline void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

// Sleeps `seconds` in short slices; false when an interruption ended the pause early.
inline bool pause_for(double seconds) {
    using std::chrono::duration;
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(duration<double>(seconds));
    for (auto now = Clock::now(); now < until; now = Clock::now()) {
        if (interrupted) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(50)));
    }
    return !interrupted;
}

// Waits (bounded, interruptible) until `done` holds; true when it does.
inline bool wait_until(const std::function<bool()>& done, double timeout_s,
                       std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    using std::chrono::duration;
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(duration<double>(timeout_s));
    while (Clock::now() < until && !interrupted) {
        if (done()) return true;
        std::this_thread::sleep_for(step);
    }
    return done();
}

// ---------------------------------------------------------------------------------------
// An MQTT client with a loop thread of its own that reconnects every 100 ms while the
// broker is away (the library's own loop thread waits a whole second), subscribes its
// filters again after every connection and hands each message to a handler. Given several
// brokers it tries the next one after each failed attempt, as a consumer of a broker
// cluster would.
//
// Thread contract: the handler runs on the loop thread; publish(), connected() and ready()
// may be called from any thread (the library runs in its threaded mode).
// Ownership: the client handle and the library use count are released by the destructor,
// after the loop thread has ended.

class MqttLink {
public:
    using Handler = std::function<void(const mosquitto_message&, Clock::time_point)>;

    MqttLink(std::vector<std::string> filters, Handler handler) : filters(std::move(filters)), handler(std::move(handler)) {
        lib.acquire();
        mosq.reset(mosquitto_new(nullptr, true, this));
        if (!mosq) return;
        mosquitto_threaded_set(mosq.get(), true);
        mosquitto_connect_callback_set(mosq.get(), &MqttLink::on_connect);
        mosquitto_disconnect_callback_set(mosq.get(), &MqttLink::on_disconnect);
        mosquitto_subscribe_callback_set(mosq.get(), &MqttLink::on_subscribe);
        mosquitto_message_callback_set(mosq.get(), &MqttLink::on_message);
    }
    ~MqttLink() {
        stopping = true;
        if (thread.joinable()) thread.join();
        if (mosq && started) mosquitto_disconnect(mosq.get());
        mosq.reset();
    }
    MqttLink(const MqttLink&) = delete;
    MqttLink& operator=(const MqttLink&) = delete;

    // Connects to 127.0.0.1:port, starts the loop thread and waits (bounded) until every
    // filter is acknowledged.
    bool start(int port) { return start(std::vector<int>{port}); }
    // The same with a list of brokers: the first one now, the next one after each failed
    // attempt later on.
    bool start(std::vector<int> broker_ports) {
        if (!mosq || started || broker_ports.empty()) return false;
        ports = std::move(broker_ports);
        if (mosquitto_connect(mosq.get(), "127.0.0.1", ports[0], 30) != MOSQ_ERR_SUCCESS) return false;
        started = true;
        thread = std::thread([this] { run(); });
        return wait_until([this] { return ready(); }, 10);
    }

    // Publishes at QoS 0 when the broker has accepted the session; false otherwise.
    bool publish(const std::string& topic, const std::string& payload) {
        if (!up) return false;
        return mosquitto_publish(mosq.get(), nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                                 false) == MOSQ_ERR_SUCCESS;
    }
    bool connected() const { return up; }
    bool ready() const { return up && acked >= filters.size(); }

private:
    void run() {
        bool link = true;
        size_t current = 0;
        while (!stopping) {
            if (link) {
                if (mosquitto_loop(mosq.get(), 50, 1) != MOSQ_ERR_SUCCESS) {
                    link = false;
                    up = false;
                }
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (stopping) break;
            if (ports.size() > 1) {
                current = (current + 1) % ports.size();
                link = mosquitto_connect(mosq.get(), "127.0.0.1", ports[current], 30) == MOSQ_ERR_SUCCESS;
            } else {
                link = mosquitto_reconnect(mosq.get()) == MOSQ_ERR_SUCCESS;
            }
        }
    }

    static void on_connect(mosquitto* m, void* self, int rc) {
        auto* link = static_cast<MqttLink*>(self);
        if (rc != 0) return;
        link->acked = 0;
        link->up = true;
        for (const auto& f : link->filters) mosquitto_subscribe(m, nullptr, f.c_str(), 0);
    }
    static void on_disconnect(mosquitto*, void* self, int) { static_cast<MqttLink*>(self)->up = false; }
    static void on_subscribe(mosquitto*, void* self, int, int, const int*) { ++static_cast<MqttLink*>(self)->acked; }
    static void on_message(mosquitto*, void* self, const mosquitto_message* m) {
        auto* link = static_cast<MqttLink*>(self);
        if (m && m->topic && link->handler) link->handler(*m, Clock::now());
    }

    MosqLib lib;
    MosqHandle mosq;
    const std::vector<std::string> filters;
    const Handler handler;
    std::vector<int> ports;
    bool started = false;
    std::atomic<bool> stopping{false};
    std::atomic<bool> up{false};
    std::atomic<size_t> acked{0};
    std::thread thread;
};

}  // namespace tarn::bench
