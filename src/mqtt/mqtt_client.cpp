/*
 * Drives one libmosquitto handle on its owner's thread: start() begins an attempt, and turns of
 * the library's loop run the static callbacks, which find the client through the user pointer,
 * record what happened and call the owner's hooks. The field `connack` joins the two halves:
 * forget_link() sets it to -1, on_connect() stores the broker's answer, and connect_and_wait()
 * loops until it changes, an error comes or a bound passes. Login, will, TLS and the address from
 * aim() have to be in place before the start() that uses them. Bytes can also bypass the library
 * through write_direct(), which ends a failed connection with drop_link().
 */
#include "mqtt/mqtt_client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <spdlog/spdlog.h>

#include "core/shown.h"
#include "core/stats.h"

namespace tarn {

namespace {

std::string takeover_name(const MqttClientSetup& s) {
    return s.who + " (" + (s.client_id.empty() ? std::string("library id") : shown_text(s.client_id)) + ")";
}

// A property list the library made, freed with it.
struct PropertyList {
    mosquitto_property* list = nullptr;
    PropertyList() = default;
    // A copy would free the same list twice.
    PropertyList(const PropertyList&) = delete;
    PropertyList& operator=(const PropertyList&) = delete;
    ~PropertyList() { mosquitto_property_free_all(&list); }
};

// The refusal of a client id: 2 in MQTT 3.1.1, "Client Identifier not valid" in MQTT 5.
bool id_refused(int rc, MqttVersion version) {
    return version == MqttVersion::v5 ? rc == MQTT_RC_CLIENTID_NOT_VALID : rc == 2;
}
}  // namespace

std::vector<Endpoint> broker_list(const std::string& url, uint32_t port, const std::vector<Endpoint>& failover) {
    // Index 0 is the configured broker, matching the initial `current`, so the first next_broker()
    // moves on to the first failover entry.
    std::vector<Endpoint> brokers{Endpoint{url, port}};
    brokers.insert(brokers.end(), failover.begin(), failover.end());
    return brokers;
}

void MosqDeleter::operator()(mosquitto* m) const { mosquitto_destroy(m); }

// A failed step returns early and leaves `mosq` null, which usable() reports. `takeovers` is
// declared after `setup`, so takeover_name() reads the member already filled, not the argument
// moved from.
MqttClient::MqttClient(MqttClientSetup setup_, MqttClientHooks hooks_)
    : setup(std::move(setup_)), hooks(std::move(hooks_)), takeovers(takeover_name(setup)) {
    // Counted as down from the start, so that a client that never reaches its broker shows.
    stats().set_link_up(setup.name, false);
    if (lib.acquire() != MOSQ_ERR_SUCCESS) return;
    // A null id asks the library to make one up, which it allows only with a clean session;
    // otherwise no handle comes back. `this` returns as `self` in the callbacks, so the client has
    // to stay at one address.
    mosq.reset(mosquitto_new(setup.client_id.empty() ? nullptr : setup.client_id.c_str(), setup.clean_session, this));
    if (!mosq) return;
    mosquitto_connect_callback_set(mosq.get(), &MqttClient::on_connect);
    mosquitto_disconnect_callback_set(mosq.get(), &MqttClient::on_disconnect);
    mosquitto_publish_callback_set(mosq.get(), &MqttClient::on_publish);
    mosquitto_subscribe_callback_set(mosq.get(), &MqttClient::on_subscribe);
    mosquitto_message_callback_set(mosq.get(), &MqttClient::on_message);
    // Has to come after the plain message callback is set, because speak_v5() replaces it.
    if (setup.version == MqttVersion::v5) speak_v5();
    // QoS 1 messages go out as fast as the broker takes them; an owner that publishes
    // bounds how many wait for their acknowledgement instead of the library's small window.
    mosquitto_max_inflight_messages_set(mosq.get(), 0);
}

// The handle goes first, then the library use count (member order).
MqttClient::~MqttClient() {
    if (up) stats().set_link_up(setup.name, false);
}

void MqttClient::set_up(bool on) {
    // Only a change is passed on: a failed write followed by on_disconnect() reports one loss, not
    // two.
    if (on != up) stats().set_link_up(setup.name, on);
    up = on;
}

void MqttClient::speak_v5() {
    // The CONNECT packet names the protocol version, so it is chosen before the first attempt.
    mosquitto_int_option(mosq.get(), MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // The library calls both message callbacks when both are set, so leaving the plain one in
    // place would deliver each message twice.
    mosquitto_message_callback_set(mosq.get(), nullptr);
    mosquitto_message_v5_callback_set(mosq.get(), &MqttClient::on_message_v5);
    if (setup.clean_session) return;
    // A session that is not clean ends with the link in MQTT 5 unless the connection names
    // an expiry. The library keeps the CONNECT properties of its last v5 connect call for
    // every later connection, and stores them before it looks at the address, so a call
    // without an address hands them over without connecting; the asynchronous connect and
    // reconnect calls then carry them.
    PropertyList properties;
    mosquitto_property_add_int32(&properties.list, MQTT_PROP_SESSION_EXPIRY_INTERVAL, setup.session_expiry_s);
    // The call fails for want of an address, which is expected here, so its result is not looked
    // at.
    mosquitto_connect_bind_v5(mosq.get(), nullptr, -1, setup.keepalive_s, nullptr, properties.list);
}

int MqttClient::set_login() {
    if (!mosq) return MOSQ_ERR_INVAL;
    // No login is a valid setup and counts as success; a password without a login is not handed
    // over.
    if (setup.login.empty()) return MOSQ_ERR_SUCCESS;
    return mosquitto_username_pw_set(mosq.get(), setup.login.c_str(), setup.password.c_str());
}

int MqttClient::set_will() {
    if (!mosq) return MOSQ_ERR_INVAL;
    if (!setup.will) return MOSQ_ERR_SUCCESS;
    const MqttWill& will = *setup.will;
    // The will travels in the CONNECT packet, so a change made while connected takes effect with
    // the next connection. The payload goes by size, which keeps NUL bytes.
    return mosquitto_will_set(mosq.get(), will.topic.c_str(), static_cast<int>(will.payload.size()),
                              will.payload.data(), will.qos, will.retain);
}

int MqttClient::set_will(MqttWill will) {
    setup.will = std::move(will);
    return set_will();
}

int MqttClient::clear_will() {
    // Dropped from the setup too, or a later set_will() would bring the old will back.
    setup.will.reset();
    return mosq ? mosquitto_will_clear(mosq.get()) : MOSQ_ERR_INVAL;
}

void MqttClient::aim(const std::string& url, int port) {
    // A url exactly at the limit is taken: with a limit of 255, 255 bytes pass and 256 leave the
    // host empty. It is not shortened, as a cut name could belong to another host.
    if (setup.host_limit == 0 || url.size() <= setup.host_limit) {
        host_in_use = url;
    } else {
        host_in_use.clear();
    }
    port_in_use = port;
}

void MqttClient::next_broker() {
    if (!rotating()) return;
    // Moves on before aiming, so the very first broker has to be set with aim(). With three
    // brokers the index runs 1, 2, 0, 1.
    current = (current + 1) % setup.brokers.size();
    const Endpoint& next = setup.brokers[current];
    // The mask keeps the port within 0 to 65535, so the cast to int cannot turn negative.
    aim(next.url, static_cast<int>(next.port & 0xFFFFu));
}

bool MqttClient::apply_tls() {
    std::string error;
    // The qualified name reaches the free function; a plain apply_tls would find this member,
    // which takes no arguments.
    if (tarn::apply_tls(mosq.get(), setup.tls, tls_options_set, error)) return true;
    spdlog::error("{}: TLS{}: {}", setup.who, setup.tls_tag, error);
    return false;
}

void MqttClient::forget_link() {
    set_up(false);
    // Real answers are 0 or positive, so -1 keeps the result of the previous attempt from being
    // taken for this one's.
    connack = -1;
}

int MqttClient::start(bool fresh) {
    forget_link();
    const int rc = start_connect(setup.tls.enabled, [&] {
        // A reconnect goes back to the host and port the handle already holds, so a client that
        // rotates needs a full connect to reach the broker next_broker() chose.
        return fresh || rotating() ? mosquitto_connect_async(mosq.get(), host_in_use.c_str(), port_in_use, setup.keepalive_s)
                                   : mosquitto_reconnect_async(mosq.get());
    });
    if (rc == MOSQ_ERR_SUCCESS) answer.started();
    return rc;
}

int MqttClient::connect_and_wait(bool fresh, const std::function<bool()>& stop, std::chrono::milliseconds grace) {
    tls_diagnosis.clear();
    // The connect calls only start the link; the TCP connection, the TLS handshake and the
    // broker's answer (a refused login, for one) come while the loop runs, so the wait can
    // look at the stop request. The library's complaints matter while a connection is
    // being made, so its log hook is on meanwhile.
    const bool was_listening = listening;
    listen_to_library(true);
    int rc = start(fresh);
    bool silent = false;
    const auto begin = std::chrono::steady_clock::now();
    // `connack` changes inside mosquitto_loop() below, when on_connect() runs on this same thread.
    for (auto now = begin; rc == MOSQ_ERR_SUCCESS && connack < 0 && !silent; now = std::chrono::steady_clock::now()) {
        // During the grace time `stop` is not even asked: with 2 s of grace, a stop raised after
        // 0.5 s ends the wait on the first turn past 2 s. The break leaves `connack` at -1, which
        // becomes MOSQ_ERR_CONN_PENDING below.
        if (now - begin > grace && stop && stop()) break;
        silent = answer_overdue();
        // On a quiet link a turn lasts at most 50 ms, which sets how soon the two checks above
        // come round again.
        if (!silent) rc = mosquitto_loop(mosq.get(), mqtt_loop_turn_ms, 1);
    }
    answer.ended();
    // Puts the log hook back as the owner had it; what was collected stays in `tls_diagnosis` for
    // the report below.
    listen_to_library(was_listening);
    // Success from the loop only means that nothing broke. Without an answer (-1) it becomes
    // pending, with an answer such as 5 refused; an error code from the library is kept as it is.
    if (rc == MOSQ_ERR_SUCCESS && connack != 0) rc = connack < 0 ? MOSQ_ERR_CONN_PENDING : MOSQ_ERR_CONN_REFUSED;
    if (rc != MOSQ_ERR_SUCCESS) {
        report_tls_failure();
        // Leave no half-open link behind for the next attempt.
        mosquitto_disconnect(mosq.get());
        // An accept followed by a loop error has already marked the link up. When on_disconnect()
        // has marked it down before, this changes nothing.
        set_up(false);
    } else {
        announce_broker();
    }
    return rc;
}

bool MqttClient::answer_overdue() {
    if (!answer.overdue(socket())) return false;
    spdlog::error("{} ({}): broker {}:{} {}", setup.who, setup.label, shown(host_in_use), port_in_use,
                  answer.what_failed());
    // Ending the wait makes later calls return false, so a silent broker is logged once per
    // attempt.
    answer.ended();
    return true;
}

void MqttClient::report_tls_failure() {
    if (!setup.tls.enabled) return;
    const std::string cause = tls_diagnosis.cause(setup.tls, host_in_use);
    if (!cause.empty()) {
        spdlog::error("{}: TLS connection{} to {}:{} failed: {}", setup.who, setup.tls_tag, shown(host_in_use),
                      port_in_use, shown(cause));
    }
    // Cleared even when no cause was found, so that lines from this attempt cannot explain a later
    // failure.
    tls_diagnosis.clear();
}

void MqttClient::announce_broker() {
    const std::string broker = host_in_use + ":" + std::to_string(port_in_use);
    // With a single broker the log line is left out, but the stats below are still told.
    if (rotating()) {
        spdlog::info("{} ({}): connected to broker {}:{}", setup.who, setup.label, shown(host_in_use), port_in_use);
    }
    stats().set_broker(setup.name, broker);
}

void MqttClient::listen_to_library(bool on) {
    // Remembered even without a handle, because connect_and_wait() reads it to restore the hook.
    listening = on;
    if (mosq) mosquitto_log_callback_set(mosq.get(), on ? &MqttClient::on_log : nullptr);
}

int MqttClient::loop(int timeout_ms) { return mosq ? mosquitto_loop(mosq.get(), timeout_ms, 1) : MOSQ_ERR_INVAL; }

int MqttClient::loop_misc() { return mosq ? mosquitto_loop_misc(mosq.get()) : MOSQ_ERR_INVAL; }

bool MqttClient::want_write() const { return mosq && mosquitto_want_write(mosq.get()); }

// Both a missing handle and a missing connection give -1, which peer_closed() takes as closed and
// wait_writable() as failed.
int MqttClient::socket() const { return mosq ? mosquitto_socket(mosq.get()) : -1; }

int MqttClient::disconnect() { return mosq ? mosquitto_disconnect(mosq.get()) : MOSQ_ERR_INVAL; }

long MqttClient::write_direct(const char* bytes, size_t length) {
    const int fd = socket();
    if (fd < 0) {
        set_up(false);
        return -1;
    }
    // On a TLS link the bytes have to pass through the session; sent raw on the socket they would
    // break its record stream.
    if (auto* tls = static_cast<SSL*>(mosquitto_ssl_get(mosq.get()))) {
        // SSL_get_error() also looks at the thread's error queue, so an entry left by an earlier
        // call could make a mere "try again" look like a failure.
        ERR_clear_error();
        // SSL_write() takes an int, so a longer buffer is clipped, and the count returned tells
        // the caller where to go on.
        const int n = SSL_write(tls, bytes, static_cast<int>(std::min<size_t>(length, INT32_MAX)));
        if (n > 0) return n;
        const int why = SSL_get_error(tls, n);
        // Wanting to read also means that nothing can be taken now; wait_writable() polls for
        // input as well on TLS links for this reason.
        if (why == SSL_ERROR_WANT_WRITE || why == SSL_ERROR_WANT_READ) return 0;
        drop_link();
        return -1;
    }
    for (;;) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which ends the process by default; with it the call fails with EPIPE.
        const ssize_t n = ::send(fd, bytes, length, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        drop_link();
        return -1;
    }
}

void MqttClient::drop_link() {
    const int fd = socket();
    // Shut down but not closed: the descriptor still belongs to the library, and closing it here
    // could let its number be reused while the library still holds it.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    set_up(false);
}

bool MqttClient::peer_closed() const {
    pollfd p{socket(), POLLRDHUP, 0};
    if (p.fd < 0) return true;
    // POLLRDHUP has to be asked for, while the other three are reported regardless. With a timeout
    // of 0, a quiet socket or a failed poll counts as not closed.
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool MqttClient::wait_writable(int timeout_ms) const {
    pollfd p{socket(), POLLOUT, 0};
    if (p.fd < 0) return false;
    // A TLS session may need to read before it writes again (a key update): either wakes it.
    if (mosquitto_ssl_get(mosq.get()) != nullptr) p.events |= POLLIN;
    const int n = ::poll(&p, 1, timeout_ms);
    // A signal that interrupts the poll says nothing about the connection, so it counts as still
    // usable.
    if (n < 0) return errno == EINTR;
    // A timeout also gives true: the result says that the connection has not failed, not that
    // there is room, so the next write_direct() may still take 0.
    return n == 0 || (p.revents & (POLLERR | POLLNVAL)) == 0;
}

int MqttClient::subscribe(const std::string& filter, int qos, int* mid) {
    if (!mosq) return MOSQ_ERR_INVAL;
    return mosquitto_subscribe(mosq.get(), mid, filter.c_str(), qos);
}

namespace {
// The filters as the library's multi-filter calls take them.
std::vector<char*> filter_list(const std::vector<std::string>& filters) {
    std::vector<char*> list;
    list.reserve(filters.size());
    // The pointers borrow from `filters`, which has to stay alive and unchanged until the library
    // call returns. The cast only fits the C signature.
    for (const auto& f : filters) list.push_back(const_cast<char*>(f.c_str()));
    return list;
}
}  // namespace

int MqttClient::subscribe(const std::vector<std::string>& filters, int qos) {
    if (!mosq) return MOSQ_ERR_INVAL;
    std::vector<char*> list = filter_list(filters);
    // No message id is asked for, so the caller cannot match a later `subscribed` hook to this
    // request.
    return mosquitto_subscribe_multiple(mosq.get(), nullptr, static_cast<int>(list.size()), list.data(), qos, 0,
                                        nullptr);
}

int MqttClient::unsubscribe(const std::string& filter) {
    if (!mosq) return MOSQ_ERR_INVAL;
    return mosquitto_unsubscribe(mosq.get(), nullptr, filter.c_str());
}

int MqttClient::unsubscribe(const std::vector<std::string>& filters, int* mid) {
    if (!mosq) return MOSQ_ERR_INVAL;
    std::vector<char*> list = filter_list(filters);
    return mosquitto_unsubscribe_multiple(mosq.get(), mid, static_cast<int>(list.size()), list.data(), nullptr);
}

int MqttClient::publish(const std::string& topic, const char* bytes, size_t length, int qos, bool retain, int* mid) {
    const int rc = mosquitto_publish(mosq.get(), mid, topic.c_str(), static_cast<int>(length), bytes, qos, retain);
    // Just these two codes mean a lost connection; another error, such as a payload too large,
    // leaves the link up.
    if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) set_up(false);
    return rc;
}

int MqttClient::publish(const std::string& topic, const char* bytes, size_t length, int qos, bool retain, int* mid,
                        const std::string& correlation) {
    if (correlation.empty() || !speaks_v5()) return publish(topic, bytes, length, qos, retain, mid);
    PropertyList properties;
    int rc = mosquitto_property_add_binary(&properties.list, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                           static_cast<uint16_t>(std::min<size_t>(correlation.size(), 0xFFFF)));
    // Nothing is sent when the property cannot be built, since the receiver could not match an
    // answer without it to its request.
    if (rc != MOSQ_ERR_SUCCESS) return rc;
    rc = mosquitto_publish_v5(mosq.get(), mid, topic.c_str(), static_cast<int>(length), bytes, qos, retain,
                              properties.list);
    if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) up = false;
    return rc;
}

void MqttClient::on_connect(mosquitto*, void* self, int rc) {
    auto* client = static_cast<MqttClient*>(self);
    const MqttClientSetup& s = client->setup;
    client->answer.ended();
    client->connack = rc;
    // The state is set before the owner's hook runs, so a hook that subscribes or publishes
    // already finds link_up() true.
    client->set_up(rc == 0);
    if (rc == 0) {
        client->takeovers.accepted();
    } else {
        spdlog::error("{}: connect err: {}", s.who, rc);
        if (id_refused(rc, s.version)) {
            spdlog::error("{}: the broker refused the client id {} (identifier rejected)", s.who,
                          shown(s.client_id.empty() ? "(made up by the library)" : s.client_id));
        } else if (s.version == MqttVersion::v5 && (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == 1)) {
            // Code 1 is the MQTT 3.1.1 answer for an unacceptable protocol version, which an older
            // broker may send even to an MQTT 5 connect.
            spdlog::error("{}: the broker does not speak MQTT 5; set the mqtt version to \"3.1.1\" (RabbitMQ's "
                          "MQTT plugin speaks 3.1.1 only)",
                          s.who);
        } else if (s.explain_refusal) {
            // The two versions number their refusals differently: "not authorized" is 5 in MQTT
            // 3.1.1 and 135 in MQTT 5, so each needs its own text function.
            spdlog::error("{}: the broker refused the connection: {}", s.who,
                          s.version == MqttVersion::v5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc));
        }
    }
    if (client->hooks.connected) client->hooks.connected(rc);
}

void MqttClient::on_disconnect(mosquitto*, void* self, int rc) {
    auto* client = static_cast<MqttClient*>(self);
    // A link lost after an answer says nothing about the protocol version, hence the test of
    // `connack`. The flag keeps the hint to once per client, however often it retries.
    if (rc != 0 && client->connack < 0 && client->speaks_v5() && !client->told_v5_unanswered) {
        // A broker that only speaks 3.1.1 may close the link on an MQTT 5 CONNECT without a word.
        client->told_v5_unanswered = true;
        spdlog::error("{}: the broker closed the connection without answering the MQTT 5 connect; a broker that "
                      "does not speak MQTT 5 does that (RabbitMQ's MQTT plugin speaks 3.1.1 only): set the mqtt "
                      "version to \"3.1.1\"",
                      client->setup.who);
    }
    client->answer.ended();
    // Marked down before the hook, so the owner sees the final state and may plan its next attempt
    // from there.
    client->set_up(false);
    if (client->hooks.disconnected) client->hooks.disconnected(rc);
    if (rc != 0) client->takeovers.dropped();  // 0: our own disconnection
}

void MqttClient::on_publish(mosquitto*, void* self, int mid) {
    auto* client = static_cast<MqttClient*>(self);
    if (client->hooks.published) client->hooks.published(mid);
}

void MqttClient::on_subscribe(mosquitto*, void* self, int mid, int, const int*) {
    auto* client = static_cast<MqttClient*>(self);
    if (client->hooks.subscribed) client->hooks.subscribed(mid);
}

void MqttClient::on_message(mosquitto*, void* self, const mosquitto_message* message) {
    auto* client = static_cast<MqttClient*>(self);
    if (!client->hooks.message) return;
    const auto* bytes = static_cast<const char*>(message->payload);
    // A negative length would turn into a huge size_t, so it counts as empty, as a null payload
    // does.
    const size_t length = bytes == nullptr || message->payloadlen <= 0 ? 0 : static_cast<size_t>(message->payloadlen);
    client->hooks.message(MqttIncoming{message->topic, bytes, length, message->retain});
}

void MqttClient::on_message_v5(mosquitto*, void* self, const mosquitto_message* message,
                               const mosquitto_property* properties) {
    auto* client = static_cast<MqttClient*>(self);
    if (!client->hooks.message) return;
    const auto* bytes = static_cast<const char*>(message->payload);
    const size_t length = bytes == nullptr || message->payloadlen <= 0 ? 0 : static_cast<size_t>(message->payloadlen);
    MqttIncoming incoming{message->topic, bytes, length, message->retain};
    char* response = nullptr;
    if (mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &response, false) != nullptr &&
        response != nullptr) {
        incoming.response_topic = response;
    }
    // The library allocated this string for the caller, and it has been copied above. When the
    // property is absent the pointer is null, which free() accepts.
    std::free(response);
    void* data = nullptr;
    uint16_t data_length = 0;
    if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &data, &data_length, false) != nullptr &&
        data != nullptr) {
        // Assigned with its length, because correlation data may contain NUL bytes that a C string
        // copy would stop at.
        incoming.correlation.assign(static_cast<const char*>(data), data_length);
    }
    std::free(data);
    // `incoming` holds its own copies of both properties, so the library's buffers can be gone by
    // now; topic and payload still point into `message`.
    client->hooks.message(incoming);
}

void MqttClient::on_log(mosquitto* m, void* self, int level, const char* text) {
    // The library passes the client as user pointer, but the collector is given the client's
    // `tls_diagnosis`, so the lines gather where report_tls_failure() reads them.
    TlsDiagnosis::on_log(m, &static_cast<MqttClient*>(self)->tls_diagnosis, level, text);
}

}  // namespace tarn
