// The one MQTT client through which every value is published (QoS 0, not retained),
// built on the function interface of libmosquitto.
//
// Construction does the whole connection set-up and, unless the library, the client or
// the credentials cannot be set up, blocks until a connection attempt succeeds (one
// attempt every 15 s, no limit). After that a network thread carries the traffic;
// publish() only hands a message to it. A failed publish is the caller's sign of a lost
// connection, upon which it calls reconnect() (one attempt every 10 s, no limit).
//
// Thread contract: one thread creates, uses and destroys an MqttPub; the network thread
// runs beside it after a successful connection. Ownership: the client handle, the network
// thread and the library use count belong to the object and are released by its
// destructor, whatever state construction reached. The login and password are handed to
// the library only and never logged.
//
// The network thread is this object's own loop over mosquitto_loop rather than the
// library's mosquitto_loop_start thread, for two reasons. The library's thread reconnects
// by itself, and a reconnection made from the caller's thread while it runs throws away
// what either of them has just queued; here reconnect() holds the loop still while it
// reconnects. And the library's thread can only be stopped by cancelling it, possibly in
// the middle of a send; this loop is stopped between two turns, after it has sent what
// publish() handed over and the disconnection (waiting at most a few seconds), so the last
// values before a configuration change still reach the broker.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config/settings.h"
#include "mqtt/mosq_lib.h"

struct mosquitto;

namespace tarn {

struct MosqDeleter {
    void operator()(mosquitto* m) const;
};
using MosqHandle = std::unique_ptr<mosquitto, MosqDeleter>;

class MqttPub {
public:
    explicit MqttPub(const MqttConfig& config);
    ~MqttPub();
    MqttPub(const MqttPub&) = delete;
    MqttPub& operator=(const MqttPub&) = delete;

    // Copies the broker url into `host` and the low 16 bits of the port into `port`:
    // 0 on success, -1 (logged, both untouched) when the url does not fit `host`.
    int fill_mq_pars(const MqttConfig& config);
    bool is_connected() const { return connected; }
    // Hands one message to the library: QoS 0, payload up to its first NUL byte.
    // Returns the library's result code (0 = success).
    int publish(const std::string& topic, const std::string& payload, bool retain = false);
    // Blocks until the library reports a successful reconnection.
    void reconnect();

    char host[128] = {};
    uint16_t port = 0;
    MosqHandle mosq;
    bool connected = false;

private:
    static void on_connect(mosquitto* m, void* self, int rc);
    static void on_disconnect(mosquitto* m, void* self, int rc);
    void start_network();
    void run_network();
    void hold_network(bool hold);
    void stop_network();

    MosqLib lib;

    std::thread network;
    std::mutex net_mutex;
    std::condition_variable net_cv;
    bool net_stop = false;
    bool net_hold = false;
    bool net_held = false;
    bool link_up = false;      // the broker accepted the session (set from the loop)
    bool link_closed = false;  // the link went down since the destructor asked
};

}  // namespace tarn
