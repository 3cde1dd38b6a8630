/*
 * Loads one configuration file through the service's own loader, prints the model that results and
 * turns whatever is doubtful into counted "error:" and "warning:" lines. check_configuration
 * drives it: it captures the loader's log lines, lists ports, channels and topics, then replays
 * those lines and runs the helper checks. Findings go through one Report, whose counts make the
 * closing line and whose error count decides the exit value. Two checks go back to the JSON text,
 * since the loaded model does not show ignored poll intervals or unused parameter sets. The live
 * check comes last and needs a usable configuration.
 */
#include "service/config_check.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include <unistd.h>

#include <spdlog/spdlog.h>

#include "config/json_read.h"
#include "config/node_text.h"
#include "config/opc_config.h"
#include "core/changed_config.h"
#include "core/shown.h"
#include "opc/payload_format.h"
#include "opc/topics.h"
#include "service/collected_lines.h"
#include "service/live_check.h"
#include "service/sparkplug_check.h"

namespace tarn {

namespace {

namespace fs = std::filesystem;

// In seconds. The limit itself is accepted: 86400 gives no warning, 86401 does.
constexpr uint32_t one_day = 86400;

// Writes each finding at once, so it stands between the model lines at the point where it was
// found, and counts it for the summary. It borrows the stream, which must outlive it. A finding
// written to the stream directly would be missing from the counts and from the exit value.
class Report {
public:
    explicit Report(std::ostream& out) : out(out) {}
    void error(const std::string& text) {
        out << "error: " << text << "\n";
        ++errors;
    }
    void warning(const std::string& text) {
        out << "warning: " << text << "\n";
        ++warnings;
    }
    std::ostream& out;
    int errors = 0;
    int warnings = 0;
};

// Opens the file for reading and closes it again, as the user who runs the check. What is in it is
// not looked at, so a file that holds no certificate passes.
bool readable_file(const std::string& path) { return std::ifstream(path).good(); }

// The file as the loader parsed it (null when it does not parse: the loader said why).
nlohmann::json parsed_file(const std::string& path) {
    // Null is a usable answer here: both users of the document ask is_object() before they look
    // for a member, so a file that does not parse makes them find nothing instead of throwing.
    try {
        std::ifstream in(path);
        std::ostringstream text;
        text << in.rdbuf();
        return parse_configuration(text.str());
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Log limits with which the logger cannot be built: the service would end at start.
void check_log(const ConfigLog& log, Report& report) {
    // SIZE_MAX >> 20 is the largest number of MiB whose size in bytes still fits a size_t. With a
    // 64-bit size_t that is 2^44 - 1; one more, multiplied by 1048576, would wrap to 0.
    if (log.max_size == 0 || log.max_size > (SIZE_MAX >> 20)) {
        report.error("log max_size " + std::to_string(log.max_size) + " is not a size in MiB the log can use (1 or more)");
    }
    // Exactly 200000 files still pass.
    if (log.max_files > 200000) {
        report.error("log max_files " + std::to_string(log.max_files) + " is more than 200000");
    }
}

// The folder the buffer is kept in: the spool makes what is missing of it and writes its
// file there, so an existing folder must be writable, else the nearest existing folder
// above it. Answered for the user who runs the check. Empty when usable, else why not.
std::string unusable_folder(const std::string& dir) {
    std::error_code ec;
    // A relative folder is resolved against the current directory of the check. The climb below
    // needs an absolute path: the parents of "a/b" would end at the empty path and not at the
    // root.
    fs::path probe = fs::absolute(dir, ec);
    if (ec) return ec.message();
    // Climbs one folder per round until something exists. For /var/spool/x/y with only /var/spool
    // present, y and x are passed over and /var/spool decides. The bound keeps the loop finite
    // whatever the path looks like.
    for (int depth = 0; depth < 4096; ++depth) {
        const fs::file_status status = fs::status(probe, ec);
        // The type is tested before the error code because a missing path may set the code too.
        // Missing means climb on; any other failure, such as a folder that may not be searched, is
        // the answer.
        if (status.type() != fs::file_type::not_found) {
            if (ec) return probe.string() + ": " + ec.message();
            if (!fs::is_directory(status)) return probe.string() + " is not a folder";
            // Making an entry in a folder takes both write and search permission, so one of them
            // alone is not enough.
            if (::access(probe.c_str(), W_OK | X_OK) != 0) return probe.string() + ": " + std::strerror(errno);
            return std::string();
        }
        // The root is its own parent, so the climb ends here instead of testing the root again and
        // again.
        if (probe == probe.parent_path()) break;
        probe = probe.parent_path();
    }
    return "no folder above it exists";
}

// poll_interval values the loader ignores (a text, a fraction, a boolean) or wraps (a
// negative number): say which interval is used instead.
void check_poll_intervals(const nlohmann::json& doc, const OpcConfig& config, Report& report) {
    // Works on the JSON because a loaded port holds only the interval that came out of it, not
    // what the file said. A port without the key is passed over.
    const nlohmann::json* ports = doc.is_object() ? json_read::find_member(doc, "ports") : nullptr;
    if (ports == nullptr || !ports->is_array()) return;
    for (const auto& element : *ports) {
        const nlohmann::json* connection = element.is_object() ? json_read::find_member(element, "connection") : nullptr;
        const nlohmann::json* value =
            connection != nullptr && connection->is_object() ? json_read::find_member(*connection, "poll_interval") : nullptr;
        if (value == nullptr) continue;
        // 0 and 30 pass; -5, 2.5, true and "30" do not. The parser stores a plain non-negative
        // number as unsigned, and get<int64_t> is reached only for a value known to be an integer.
        const bool whole = value->is_number_unsigned() || (value->is_number_integer() && value->get<int64_t>() >= 0);
        if (whole) continue;
        // Which port it became, if any, by its name.
        const nlohmann::json* name = json_read::find_member(*connection, "name");
        // A name that is missing or not a text becomes empty and then matches a port whose name is
        // empty. When no port matches, nothing is reported here.
        const std::string label = name != nullptr && name->is_string() ? name->get<std::string>() : std::string();
        unsigned int id = 1;
        for (const auto& port : config.ports) {
            if (port.name == label) {
                report.warning("port " + std::to_string(id) + ": poll_interval " + value->dump() +
                               " is not a whole number of seconds; " + std::to_string(port.poll_interval) +
                               " s is used");
                break;
            }
            ++id;
        }
    }
}

// An empty path means the file is not configured and is no error. The broker's TLS files count
// only while TLS is enabled; a port's certificate and key are tested whenever they are set,
// whatever its security mode. A port without a name is called by its URL.
void check_files(const OpcConfig& config, Report& report) {
    const TlsConfig& tls = config.mqtt_config.tls;
    if (tls.enabled) {
        for (auto [key, file] : {std::pair{"ca_file", &tls.ca_file}, std::pair{"cert_file", &tls.cert_file},
                                 std::pair{"key_file", &tls.key_file}}) {
            if (!file->empty() && !readable_file(*file)) report.error(std::string("mqtt tls ") + key + " " + *file + " cannot be read");
        }
        std::error_code ec;
        // With the error code given, is_directory does not throw; a path that cannot be looked at
        // counts as no folder.
        if (!tls.ca_path.empty() && !std::filesystem::is_directory(tls.ca_path, ec)) {
            report.error("mqtt tls ca_path " + tls.ca_path + " is not a folder");
        }
    }
    for (const auto& port : config.ports) {
        const SecurityConfig& s = port.security;
        const std::string where = "port " + (port.name.empty() ? port.tcp.url : port.name);
        if (!s.certificate.empty() && !readable_file(s.certificate)) {
            report.error(where + ": security certificate " + s.certificate + " cannot be read");
        }
        if (!s.private_key.empty() && !readable_file(s.private_key)) {
            report.error(where + ": security private_key " + s.private_key + " cannot be read");
        }
    }
}

}  // namespace

// A file that cannot be opened ends the check before the loader runs. After that no finding stops
// the rest: even a configuration the loader refused is printed as far as it was loaded, and only
// the log limits, the poll intervals and the live check depend on `usable`.
int check_configuration(const std::string& path, std::ostream& out, bool live) {
    Report report(out);
    if (!std::ifstream(path).good()) {
        report.error("cannot read " + path);
        return 1;
    }
    // What the loader logs at warning and above are the check's problems.
    auto run_control = std::make_shared<ChangedConfig>();
    OpcConfig config(run_control, path.c_str());
    std::vector<std::pair<bool, std::string>> loader_problems;
    bool usable = false;
    {
        // The inner block ends the capture, and with it the replaced default logger, as soon as
        // the loader is done. The lines are copied out first because the collector goes away with
        // the block.
        CollectedLines loader_lines(spdlog::level::warn);
        usable = config.read();
        loader_problems = loader_lines.lines();
    }

    out << "configuration " << path << "\n";
    out << "broker " << config.mqtt_config.url << ":" << config.mqtt_config.port
        << (config.mqtt_config.login.empty() ? "" : " login " + config.mqtt_config.login)
        << (config.mqtt_config.tls.enabled ? " tls" : "") << "\n";
    if (config.mqtt_config.version == MqttVersion::v5) {
        out << "mqtt version 5 (a broker that speaks MQTT 3.1.1 only refuses every client: RabbitMQ's MQTT plugin "
               "of Debian 12 is one)\n";
    }
    for (const auto& broker : config.mqtt_config.failover) {
        out << "failover broker " << broker.url << ":" << broker.port << "\n";
    }
    if (config.buffer.enabled) {
        out << "buffer " << config.buffer.dir << " max_mb " << config.buffer.max_mb << " max_age_h "
            << config.buffer.max_age_h << "\n";
    }
    if (!config.instance.empty()) out << "instance " << config.instance << "\n";
    if (config.redundancy.enabled) {
        out << "redundancy group " << config.redundancy.group << " priority " << config.redundancy.priority
            << ", heartbeats on " << redundancy_root(config.redundancy.group) << "/" << config.instance << "\n";
    }
    if (config.status.enabled) out << "status topics under " << config.status.topic_prefix << "\n";
    print_sparkplug_node(config, out);
    if (config.metrics.enabled) {
        out << "metrics http://" << config.metrics.listen() << "/metrics and /health"
            << (config.metrics.port == 0 ? " (port 0: a free port, logged at start)" : "")
            << (config.metrics.user.empty() ? "" : " login " + config.metrics.user) << "\n";
    }
    // One map serves every port, so a topic used by two different ports is found as well as one
    // used twice in a port.
    std::map<std::string, std::string> seen;  // topic -> where it was first seen
    // Port numbers start at 1 and count every loaded port, enabled or not. Code that wants the
    // position in config.ports takes id - 1, as the Sparkplug listing below does.
    unsigned int id = 1;
    for (const auto& port : config.ports) {
        out << "port " << id << " \"" << port.name << "\" " << port.tcp.url << ":" << port.tcp.port << " read_mode "
            << read_mode_name(port.read_mode) << " poll_interval " << port.poll_interval << " s security "
            << security_mode_name(port.security.mode)
            << (port.security.identity == Identity::username ? " user " + port.tcp.login : std::string()) << "\n";
        for (const auto& other : port.tcp.alternates) out << "  alternate " << other.url << ":" << other.port << "\n";
        if (port.tcp.prefer_service_level) out << "  prefer service_level\n";
        const Delivery& d = port.delivery;
        out << "  payload " << payload_name(d.payload) << " retain " << (d.retain ? "true" : "false") << " qos " << d.qos
            << " heartbeat_s " << d.heartbeat_s << " command_max_age_s " << d.command_max_age_s << " command_qos "
            << d.command_qos << (buffers_values(d) ? " buffered" : "") << "\n";
        if (!d.topic_template.empty()) out << "  topic_template " << d.topic_template << "\n";
        if (config.buffer.enabled && !buffers_values(d)) {
            report.warning("port " + std::to_string(id) + ": payload " + payload_name(d.payload) +
                           " is not buffered while the broker is away (a replayed text value could not be told "
                           "from a live one; use payload json)");
        }
        if (d.heartbeat_s != 0 && port.read_mode != ReadMode::subscribe) {
            report.warning("port " + std::to_string(id) + ": heartbeat_s has no effect in read_mode " +
                           read_mode_name(port.read_mode) + " (every pass publishes every value)");
        }
        // A port of the Sparkplug edge node has devices and metrics instead of value topics.
        const bool node = make_payload_format(d.payload)->edge_node();
        // Collected first and then passed to the report, because only the report counts them.
        std::vector<std::string> node_warnings;
        if (node) print_sparkplug_devices(config, id - 1, out, node_warnings);
        for (const auto& warning : node_warnings) report.warning(warning);
        for (const auto& device : port.devices) {
            // Ends the device loop before its first line for a port of the edge node, so none of
            // its channels enters the topic map. Its event subscriptions are still listed below.
            if (node) break;
            out << "  device \"" << device.name << "\" cname " << device.cname << " sid " << device.sid << ", "
                << device.params.size() << " channels\n";
            for (const auto& param : device.params) {
                std::string topic;
                make_topic(topic, device, param);
                out << "    channel " << param.name << " " << param.value_type << " node " << param.node_text()
                    << (param.read_only ? " read-only" : "") << "\n";
                out << topic << "\n";
                if (!param.read_only) out << topic << "/on\n";
                const std::string where = "port " + std::to_string(id) + " device \"" + device.name + "\" channel " + param.name;
                // emplace leaves an existing entry alone. On a clash the iterator points to the
                // first user of the topic, so a third user is reported against the first one too.
                auto [it, fresh] = seen.emplace(topic, where);
                if (!fresh) report.error("topic " + topic + " is used by " + it->second + " and by " + where);
            }
            for (const auto& method : device.methods) {
                out << "    method " << method.name << " object " << node_id_text(method.object) << " method "
                    << node_id_text(method.method) << "\n"
                    << method.topic << "\n";
            }
        }
        for (const auto& e : port.events) {
            out << "  events " << e.name << " node " << e.node_text << " types ";
            for (size_t i = 0; i < e.type_texts.size(); ++i) out << (i == 0 ? "" : ",") << e.type_texts[i];
            // An empty type list is printed as "all", meaning no restriction by type.
            out << (e.type_texts.empty() ? "all" : "") << " min_severity " << e.min_severity;
            for (size_t i = 0; i < e.fields.size(); ++i) out << (i == 0 ? " fields " : ",") << e.fields[i].path;
            out << "\n";
            // One event subscription takes four topics: "a/ev" also takes "a/ev/active",
            // "a/ev/ack" and "a/ev/confirm". Each goes into the same map as the channel topics, so
            // a channel that has one of these topics is reported.
            for (const char* part : {"", "/active", "/ack", "/confirm"}) {
                const std::string topic = e.topic + part;
                out << topic << "\n";
                auto [it, fresh] = seen.emplace(topic, "port " + std::to_string(id) + " events " + e.name);
                if (!fresh) report.error("topic " + topic + " is used by " + it->second + " and by events " + e.name);
            }
        }
        if (port.poll_interval > one_day) {
            report.warning("port " + std::to_string(id) + ": poll_interval " + std::to_string(port.poll_interval) +
                           " s is more than a day");
        }
        if (port.security.needs_pki()) {
            // The port's own trust folder wins; without one it is "trusted" below the common PKI
            // folder. A port that trusts every server gets no warning, as the folder then decides
            // nothing.
            const std::string trust = port.security.trust_dir.empty() ? config.pki_dir + "/trusted" : port.security.trust_dir;
            std::error_code ec;
            if (!std::filesystem::is_directory(trust, ec) && !port.security.trust_all) {
                report.warning("port " + std::to_string(id) + ": trust folder " + trust +
                               " does not exist yet: no server certificate is trusted");
            }
        }
        ++id;
    }
    // The captured lines are written now, after the model, and counted like the check's own. Lines
    // logged at error level or above become errors, the others warnings.
    for (const auto& [is_error, text] : loader_problems) {
        if (is_error) {
            report.error(shown_text(text, 1000));
        } else {
            report.warning(shown_text(text, 1000));
        }
    }
    // Covers a loader that refused the configuration without logging a reason; otherwise such a
    // run could end with no error and exit value 0.
    if (!usable && loader_problems.empty()) report.error("the configuration has no usable port");
    check_files(config, report);
    // Read once more from the file and shared by the poll interval check and the search for unused
    // parameter sets.
    const nlohmann::json doc = parsed_file(path);
    if (usable) {
        check_log(config.log_config, report);
        check_poll_intervals(doc, config, report);
    }
    // All three must hold: an address that is only local, or a configured user, is enough to keep
    // this quiet.
    if (config.metrics.enabled && !config.metrics.loopback() && config.metrics.user.empty()) {
        report.warning("metrics listen " + config.metrics.listen() +
                       " is reachable from other machines and asks for no login (set user and password_file)");
    }
    if (config.buffer.enabled) {
        const std::string why = unusable_folder(config.buffer.dir);
        if (!why.empty()) report.error("buffer dir " + config.buffer.dir + " cannot be created or written: " + why);
    }

    // Ports that read the same namespaces of the same server.
    for (size_t a = 0; a < config.ports.size(); ++a) {
        // Starting b behind a compares each pair once and never a port with itself.
        for (size_t b = a + 1; b < config.ports.size(); ++b) {
            const OpcPort& p = config.ports[a];
            const OpcPort& q = config.ports[b];
            // The URLs are compared as text, so a host name and its IP address count as two
            // servers.
            if (p.tcp.url != q.tcp.url || p.tcp.port != q.tcp.port) continue;
            std::set<int32_t> sids;
            for (const auto& d : p.devices) sids.insert(d.sid);
            for (const auto& d : q.devices) {
                if (sids.count(d.sid) != 0) {
                    // A namespace index has 16 bits in OPC UA while sid is kept in 32, hence the
                    // cast for the text. The break after it leaves one warning per pair of ports,
                    // however many namespaces they share.
                    report.warning("ports " + std::to_string(a + 1) + " and " + std::to_string(b + 1) +
                                   " share the server " + p.tcp.url + ":" + std::to_string(p.tcp.port) +
                                   " and namespace " + std::to_string(static_cast<uint16_t>(d.sid)));
                    break;
                }
            }
        }
    }
    // Parameter sets that no device uses: read from the file itself.
    try {
        const nlohmann::json* ports = doc.is_object() ? json_read::find_member(doc, "ports") : nullptr;
        if (ports != nullptr && ports->is_array()) {
            size_t index = 0;
            for (const auto& port : *ports) {
                // The index starts at 0 and moves on before an element that is no object is
                // skipped, so "ports[2]" is the third element of the file's array. It can differ
                // from the port numbers above, which count loaded ports from 1.
                const std::string where = "ports[" + std::to_string(index++) + "]";
                if (!port.is_object()) continue;
                const auto* sets = json_read::find_member(port, "parameters");
                const auto* devices = json_read::find_member(port, "devices");
                // Without a "devices" member nothing can be said about use, so such a port is
                // passed over instead of having all its sets reported.
                if (sets == nullptr || !sets->is_array() || devices == nullptr) continue;
                std::set<std::string> used;
                json_read::walk_list(*devices, [&](const nlohmann::json& d) {
                    const auto* c = d.is_object() ? json_read::find_member(d, "cname") : nullptr;
                    if (c != nullptr && c->is_string()) used.insert(c->get<std::string>());
                });
                for (const auto& set : *sets) {
                    const auto* c = set.is_object() ? json_read::find_member(set, "cname") : nullptr;
                    // A set whose cname is missing or not a text is passed over: there is no name
                    // to compare.
                    if (c != nullptr && c->is_string() && used.count(c->get<std::string>()) == 0) {
                        report.warning(where + ": parameter set " + c->get<std::string>() + " is used by no device");
                    }
                }
            }
        }
    } catch (const std::exception&) {
        // The loader has reported an unreadable file already.
    }
    if (live && usable) {
        // The session's own lines are not the check's: the live check keeps those that
        // explain a failure, the rest go nowhere.
        std::vector<LiveProblem> problems;
        {
            // Level off is above every level a line can have, so this collector keeps nothing. The
            // live check installs its own collector inside this one and puts this one back, which
            // works because the two end in reverse order.
            CollectedLines quiet(spdlog::level::off);
            check_live(config, out, problems);
        }
        // Reported after the block, so the live check's progress lines come first and its problems
        // follow together.
        for (const auto& problem : problems) {
            if (problem.error) {
                report.error(problem.text);
            } else {
                report.warning(problem.text);
            }
        }
    }
    out << report.errors << " errors, " << report.warnings << " warnings\n";
    // Warnings alone leave the exit value at 0.
    return report.errors > 0 ? 1 : 0;
}

}  // namespace tarn
