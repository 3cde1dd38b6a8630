/*
 * Turns the process-wide Stats, plus the role and library versions, into two HTTP answers: a
 * Prometheus text page and a JSON health verdict. One Handler class serves both paths; each
 * request passes the login check if a user is set, then calls metrics_text() or health(), and
 * respond() writes the result. Both functions build their answer afresh from stats(), so nothing
 * is cached between requests. The server object comes after its handlers and goes before them,
 * because the request threads call into the handlers through plain pointers.
 */
#include "service/metrics.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <vector>

#include <CivetServer.h>
#include <nlohmann/json.hpp>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>
#include <spdlog/spdlog.h>

#include "core/role.h"
#include "core/shown.h"
#include "core/stats.h"
#include "service/versions.h"

namespace tarn {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

constexpr const char* realm = "uaferry";

// The counters of the stats topic, by the name they have there.
struct CounterRow {
    // Becomes the middle of the exported name: "values_read" is served as
    // uaferry_values_read_total. Renaming a row therefore breaks queries built on the old name.
    const char* name;
    const char* help;
    // A pointer to member rather than a value, so that the table can be constant while
    // metrics_text() reads the live counter through it at each scrape.
    Counter Stats::*counter;
};
const CounterRow counter_rows[] = {
    {"values_read", "Values read from the OPC UA servers.", &Stats::values_read},
    {"values_published", "Messages handed to the MQTT broker.", &Stats::values_published},
    {"values_dropped", "Values a full outgoing queue discarded.", &Stats::values_dropped},
    {"values_refused", "Messages the MQTT library refused for their topic or payload.", &Stats::values_refused},
    {"read_errors", "Reads that failed.", &Stats::read_errors},
    {"commands_received", "Commands received on MQTT.", &Stats::commands_received},
    {"commands_written", "Commands written to the OPC UA servers.", &Stats::commands_written},
    {"commands_refused", "Commands refused (unknown topic, read-only channel, text that does not convert).",
     &Stats::commands_refused},
    {"commands_failed", "Command writes the server refused or that could not be asked.", &Stats::commands_failed},
    {"commands_dropped", "Commands a full command queue discarded.", &Stats::commands_dropped},
    {"commands_expired", "Commands that waited for a lost session too long.", &Stats::commands_expired},
    {"opc_reconnects", "OPC UA sessions taken up again after a loss.", &Stats::opc_reconnects},
    {"mqtt_reconnects", "MQTT links taken up again after a loss.", &Stats::mqtt_reconnects},
    {"values_buffered", "Values put into the store-and-forward buffer.", &Stats::values_buffered},
    {"values_replayed", "Values delivered from the store-and-forward buffer.", &Stats::values_replayed},
    {"values_expired", "Values the buffer's bounds dropped.", &Stats::values_expired},
    {"events_received", "OPC UA events received from the servers.", &Stats::events_received},
    {"events_published", "Event and alarm list messages queued for the broker.", &Stats::events_published},
};

// Fills the counter and the gauge alike, because the serializer reads only the one that the
// family's MetricType selects. That lets the same helper serve both kinds. Without labels it makes
// the single sample of a process-wide family.
ClientMetric sample(double value, std::vector<ClientMetric::Label> labels = {}) {
    ClientMetric m;
    m.label = std::move(labels);
    m.counter.value = value;
    m.gauge.value = value;
    return m;
}

MetricFamily family(std::string name, std::string help, MetricType type, std::vector<ClientMetric> samples) {
    return MetricFamily{std::move(name), std::move(help), type, std::move(samples)};
}

// How a port is named in labels and in the health report: its configured name, else its id.
std::string port_label(unsigned int id) {
    // Taken from Stats at each call, so the metrics labels and the health report name a port
    // identically. Port 3 without a name is shown as "3".
    const std::string& name = stats().port(id).name;
    return name.empty() ? std::to_string(id) : name;
}

// Wall-clock time, not steady time, because the result is subtracted from the buffer's oldest
// timestamp, which has to be on the same scale.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The user and password of an "Authorization: Basic ..." header; false when it is none.
bool basic_login(const char* header, std::string& user, std::string& password) {
    // The header lookup gives null when the client sent no Authorization header, so a first
    // request without a login ends here and is answered with 401.
    if (header == nullptr) return false;
    const std::string text(header);
    const std::string scheme = "Basic ";
    // The scheme name matches in any letter case. A header holding nothing after "Basic " is
    // refused too, so the decoding loop has at least one character to look at.
    if (text.size() <= scheme.size() || strncasecmp(text.c_str(), scheme.c_str(), scheme.size()) != 0) return false;
    // Base64 (RFC 4648), padding optional; anything else in the text refuses the login.
    std::string decoded;
    // The low `count` bits of `bits` are the ones not yet written out. Older bits stay above them
    // and fall off the top of the unsigned value as it shifts, which is harmless because each
    // output byte is masked to 8 bits.
    uint32_t bits = 0;
    int count = 0;
    for (size_t i = scheme.size(); i < text.size(); ++i) {
        const char c = text[i];
        int v = -1;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else if (c == '=') break;
        else return false;
        // Each character adds 6 bits, and a byte leaves once 8 are there, so `count` runs 6, 12 to
        // 4, 10 to 2, 8 to 0. For "dTpw" the values 29, 19, 41, 48 give the bytes 0x75, 0x3a,
        // 0x70, which is "u:p". Bits left over at the end are dropped.
        bits = (bits << 6) | static_cast<uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            decoded.push_back(static_cast<char>((bits >> count) & 0xff));
        }
    }
    // The first colon divides the two, so a password may contain colons but a user may not:
    // "a:b:c" gives user "a" and password "b:c". The output strings are untouched unless the whole
    // header decodes.
    const auto colon = decoded.find(':');
    if (colon == std::string::npos) return false;
    user = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
    return true;
}

// Equal texts, compared in a time that does not depend on where they differ.
bool same_secret(const std::string& a, const std::string& b) {
    // A difference in length has to count by itself: the loop reads missing bytes as 0, so a text
    // and the same text with a zero byte appended would otherwise compare equal.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const std::string& longer = a.size() >= b.size() ? a : b;
    for (size_t i = 0; i < longer.size(); ++i) {
        // Differences are gathered with OR and the loop has no early exit, so it runs over the
        // longer text to its end even when the first byte already differs.
        diff |= static_cast<unsigned char>((i < a.size() ? a[i] : 0) ^ (i < b.size() ? b[i] : 0));
    }
    return diff == 0;
}

// Follows civetweb's order: start, add headers, send them, then the body. The length -1 makes the
// library measure each header value as a C string. The optional name and value pair carries the
// login challenge of a 401.
void respond(mg_connection* conn, int status, const char* type, const std::string& body,
             const char* extra_name = nullptr, const std::string& extra_value = std::string()) {
    mg_response_header_start(conn, status);
    mg_response_header_add(conn, "Content-Type", type, -1);
    mg_response_header_add(conn, "Content-Length", std::to_string(body.size()).c_str(), -1);
    mg_response_header_add(conn, "Cache-Control", "no-store", -1);
    if (extra_name != nullptr) mg_response_header_add(conn, extra_name, extra_value.c_str(), -1);
    mg_response_header_send(conn);
    mg_write(conn, body.data(), body.size());
}

}  // namespace

// Builds the families in a fixed order, then serializes them in one go. Each value is loaded
// separately, so a page is not one atomic snapshot: counters may move between two lines of it.
std::string metrics_text() {
    Stats& s = stats();
    std::vector<MetricFamily> families;
    // Only spares reallocations. The page has at most 33 families now: 18 from the table and 15
    // added below.
    families.reserve(40);
    for (const auto& row : counter_rows) {
        families.push_back(family(std::string("uaferry_") + row.name + "_total", row.help, MetricType::Counter,
                                  {sample(static_cast<double>((s.*row.counter).load()))}));
    }
    const auto [queued, capacity] = s.outgoing_fill();
    families.push_back(family("uaferry_publish_queue_length", "Messages waiting in the outgoing queue.",
                              MetricType::Gauge, {sample(static_cast<double>(queued))}));
    families.push_back(family("uaferry_publish_queue_capacity", "Messages the outgoing queue holds at most.",
                              MetricType::Gauge, {sample(static_cast<double>(capacity))}));
    families.push_back(family("uaferry_buffer_records", "Records in the store-and-forward buffer.",
                              MetricType::Gauge, {sample(static_cast<double>(s.buffered.load()))}));
    families.push_back(family("uaferry_buffer_bytes", "Topic and payload bytes in the store-and-forward buffer.",
                              MetricType::Gauge, {sample(static_cast<double>(s.buffer_bytes.load()))}));
    // A timestamp of 0 stands for an empty buffer and gives age 0. Otherwise the difference in
    // milliseconds becomes seconds, so 2500 gives 2.5. The clamp keeps the age from going negative
    // when the system clock has been set back.
    const auto oldest = static_cast<int64_t>(s.buffer_oldest_ms.load());
    const double age = oldest == 0 ? 0.0 : std::max<int64_t>(0, now_ms() - oldest) / 1000.0;
    families.push_back(family("uaferry_buffer_oldest_age_seconds",
                              "Age of the oldest record in the store-and-forward buffer (0 when empty).",
                              MetricType::Gauge, {sample(age)}));
    families.push_back(family("uaferry_uptime_seconds", "Seconds since the process started.", MetricType::Gauge,
                              {sample(static_cast<double>(s.uptime_seconds()))}));

    // One vector per family, filled together in a single pass over the ports, since the text
    // format wants all samples of a family in one group under its header.
    std::vector<ClientMetric> connected, last_pass, values_read, read_errors, server_info;
    // Port ids start at 1 and run up to and including port_count(). With no ports the loop adds
    // nothing and the five families have no samples.
    for (unsigned int id = 1; id <= s.port_count(); ++id) {
        const PortStats& p = s.port(id);
        const std::vector<ClientMetric::Label> port{{"port", port_label(id)}};
        connected.push_back(sample(p.connected.load() == 1 ? 1 : 0, port));
        last_pass.push_back(sample(static_cast<double>(p.last_pass_ms.load()) / 1000.0, port));
        values_read.push_back(sample(static_cast<double>(p.values_read.load()), port));
        read_errors.push_back(sample(static_cast<double>(p.read_errors.load()), port));
        // The information sits in the label and the value stays 1, so a query can join the
        // server's name onto the other series of the same port.
        server_info.push_back(sample(1, {{"port", port_label(id)}, {"server", s.server(id)}}));
    }
    families.push_back(family("uaferry_port_connected", "1 while the port's OPC UA session is up.", MetricType::Gauge,
                              std::move(connected)));
    families.push_back(family("uaferry_port_last_pass_seconds", "Duration of the port's last polling pass.",
                              MetricType::Gauge, std::move(last_pass)));
    families.push_back(family("uaferry_port_values_read_total", "Values read on the port.", MetricType::Counter,
                              std::move(values_read)));
    families.push_back(family("uaferry_port_read_errors_total", "Reads that failed on the port.", MetricType::Counter,
                              std::move(read_errors)));
    families.push_back(family("uaferry_port_server_info", "The OPC UA server the port's session uses (value 1).",
                              MetricType::Gauge, std::move(server_info)));

    std::vector<ClientMetric> mqtt;
    const auto brokers = s.brokers();
    for (const auto& [client, up] : s.links()) {
        // Links and broker addresses come from two separate lookups keyed by client. A client
        // without a broker entry still gets its sample, with an empty broker label.
        const auto it = brokers.find(client);
        mqtt.push_back(sample(up ? 1 : 0, {{"broker", it == brokers.end() ? std::string() : it->second},
                                           {"client", client}}));
    }
    families.push_back(family("uaferry_mqtt_connected", "1 while the MQTT client's link to its broker is up.",
                              MetricType::Gauge, std::move(mqtt)));

    // Outside an active/standby pair these two families are left out altogether, rather than shown
    // as 0, which would read as a standby member.
    if (role().redundant()) {
        families.push_back(family("uaferry_role_active", "1 while this member of an active/standby pair serves.",
                                  MetricType::Gauge, {sample(role().active() ? 1 : 0)}));
        families.push_back(family("uaferry_takeovers_total", "Times this member became the active one.",
                                  MetricType::Counter, {sample(static_cast<double>(s.takeovers.load()))}));
    }
    const Versions v = versions();
    families.push_back(family("uaferry_build_info", "The service's version and its libraries' (value 1).",
                              MetricType::Gauge,
                              {sample(1, {{"libmosquitto", v.libmosquitto}, {"open62541", v.open62541},
                                          {"version", v.service}})}));
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return out.str();
}

// Every failing condition adds a line to `reasons`, and the verdict is simply whether that list
// stayed empty. A new condition therefore needs only its own reason to turn the answer into a 503.
Health health(bool buffering) {
    Stats& s = stats();
    nlohmann::json reasons = nlohmann::json::array();
    nlohmann::json ports = nlohmann::json::object();
    for (unsigned int id = 1; id <= s.port_count(); ++id) {
        const bool up = s.port(id).connected.load() == 1;
        ports[port_label(id)] = up;
        if (!up) reasons.push_back("port " + port_label(id) + ": no OPC UA session");
    }
    const auto links = s.links();
    const auto publisher = links.find("publisher");
    const bool linked = publisher != links.end() && publisher->second;
    // A lost broker link counts only without buffering. With it the report stays ok and the
    // publisher field reads "buffering".
    if (!linked && !buffering) reasons.push_back("publisher: not connected to the MQTT broker");
    // With no ports the loop above finds nothing to complain about, so this case needs a reason of
    // its own.
    if (s.port_count() == 0) reasons.push_back("no configuration running");
    Health h;
    h.ok = reasons.empty();
    nlohmann::json doc = {{"status", h.ok ? "ok" : "failing"},
                          {"reasons", reasons},
                          {"ports", ports},
                          {"publisher", linked ? "connected" : (buffering ? "buffering" : "disconnected")}};
    // Port names are the operator's own bytes; never let one stop the report.
    h.body = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    return h;
}

// Two instances of one class, told apart by `page`, so the login rule is the same for both paths.
// Civetweb may call an instance from either request thread; its fields are set in the constructor
// and only read afterwards.
class MetricsServer::Handler : public CivetHandler {
public:
    enum class Page { metrics, health };
    Handler(Page page, const MetricsConfig& config, bool buffering)
        : page(page), user(config.user), password(config.password), buffering(buffering) {}

    bool handleGet(CivetServer*, mg_connection* conn) override {
        // An empty user switches authentication off for both pages, whatever the password holds.
        if (!user.empty() && !allowed(conn)) {
            respond(conn, 401, "text/plain", "login required\n", "WWW-Authenticate",
                    std::string("Basic realm=\"") + realm + "\"");
            // True tells civetweb that the request has been answered, which holds for the 401 as
            // well.
            return true;
        }
        if (page == Page::metrics) {
            respond(conn, 200, "text/plain; version=0.0.4; charset=utf-8", metrics_text());
        } else {
            const Health h = health(buffering);
            respond(conn, h.ok ? 200 : 503, "application/json", h.body);
        }
        return true;
    }

private:
    bool allowed(mg_connection* conn) const {
        std::string given_user, given_password;
        if (!basic_login(mg_get_header(conn, "Authorization"), given_user, given_password)) return false;
        // Both compared whatever the first gives, so the answer's time tells nothing.
        const bool user_ok = same_secret(given_user, user);
        const bool password_ok = same_secret(given_password, password);
        return user_ok && password_ok;
    }

    Page page;
    // Own copies of the login, so a handler does not depend on how long the caller's configuration
    // lives.
    std::string user;
    std::string password;
    bool buffering;
};

MetricsServer::MetricsServer(const MetricsConfig& config, bool buffering)
    : metrics_handler(std::make_unique<Handler>(Handler::Page::metrics, config, buffering)),
      health_handler(std::make_unique<Handler>(Handler::Page::health, config, buffering)) {
    // Two request threads: a scrape and a health check at the same time; the work is small.
    const std::vector<std::string> options = {"listening_ports", config.listen(), "num_threads", "2",
                                              "request_timeout_ms", "10000"};
    // CivetServer throws when it cannot start, for instance on a port already taken. The exception
    // ends here: `server` stays null, running() gives false and port() gives 0, while the rest of
    // the service carries on.
    try {
        server = std::make_unique<CivetServer>(options);
    } catch (const std::exception& e) {
        spdlog::error("Metrics: cannot listen on {}: {}", config.listen(), shown(e.what()));
        return;
    }
    // CivetServer stores the bare pointer and does not own the handler, hence the unique_ptr
    // members and the order kept in the destructor.
    server->addHandler("/metrics", metrics_handler.get());
    server->addHandler("/health", health_handler.get());
    const std::vector<int> ports = server->getListeningPorts();
    // Asked from the running server because a configured port 0 lets the system choose. The copied
    // configuration below then makes the log line show the real port.
    bound_port = ports.empty() ? 0 : ports.front();
    MetricsConfig shown_config = config;
    shown_config.port = static_cast<uint16_t>(bound_port);
    spdlog::info("Metrics: serving /metrics and /health on http://{}{}", shown_config.listen(),
                 config.user.empty() ? "" : " (basic authentication)");
}

MetricsServer::~MetricsServer() {
    // Stops the request threads before the handlers they call go away.
    server.reset();
}

}  // namespace tarn
