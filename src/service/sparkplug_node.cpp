/*
 * Runs a Sparkplug B edge node over one MQTT connection. Ports put values and session marks into
 * `hub.data`; run() takes them in batches, turns them into DBIRTH, DDATA and DDEATH, and routes
 * DCMD metrics back to the queue of the port concerned. The order is fixed: connect() settles
 * bdSeq and registers the will, births() restarts the sequence with NBIRTH and the DBIRTHs, and
 * only then may data flow. Incoming messages mostly set flags that run() acts on between its
 * steps. While the node is offline, changed values go to the spool if there is one, and a standby
 * member only watches the active one's bdSeq.
 */
#include "service/sparkplug_node.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include <mosquitto.h>
#include <nlohmann/json.hpp>
#include <open62541/types.h>
#include <spdlog/spdlog.h>

#include "config/sparkplug_config.h"
#include "core/role.h"
#include "core/shown.h"
#include "core/stats.h"
#include "mqtt/mqtt_client.h"
#include "mqtt/spool.h"
#include "opc/sparkplug_metric.h"
#include "opc/topics.h"

namespace tarn {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using SpMetric = sparkplug::Payload_Metric;
using SpPayload = sparkplug::Payload;

// The pause after a failed attempt, for the node's own connection and for a standby's watching
// link alike: both go through `next_attempt`.
constexpr auto node_reconnect_pause = seconds(2);
// A device whose port's session came back is born with its first values, or after this
// long with what is known (a port that reads slowly).
constexpr auto birth_wait = seconds(2);
// How often the node's own metrics are looked at for NDATA.
constexpr auto node_data_period = seconds(5);
// How long an orderly end waits for NDEATH to be acknowledged, and for the disconnection.
constexpr auto death_wait = seconds(2);

// Announced as false in NBIRTH, matched by name when an NCMD comes in, and sent as true by a
// standby. It has no alias, so the text has to agree in all three places.
const char* const rebirth_name = "Node Control/Rebirth";

uint64_t node_now_ms() { return sparkplug_time(UA_DateTime_now()); }

// Group "plant" and edge node "line1" give `<dir>/sparkplug-plant-line1.bdseq`, so nodes with
// different ids can share one state directory.
std::string state_file(const std::string& dir, const SparkplugConfig& config) {
    return dir + "/sparkplug-" + config.group + "-" + config.edge_node + ".bdseq";
}

// True when both hold the same value and quality (the time aside): the exception test.
bool same_value(const SpMetric& a, const SpMetric& b) {
    // A value that turns null, or keeps its number under another datatype, counts as a change. The
    // switch below may then read `b` through the value case of `a`.
    if (a.is_null() != b.is_null() || a.value_case() != b.value_case() || a.datatype() != b.datatype()) return false;
    if (a.has_properties() != b.has_properties()) return false;
    if (a.has_properties() && a.properties().SerializeAsString() != b.properties().SerializeAsString()) return false;
    switch (a.value_case()) {
        case SpMetric::kIntValue: return a.int_value() == b.int_value();
        case SpMetric::kLongValue: return a.long_value() == b.long_value();
        case SpMetric::kFloatValue: {
            const float x = a.float_value(), y = b.float_value();
            // Comparing bits makes a repeated NaN equal to itself. With == it would differ from
            // itself each time and be sent on every read.
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        case SpMetric::kDoubleValue: {
            const double x = a.double_value(), y = b.double_value();
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        case SpMetric::kBooleanValue: return a.boolean_value() == b.boolean_value();
        case SpMetric::kStringValue: return a.string_value() == b.string_value();
        case SpMetric::kBytesValue: return a.bytes_value() == b.bytes_value();
        // Two nulls arrive here with no value set; datatype and properties were already found
        // equal, so nothing is left to differ.
        default: return true;
    }
}

// The node's own metrics beside bdSeq and the rebirth flag: counters and port states.
struct NodeMetric {
    std::string name;
    uint64_t alias;
    uint32_t datatype;
    // One return type serves both datatypes: a Boolean metric reads as 0 or 1 and is turned back
    // into a bool when it is published.
    std::function<uint64_t()> read;
    // The value last put into NBIRTH or NDATA; node_data() leaves the metric out while read()
    // still returns this.
    uint64_t sent = 0;
};

// Takes no lock of its own. Its state belongs to the thread in run() and to the client hook
// on_message(), which leaves births and the end of a session to run() by setting `rebirth` or
// `host_offline`.
class SparkplugNode {
public:
    SparkplugNode(const OpcConfig& config, SparkplugHub& hub, ChangedConfig& run_control);
    void run();

private:
    struct DeviceState {
        // Points into SparkplugNode::layout, whose elements must therefore stay where they are.
        const SparkplugDevice* layout;
        std::unordered_map<std::string, size_t> by_name;
        // Survives the end of the node's session and of the port's, so a later birth can announce
        // known values instead of nulls.
        std::vector<std::optional<SpMetric>> last;  // by metric index: the last value taken
        bool alive = false;    // its port has a session
        bool born = false;     // DBIRTH sent in this node session
        bool pending = false;  // alive, DBIRTH due
        bool fresh = false;    // values came since the birth was due
        steady_clock::time_point pending_since{};
        // The DDATA being gathered from the values taken at once; kept between takes so
        // that its metrics are reused rather than made anew for every value.
        SpPayload data;
        // Keeps the device from being listed twice when several of its metrics change in one
        // batch.
        bool gathering = false;  // listed in `gathering`
    };

    bool stop() const { return run_control.is_changed(); }
    bool connect();
    void end_session(bool orderly);
    void births();
    void device_birth(DeviceState& d);
    void take_data();
    void take_metric(DeviceState& d, size_t index, const std::string& bytes);
    void take_mark(const msg& m);
    void node_data(bool force);
    void on_message(const MqttIncoming& in);
    void on_command(DeviceState& d, const SpPayload& payload);
    void on_state(const std::string& text);
    bool publish(const std::string& topic, SpPayload& payload, bool sequenced, int qos = 0);
    void flush(milliseconds bound);
    SpPayload death_payload() const;
    // The bdSeq metric of this connection (name, datatype UInt64, the payload's time).
    void add_bdseq(SpPayload& p) const;
    DeviceState* device(const std::string& id);
    uint32_t birth_datatype(const DeviceState& d, size_t i) const;

    const OpcConfig& config;
    const SparkplugConfig& sp;
    SparkplugHub& hub;
    ChangedConfig& run_control;
    // Built once in the constructor and not resized afterwards, because every DeviceState points
    // at its element.
    std::vector<SparkplugDevice> layout;
    // A deque, because emplace_back leaves references to earlier elements valid; `by_id`, `places`
    // and `by_alias` all hold pointers to these states.
    std::deque<DeviceState> devices;
    std::unordered_map<std::string, DeviceState*> by_id;
    // Every metric by the value topic its port hands it over on, and all of them in the
    // order a polling pass reads them: a value is most often the one after the last.
    struct MetricPlace {
        // The key inside `by_topic`. Rehashing an unordered_map does not move its elements, so the
        // pointer holds as long as the entry is not erased.
        const std::string* topic;
        DeviceState* device;
        size_t index;
    };
    std::unordered_map<std::string, size_t> by_topic;  // into `places`
    std::vector<MetricPlace> places;
    size_t next_place = 0;  // where the value after the last one taken probably is
    const MetricPlace* place_of(const std::string& topic);
    std::vector<DeviceState*> gathering;  // devices with metrics in `data`, in the order they came
    SpMetric incoming;                    // the value being taken
    // One table for the aliases of all devices, so a lookup must also check that the metric
    // belongs to the device addressed.
    std::unordered_map<uint64_t, std::pair<DeviceState*, size_t>> by_alias;
    std::vector<NodeMetric> node_metrics;
    std::unique_ptr<MqttClient> client;
    // -1 until the first connect(); from then on 0 to 255.
    int bdseq = -1;
    bool bdseq_kept = false;  // the last attempt failed: its bdSeq is used again
    // The number the next sequenced message will carry, 0 to 255.
    uint64_t seq = 0;
    // With a primary host configured, this can stay true for a long time while `online` is still
    // false.
    bool session = false;   // connected, subscribed
    bool online = false;    // births sent: data may flow
    bool rebirth = false;   // births due: asked for by NCMD, or the primary host came online
    bool host_offline = false;  // the primary host said offline: the session ends
    std::optional<int64_t> host_since;  // timestamp of the host's last online STATE
    steady_clock::time_point next_attempt{};
    steady_clock::time_point next_node_data{};
    Batch<msg> batch;
    // Standby: the link that watches the active member's NBIRTH, and the bdSeq it carried.
    bool watching = false;
    int active_bdseq = -1;
    void watch_active_member();
    // History: with a buffer, what changed while the node was not online is kept here and
    // replayed after the births as historical DDATA, oldest first.
    std::unique_ptr<Spool> spool;
    // Filled only when `spool` is set; keep_history() relies on that and uses the spool without
    // testing it.
    std::vector<std::pair<std::string, std::string>> to_keep;  // device id, metric
    // The id of the last record dealt with; the next read of the spool starts from it.
    int64_t replayed_through = 0;
    void keep_history();
    void replay_history();
};

// Indexes every metric by name, value topic and alias, numbers the node's own metrics after the
// devices' ones, and prepares the client and the optional spool. Nothing connects here; run() does
// that.
SparkplugNode::SparkplugNode(const OpcConfig& config, SparkplugHub& hub, ChangedConfig& run_control)
    : config(config), sp(config.sparkplug), hub(hub), run_control(run_control), layout(sparkplug_layout(config.ports)) {
    uint64_t alias = 1;
    for (const SparkplugDevice& d : layout) {
        DeviceState& state = devices.emplace_back();
        state.layout = &d;
        state.last.resize(d.metrics.size());
        for (size_t i = 0; i < d.metrics.size(); ++i) {
            state.by_name.emplace(d.metrics[i].param->name, i);
            // Has to match, character for character, the topic under which the port queues the
            // value. Otherwise place_of() finds nothing and the value is handled as a session
            // mark.
            const auto placed = by_topic.emplace("/devices/" + d.id + "/controls/" + d.metrics[i].param->name,
                                                 places.size());
            if (placed.second) places.push_back(MetricPlace{&placed.first->first, &state, i});
            by_alias.emplace(d.metrics[i].alias, std::make_pair(&state, i));
            // Leaves `alias` one past the last metric's. If that one has 40, the ten counters
            // below take 41 to 50 and the first port gets 51. This counts on the layout numbering
            // its metrics in ascending order.
            alias = d.metrics[i].alias + 1;
        }
        if (!by_id.emplace(d.id, &state).second) {
            spdlog::error("Sparkplug: device id {} is used twice; the second one is not published", shown(d.id));
        }
    }
    const std::pair<const char*, Counter*> counters[] = {
        {"Bridge/values_read", &stats().values_read},           {"Bridge/values_published", &stats().values_published},
        {"Bridge/values_dropped", &stats().values_dropped},     {"Bridge/read_errors", &stats().read_errors},
        {"Bridge/commands_received", &stats().commands_received}, {"Bridge/commands_written", &stats().commands_written},
        {"Bridge/commands_refused", &stats().commands_refused}, {"Bridge/commands_failed", &stats().commands_failed},
        {"Bridge/opc_reconnects", &stats().opc_reconnects},     {"Bridge/mqtt_reconnects", &stats().mqtt_reconnects}};
    for (const auto& [name, counter] : counters) {
        // The init-capture copies the pointer; before C++20 a structured binding cannot be
        // captured by its plain name.
        node_metrics.push_back(NodeMetric{name, alias++, spdt::UInt64, [counter = counter] { return counter->load(); }});
    }
    for (size_t p = 0; p < config.ports.size(); ++p) {
        // Port statistics are numbered from 1, while config.ports is indexed from 0.
        const auto id = static_cast<unsigned int>(p + 1);
        node_metrics.push_back(NodeMetric{"Ports/" + config.ports[p].name + "/connected", alias++, spdt::Boolean,
                                          [id] { return stats().port(id).connected.load() ? 1u : 0u; }});
    }

    MqttClientSetup s;
    s.who = "Sparkplug";
    s.label = shown_text(sp.group + "/" + sp.edge_node);
    s.name = "sparkplug";
    s.tls_tag = " (sparkplug)";
    if (!config.client_prefix.empty()) s.client_id = config.client_prefix + "_sparkplug";
    // The broker keeps no subscriptions or queued messages from an earlier session, so a DCMD sent
    // while the node was away is not written late.
    s.clean_session = true;  // MQTT 5: clean start, session expiry 0
    s.version = config.mqtt_config.version;
    s.login = config.mqtt_config.login;
    s.password = config.mqtt_config.password;
    s.tls = config.mqtt_config.tls;
    s.brokers = broker_list(config.mqtt_config.url, config.mqtt_config.port, config.mqtt_config.failover);
    s.explain_refusal = true;
    client = std::make_unique<MqttClient>(
        std::move(s), MqttClientHooks{nullptr, [](int rc) { spdlog::info("Sparkplug: disconnected, rc: {}", rc); },
                                      nullptr, nullptr, [this](const MqttIncoming& in) { on_message(in); }});
    client->aim(config.mqtt_config.url, static_cast<int>(config.mqtt_config.port));
    if (config.buffer.enabled) {
        // Instance "a" gives the spool name "a-sparkplug", an empty one "uaferry-sparkplug".
        spool = std::make_unique<Spool>(config.buffer,
                                        (config.instance.empty() ? std::string("uaferry") : config.instance) + "-sparkplug");
        if (!spool->usable()) {
            spdlog::error("Sparkplug: without its buffer, values are not kept while the node is offline");
            // From here on a null `spool` means "no history": take_metric() counts offline changes
            // as dropped and replay_history() returns at once.
            spool.reset();
        }
    }
    client->listen_to_library(config.mqtt_config.tls.enabled);
    client->set_login();
}

// Tries the place after the last hit before hashing the topic. After place 4 it compares with
// place 5; on a match the map is not touched. At the end of a pass `next_place` equals the size,
// so the first value of the next pass goes through the map and sets the run going again. Returns
// null for topics that are no metric, such as session marks.
const SparkplugNode::MetricPlace* SparkplugNode::place_of(const std::string& topic) {
    size_t at = next_place;
    if (at >= places.size() || *places[at].topic != topic) {
        const auto it = by_topic.find(topic);
        if (it == by_topic.end()) return nullptr;
        at = it->second;
    }
    next_place = at + 1;
    return &places[at];
}

SparkplugNode::DeviceState* SparkplugNode::device(const std::string& id) {
    const auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : it->second;
}

// Serves as the will and as the NDEATH of an orderly end. Both carry the bdSeq of the current
// NBIRTH, by which a host tells which session has died.
SpPayload SparkplugNode::death_payload() const {
    SpPayload p;
    p.set_timestamp(node_now_ms());
    add_bdseq(p);
    return p;
}

// The payload's timestamp must be set before the call, since the metric copies it, and `bdseq`
// must already have been assigned by connect().
void SparkplugNode::add_bdseq(SpPayload& p) const {
    SpMetric* m = p.add_metrics();
    m->set_name("bdSeq");
    m->set_timestamp(p.timestamp());
    m->set_datatype(spdt::UInt64);
    m->set_long_value(static_cast<uint64_t>(bdseq));
}

// Sends one payload. NBIRTH, NDATA, DBIRTH, DDATA and DDEATH are sequenced; they share one
// counter, so they have to pass through here in the order hosts are to see them.
bool SparkplugNode::publish(const std::string& topic, SpPayload& payload, bool sequenced, int qos) {
    if (sequenced) {
        payload.set_seq(seq);
        // After 255 comes 0. The number is used up even when the publish below fails, so a host
        // sees a gap where the message is missing.
        seq = (seq + 1) % 256;
    }
    const std::string bytes = payload.SerializeAsString();
    const int rc = client->publish(topic, bytes.data(), bytes.size(), qos, false, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        spdlog::error("Sparkplug: publish on {} failed: {}", shown(topic), rc);
        return false;
    }
    spdlog::debug("Sparkplug: sent {} ({} metrics, seq {})", shown(topic), payload.metrics_size(),
                  sequenced ? std::to_string(payload.seq()) : std::string("-"));
    return true;
}

// Turns the client's loop until nothing waits to be written, the link drops or `bound` has passed;
// the last turn may overrun the bound. Messages may arrive meanwhile, which is one reason why
// on_message() only sets flags for births.
void SparkplugNode::flush(milliseconds bound) {
    const auto until = steady_clock::now() + bound;
    while (client->link_up() && client->want_write() && steady_clock::now() < until) client->loop(mqtt_loop_turn_ms);
}

// One step of a standby's work, called again and again by run(): it notices a lost link, connects
// when the pause is over, or turns the client's loop. The link exists to learn the active member's
// bdSeq, so that a takeover can start above it.
void SparkplugNode::watch_active_member() {
    const auto now = steady_clock::now();
    if (watching && !client->link_up()) {
        watching = false;
        next_attempt = now + node_reconnect_pause;
    }
    if (!watching) {
        if (now < next_attempt) {
            // Returns early when a value arrives, so that the caller can empty the queue again.
            hub.data.wait_nonempty(milliseconds(100));
            return;
        }
        // A will left from this member's own time as edge node would have the broker announce the
        // active member's node as dead when this link breaks.
        client->clear_will();
        if ((!config.mqtt_config.tls.enabled || client->apply_tls()) &&
            client->connect_and_wait(true, [this] { return stop() || role().active(); }, milliseconds(0)) ==
                MOSQ_ERR_SUCCESS) {
            watching = true;
            client->subscribe(sparkplug_topic(sp, "NBIRTH"), 1);
            // The active member's birth came before this link: ask it to be born again
            // (same bdSeq, a rebirth its hosts take in their stride).
            SpPayload ask;
            ask.set_timestamp(node_now_ms());
            SpMetric* m = ask.add_metrics();
            m->set_name(rebirth_name);
            m->set_timestamp(ask.timestamp());
            m->set_datatype(spdt::Boolean);
            m->set_boolean_value(true);
            const std::string bytes = ask.SerializeAsString();
            client->publish(sparkplug_topic(sp, "NCMD"), bytes.data(), bytes.size(), 1, false, nullptr);
        } else {
            if (client->rotating()) client->next_broker();
            next_attempt = steady_clock::now() + node_reconnect_pause;
        }
        return;
    }
    client->loop(mqtt_loop_turn_ms);
}

// Opens a session as edge node. The will is part of MQTT's connect packet, so bdSeq has to be
// settled first and cannot change while the connection lasts; a rebirth repeats the same one. For
// example, if an attempt with 12 is refused, the next uses 12 again; once a connection with 12 has
// been made and lost, the following one takes 13.
bool SparkplugNode::connect() {
    // A connection the broker never took leaves no will behind: the next attempt keeps its
    // bdSeq. After a takeover the first is above the old active member's.
    if (!bdseq_kept) bdseq = next_bdseq(sp.state_dir, sp, std::max(bdseq, active_bdseq));
    // Set before the attempt and cleared only on success, so a failure of TLS setup and a refused
    // connection both keep the number.
    bdseq_kept = true;
    SpPayload will = death_payload();
    const std::string bytes = will.SerializeAsString();
    client->set_will(MqttWill{sparkplug_topic(sp, "NDEATH"), bytes, 1, false});
    if (!config.mqtt_config.tls.enabled || client->apply_tls()) {
        const int rc = client->connect_and_wait(true, [this] { return stop(); }, milliseconds(0));
        if (rc == MOSQ_ERR_SUCCESS) {
            bdseq_kept = false;
            session = true;
            online = false;
            host_offline = false;
            spdlog::info("Sparkplug: edge node {}/{} connected, bdSeq {}", shown(sp.group), shown(sp.edge_node), bdseq);
            // Commands are subscribed to before the births, so a host that answers NBIRTH at once
            // with an NCMD or DCMD is heard.
            client->subscribe(sparkplug_topic(sp, "NCMD"), 1);
            client->subscribe(sparkplug_topic(sp, "DCMD") + "/+", 1);
            if (!sp.primary_host.empty()) {
                // No births yet: the host's STATE sets `rebirth`, and run() then calls births().
                client->subscribe("spBv1.0/STATE/" + sp.primary_host, 1);
                spdlog::info("Sparkplug: waiting for primary host {} to be online", shown(sp.primary_host));
            } else {
                births();
            }
            return true;
        }
        spdlog::error("Sparkplug: connection failed: {}", rc);
    }
    if (client->rotating()) client->next_broker();
    return false;
}

// A birth must name a datatype even for a metric never read. The last value's own type comes
// first, then the one from the layout, and String when both are unknown.
uint32_t SparkplugNode::birth_datatype(const DeviceState& d, size_t i) const {
    const auto& last = d.last[i];
    if (last && last->datatype() != spdt::Unknown) return last->datatype();
    const uint32_t announced = d.layout->metrics[i].datatype;
    return announced != spdt::Unknown ? announced : spdt::String;
}

// Announces the whole node, for a new session as well as for a rebirth. NBIRTH takes seq 0 and the
// DBIRTHs follow with 1, 2 and so on; the data sent later continues that count.
void SparkplugNode::births() {
    seq = 0;
    SpPayload p;
    p.set_timestamp(node_now_ms());
    add_bdseq(p);
    SpMetric* m = p.add_metrics();
    m->set_name(rebirth_name);
    m->set_timestamp(p.timestamp());
    m->set_datatype(spdt::Boolean);
    m->set_boolean_value(false);
    for (NodeMetric& n : node_metrics) {
        m = p.add_metrics();
        m->set_name(n.name);
        // Name and alias are paired here; NDATA later sends the alias alone.
        m->set_alias(n.alias);
        m->set_timestamp(p.timestamp());
        m->set_datatype(n.datatype);
        // Makes this birth the baseline, so node_data() reports only what changes after it.
        n.sent = n.read();
        if (n.datatype == spdt::Boolean) {
            m->set_boolean_value(n.sent != 0);
        } else {
            m->set_long_value(n.sent);
        }
    }
    // When NBIRTH fails the node stays offline and the loop below sends no DBIRTH: a device cannot
    // be born under an unborn node.
    online = publish(sparkplug_topic(sp, "NBIRTH"), p, true);
    next_node_data = steady_clock::now() + node_data_period;
    for (DeviceState& d : devices) {
        // A new NBIRTH voids the earlier DBIRTHs, so each device has to be born again before it
        // may send DDATA.
        d.born = false;
        if (!online || !d.alive) continue;
        // A device whose session has just started is born with its first values, by the loop
        // (at most birth_wait later), not now with nulls.
        if (d.pending && !d.fresh && steady_clock::now() - d.pending_since < birth_wait) continue;
        device_birth(d);
    }
    flush(milliseconds(1000));
}

// Lists every metric of the device, known or not, because later DDATA identifies metrics by the
// aliases given here.
void SparkplugNode::device_birth(DeviceState& d) {
    SpPayload p;
    p.set_timestamp(node_now_ms());
    for (size_t i = 0; i < d.layout->metrics.size(); ++i) {
        SpMetric* m = p.add_metrics();
        // The copy comes first because it overwrites the whole metric; name, alias and datatype
        // are then set on top. The value keeps its own timestamp and quality.
        if (d.last[i]) *m = *d.last[i];
        m->set_name(d.layout->metrics[i].param->name);
        m->set_alias(d.layout->metrics[i].alias);
        m->set_datatype(birth_datatype(d, i));
        if (!d.last[i]) {
            m->set_timestamp(p.timestamp());
            m->set_is_null(true);
        }
    }
    d.pending = false;
    d.born = publish(sparkplug_topic(sp, "DBIRTH", d.layout->id), p, true);
}

// Records one value in `last` and decides where it goes: into the DDATA being gathered, into the
// history, or nowhere when it is unchanged or a coming DBIRTH will carry it.
void SparkplugNode::take_metric(DeviceState& d, size_t index, const std::string& bytes) {
    SpMetric& m = incoming;
    if (!m.ParseFromString(bytes)) return;
    if (!d.alive) {
        // Values come only while the port has a session: its start was lost on the way
        // (a full queue), so the device is born with these values.
        d.alive = d.pending = true;
        d.pending_since = steady_clock::now();
    }
    auto& last = d.last[index];
    // A value after a bad one says that it is good again.
    if (last && last->has_properties() && !m.has_properties() && !m.is_null()) set_sparkplug_quality(m, quality_good);
    // Must be worked out before `last` is overwritten below.
    const bool changed = !last || !same_value(*last, m);
    if (last) {
        *last = m;
    } else {
        last = m;
    }
    // Set for unchanged values too: after a new session even an equal value proves that the port
    // is reading again.
    if (d.pending) d.fresh = true;
    if (!changed) return;
    if (!online || !d.born) {
        // A device about to be born has its value in the birth; an offline node keeps it
        // for the history, or drops it.
        if (online) return;
        if (!spool) {
            ++stats().values_dropped;
            return;
        }
        SpMetric kept = m;
        kept.set_alias(d.layout->metrics[index].alias);
        // The DBIRTH that comes before any replay gives the datatype for this alias, so the record
        // need not carry it.
        kept.clear_datatype();
        to_keep.emplace_back(d.layout->id, kept.SerializeAsString());
        return;
    }
    SpMetric* data = d.data.add_metrics();
    *data = m;
    data->set_alias(d.layout->metrics[index].alias);
    // Cleared in the copy only; `last` keeps its datatype because birth_datatype() reads it.
    data->clear_datatype();
    if (!d.gathering) {
        d.gathering = true;
        gathering.push_back(&d);
    }
}

// The start ("birth") or end ("death") of a port's session for one of its devices.
void SparkplugNode::take_mark(const msg& m) {
    static const std::string prefix = "/devices/";
    // A mark's topic is "/devices/pump1" with nothing after the id. "/devices/pump1/controls/x"
    // that matched no metric is dropped here.
    if (m.topic.compare(0, prefix.size(), prefix) != 0 || m.topic.find('/', prefix.size()) != std::string::npos) return;
    DeviceState* d = device(m.topic.substr(prefix.size()));
    if (d == nullptr) return;
    if (m.value == sparkplug_birth_mark) {
        d->alive = true;
        d->pending = true;
        d->fresh = false;
        d->pending_since = steady_clock::now();
    } else if (m.value == sparkplug_death_mark) {
        // What the device sent before it died goes out first.
        if (d->data.metrics_size() > 0) {
            d->data.set_timestamp(node_now_ms());
            publish(sparkplug_topic(sp, "DDATA", d->layout->id), d->data, true);
            d->data.clear_metrics();
        }
        // Without a DBIRTH in this session there is nothing to declare dead.
        if (online && d->born) {
            SpPayload p;
            p.set_timestamp(node_now_ms());
            publish(sparkplug_topic(sp, "DDEATH", d->layout->id), p, true);
        }
        // `last` is left alone, so if the port comes back but reads slowly, its DBIRTH can carry
        // the earlier values.
        d->alive = d->born = d->pending = false;
    }
}

// Takes everything queued in one go and then sends at most one DDATA per device for it. Values and
// marks are handled in queue order, so a device's death separates what came before it from what
// follows.
void SparkplugNode::take_data() {
    if (!hub.data.take_all(batch)) return;
    for (const msg& m : batch) {
        if (const MetricPlace* place = place_of(m.topic)) {
            take_metric(*place->device, place->index, m.value);
        } else {
            take_mark(m);
        }
    }
    batch.clear();
    // All offline changes of the batch go to the spool in a single append.
    keep_history();
    size_t sent = 0;
    for (DeviceState* d : gathering) {
        d->gathering = false;
        SpPayload& p = d->data;
        // A death mark later in the same batch has already sent and cleared this device's metrics,
        // though the device is still listed.
        if (p.metrics_size() == 0) continue;
        p.set_timestamp(node_now_ms());
        if (publish(sparkplug_topic(sp, "DDATA", d->layout->id), p, true)) {
            stats().values_published += static_cast<uint64_t>(p.metrics_size());
        }
        p.clear_metrics();
        // With 200 devices the client is turned after messages 64, 128 and 192, so its outgoing
        // queue does not take the whole burst at once.
        if (++sent % 64 == 0) flush(milliseconds(200));
    }
    gathering.clear();
}

void SparkplugNode::keep_history() {
    if (to_keep.empty()) return;
    // `kept` may be less than what was offered; the rest counts as dropped.
    const size_t kept = spool->append(to_keep);
    stats().values_buffered += kept;
    stats().values_dropped += to_keep.size() - kept;
    to_keep.clear();
}

// Sends at most 500 records per call, so live data and incoming commands get their turn between
// chunks of a long history.
void SparkplugNode::replay_history() {
    if (!spool || !online || spool->count() == 0 || spool->deletes_failing()) return;
    constexpr size_t replay_chunk = 500;
    const auto records = spool->next(replayed_through, replay_chunk);
    const int64_t before = replayed_through;
    // Consecutive records of one device go out as one DDATA.
    SpPayload payload;
    DeviceState* current = nullptr;
    std::vector<std::pair<int64_t, size_t>> in_payload;
    // Records are marked delivered only after their DDATA was published. On failure
    // `replayed_through` stays put and a later call reads them again.
    const auto send = [&] {
        if (current == nullptr || payload.metrics_size() == 0) return true;
        payload.set_timestamp(node_now_ms());
        if (!publish(sparkplug_topic(sp, "DDATA", current->layout->id), payload, true)) return false;
        for (const auto& [id, size] : in_payload) {
            spool->delivered(id, size);
            spool->handed_over(id);
            replayed_through = id;
        }
        stats().values_replayed += in_payload.size();
        payload.clear_metrics();
        in_payload.clear();
        return true;
    };
    for (const Spool::Record& r : records) {
        DeviceState* d = device(r.topic);
        // A device whose birth is still due holds the replay until it is born.
        if (d != nullptr && !d->born) break;
        // A change of device closes the payload: records of A, A, B, A go out as three DDATA with
        // 2, 1 and 1 metrics, which keeps their order.
        if (d != current && !send()) break;
        current = d;
        SpMetric m;
        if (d == nullptr || !m.ParseFromString(r.payload)) {
            // A record of a device no longer configured, or one that does not parse, counts as
            // delivered; left in place it would come up again on each replay.
            spool->delivered(r.id, r.topic.size() + r.payload.size());
            replayed_through = r.id;
            continue;
        }
        m.set_is_historical(true);
        *payload.add_metrics() = std::move(m);
        in_payload.emplace_back(r.id, r.topic.size() + r.payload.size());
    }
    // Sends what was gathered for the last device, also when the loop broke off at a device not
    // yet born.
    send();
    spool->flush();
    if (replayed_through > before && spool->count() == 0) spdlog::info("Sparkplug: history replayed");
}

// Sends the node metrics that changed since they were last sent, and no NDATA at all when none
// did.
void SparkplugNode::node_data(bool force) {
    const auto now = steady_clock::now();
    if (!online || (!force && now < next_node_data)) return;
    next_node_data = now + node_data_period;
    SpPayload p;
    p.set_timestamp(node_now_ms());
    for (NodeMetric& n : node_metrics) {
        const uint64_t value = n.read();
        if (value == n.sent) continue;
        n.sent = value;
        SpMetric* m = p.add_metrics();
        m->set_alias(n.alias);
        m->set_timestamp(p.timestamp());
        if (n.datatype == spdt::Boolean) {
            m->set_boolean_value(value != 0);
        } else {
            m->set_long_value(value);
        }
    }
    if (p.metrics_size() > 0) publish(sparkplug_topic(sp, "NDATA"), p, true);
}

void SparkplugNode::on_message(const MqttIncoming& in) {
    if (in.topic == nullptr) return;
    const std::string topic = in.topic;
    // The length is passed along because an MQTT payload may contain zero bytes and need not end
    // in one; an absent payload becomes an empty string.
    const std::string text(in.payload == nullptr ? "" : in.payload, in.length);
    if (watching && topic == sparkplug_topic(sp, "NBIRTH")) {
        SpPayload birth;
        if (!birth.ParseFromString(text)) return;
        for (const SpMetric& m : birth.metrics()) {
            if (m.name() == "bdSeq" && m.value_case() == SpMetric::kLongValue && m.long_value() <= 255) {
                active_bdseq = static_cast<int>(m.long_value());
                spdlog::info("Sparkplug: standby; the active member's node has bdSeq {}", active_bdseq);
            }
        }
        return;
    }
    // Has to come before the parsing below: STATE is JSON text, not a Sparkplug payload.
    if (!sp.primary_host.empty() && topic == "spBv1.0/STATE/" + sp.primary_host) {
        on_state(text);
        return;
    }
    SpPayload payload;
    if (!payload.ParseFromString(text)) {
        spdlog::error("Sparkplug: {} is not a Sparkplug B payload; ignored", shown(topic));
        return;
    }
    if (topic == sparkplug_topic(sp, "NCMD")) {
        for (const SpMetric& m : payload.metrics()) {
            if (m.name() == rebirth_name && m.value_case() == SpMetric::kBooleanValue && m.boolean_value()) {
                spdlog::info("Sparkplug: rebirth asked for");
                // Before the host is online there is nothing to send again.
                rebirth = online;
            } else {
                spdlog::warn("Sparkplug: NCMD metric {} not known; ignored", shown(m.name()));
            }
        }
        return;
    }
    // The slash makes the rest of the topic the device id: "…/DCMD/line1/pump1" leaves "pump1".
    const std::string dcmd = sparkplug_topic(sp, "DCMD") + "/";
    if (topic.compare(0, dcmd.size(), dcmd) == 0) {
        DeviceState* d = device(topic.substr(dcmd.size()));
        if (d == nullptr) {
            spdlog::error("Sparkplug: DCMD for unknown device {}; ignored", shown(topic.substr(dcmd.size())));
            return;
        }
        on_command(*d, payload);
    }
}

// Finds each metric by alias, or by name when it has no alias, and queues it as a command for the
// device's port. An unknown metric is refused on its own; the others in the payload still go
// through.
void SparkplugNode::on_command(DeviceState& d, const SpPayload& payload) {
    const auto now = steady_clock::now();
    SyncQueue<msg>& queue = *hub.commands[d.layout->port_index];
    for (const SpMetric& m : payload.metrics()) {
        ++stats().commands_received;
        std::optional<size_t> index;
        if (m.has_alias()) {
            const auto it = by_alias.find(m.alias());
            // An alias that exists but belongs to another device is refused, or a DCMD for one
            // device could write to another.
            if (it != by_alias.end() && it->second.first == &d) index = it->second.second;
        } else if (m.has_name()) {
            const auto it = d.by_name.find(m.name());
            if (it != d.by_name.end()) index = it->second;
        }
        if (!index) {
            ++stats().commands_refused;
            spdlog::error("Sparkplug: DCMD for device {}: metric {} not known; not written", shown(d.layout->id),
                          m.has_alias() ? "alias " + std::to_string(m.alias()) : shown_text(m.name()));
            continue;
        }
        const SparkplugMetricEntry& entry = d.layout->metrics[*index];
        SpMetric command = m;
        // A host may leave the datatype out, since the birth announced it; filling in the same
        // type lets the command stand on its own in the queue.
        if (!command.has_datatype()) command.set_datatype(birth_datatype(d, *index));
        msg c;
        make_topic(c.topic, *d.layout->device, *entry.param);
        c.topic += "/on";
        c.value = command.SerializeAsString();
        c.at = now;
        if (!queue.push(std::move(c))) ++stats().commands_dropped;
    }
}

void SparkplugNode::on_state(const std::string& text) {
    // With exceptions switched off, bad JSON gives a discarded value that is not an object, and
    // the check below rejects it.
    const nlohmann::json state = nlohmann::json::parse(text, nullptr, false);
    const auto online_key = state.is_object() ? state.find("online") : state.end();
    const auto ts_key = state.is_object() ? state.find("timestamp") : state.end();
    // The order matters: both iterators are compared and dereferenced only once the value is known
    // to be an object and the key is known to exist.
    if (!state.is_object() || online_key == state.end() || !online_key->is_boolean() || ts_key == state.end() ||
        !ts_key->is_number_integer()) {
        spdlog::error("Sparkplug: STATE of {} is not {{\"online\": true|false, \"timestamp\": T}}: {}",
                      shown(sp.primary_host), shown(text));
        return;
    }
    const int64_t ts = ts_key->get<int64_t>();
    // An equal timestamp is accepted. After an online STATE with 1000, an offline one with 1000
    // counts and one with 900 is ignored as left over from an earlier session of the host.
    if (host_since && ts < *host_since) {
        spdlog::info("Sparkplug: STATE of {} older than the last one ({} < {}); ignored", shown(sp.primary_host), ts,
                     *host_since);
        return;
    }
    if (online_key->get<bool>()) {
        host_since = ts;
        if (!online) {
            spdlog::info("Sparkplug: primary host {} is online", shown(sp.primary_host));
            // Sent by the loop, not inside the library's call that brought the STATE.
            rebirth = true;
        }
    } else if (online) {
        spdlog::warn("Sparkplug: primary host {} is offline; the node dies and connects again",
                     shown(sp.primary_host));
        host_offline = true;
    }
    // Offline while the node waits (the retained STATE after a reconnection): it waits on.
}

// Ends the node's session. When orderly, the node sends NDEATH itself, because a normal MQTT
// disconnect makes the broker discard the will; otherwise the link is gone and the broker
// publishes the will instead.
void SparkplugNode::end_session(bool orderly) {
    if (orderly && client->link_up()) {
        SpPayload p = death_payload();
        int mid = 0;
        const std::string bytes = p.SerializeAsString();
        client->publish(sparkplug_topic(sp, "NDEATH"), bytes.data(), bytes.size(), 0, false, &mid);
        flush(death_wait);
        spdlog::info("Sparkplug: NDEATH sent, bdSeq {}", bdseq);
        client->disconnect();
        const auto until = steady_clock::now() + death_wait;
        while (client->link_up() && steady_clock::now() < until) client->loop(mqtt_loop_turn_ms);
    }
    session = online = false;
    // `alive` and `last` stay as they are, so the next births() can announce devices whose ports
    // kept running meanwhile.
    for (DeviceState& d : devices) d.born = false;
}

// Each pass first settles role and link, then turns the client's loop, then acts on the flags this
// may have set, and only then sends data. Every branch, connected or not, keeps emptying
// `hub.data`.
void SparkplugNode::run() {
    if (!client->usable()) {
        spdlog::critical("Sparkplug: the MQTT client could not be set up; the edge node is not published");
        return;
    }
    spdlog::info("Sparkplug: edge node {}/{} with {} devices", shown(sp.group), shown(sp.edge_node), devices.size());
    while (!stop()) {
        const auto now = steady_clock::now();
        // A standby member is no edge node: the active one is.
        if (!role().active()) {
            if (session) end_session(true);
            // Keeps `last` current on a standby, so that after a takeover the DBIRTHs have values
            // to announce.
            take_data();
            watch_active_member();
            continue;
        }
        // The watching link was made without a will, and a will can only be given when connecting,
        // so it is closed and connect() makes a new one.
        if (watching) {
            watching = false;
            client->disconnect();
            const auto until = steady_clock::now() + death_wait;
            while (client->link_up() && steady_clock::now() < until) client->loop(mqtt_loop_turn_ms);
        }
        if (session && !client->link_up()) {
            spdlog::error("Sparkplug: the link to the broker is down; the broker publishes NDEATH");
            ++stats().mqtt_reconnects;
            end_session(false);
            // The first attempt after a lost link is made at once; the pause applies only after
            // one has failed.
            next_attempt = now;
        }
        if (!session) {
            take_data();
            if (now < next_attempt) {
                // Waking for every value keeps the ports' queue from filling while away.
                hub.data.wait_nonempty(milliseconds(100));
                continue;
            }
            if (!connect()) next_attempt = steady_clock::now() + node_reconnect_pause;
            continue;
        }
        client->loop(mqtt_loop_turn_ms);
        if (host_offline) {
            end_session(true);
            // The primary host may be online at another broker of the list, so the node looks for
            // it there.
            if (client->rotating()) client->next_broker();
            continue;
        }
        if (rebirth) {
            rebirth = false;
            births();
        }
        take_data();
        for (DeviceState& d : devices) {
            if (online && d.pending && (d.fresh || steady_clock::now() - d.pending_since >= birth_wait)) {
                device_birth(d);
            }
        }
        // Comes after the births because replay_history() stops at the first record whose device
        // is not yet born.
        replay_history();
        node_data(false);
        flush(milliseconds(500));
    }
    if (session) end_session(true);
}

}  // namespace

// One command queue per port, in the order of the ports, so that on_command() can index them by
// `port_index`; each is created with a capacity of 1000.
SparkplugHub::SparkplugHub(uint32_t capacity, size_t ports) : data(capacity, false) {
    for (size_t i = 0; i < ports; ++i) commands.push_back(std::make_unique<SyncQueue<msg>>(1000, false));
}

// Picks the bdSeq after the higher of the stored one and `last_known`, and stores it before the
// caller connects, so a crash right after the connection does not bring the same number back.
// Stored 7 and last known 4 give 8; 255 gives 0; with neither known it starts at 0.
int next_bdseq(const std::string& state_dir, const SparkplugConfig& config, int last_known) {
    const std::string path = state_file(state_dir, config);
    int last = last_known;
    {
        std::ifstream in(path);
        int stored = -1;
        // A missing, unreadable or out-of-range file is passed over, and `last_known` alone
        // decides.
        if (in >> stored && stored >= 0 && stored <= 255) last = std::max(last, stored);
    }
    const int next = last < 0 ? 0 : (last + 1) % 256;
    std::error_code ec;
    // The error is not looked at here; a missing directory shows up as a failed write just below.
    std::filesystem::create_directories(state_dir, ec);
    // Written beside the real file and renamed over it, so an interrupted write leaves the old
    // number readable. The inner block closes the stream before the rename.
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << next << "\n";
        if (!out) {
            spdlog::error("Sparkplug: cannot write {}; bdSeq goes on in memory only", shown(temporary));
            return next;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        spdlog::error("Sparkplug: cannot write {}; bdSeq goes on in memory only", shown(path));
    }
    return next;
}

// Runs the edge node until `run_control` reports a change. A std::exception ends only this node:
// it is logged, and the function returns normally.
void run_sparkplug_node(const OpcConfig& config, SparkplugHub& hub, std::shared_ptr<ChangedConfig> run_control) {
    try {
        SparkplugNode node(config, hub, *run_control);
        node.run();
    } catch (const std::exception& e) {
        spdlog::error("Sparkplug: exception {}; the edge node stopped", e.what());
    }
    // Reached after an exception as well. By now the node, with its client and spool, has been
    // destroyed at the end of the try block.
    run_control->remove_worker();
}

}  // namespace tarn
