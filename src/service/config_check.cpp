#include "service/config_check.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "config/json_read.h"
#include "config/opc_config.h"
#include "core/changed_config.h"
#include "core/shown.h"
#include "opc/topics.h"

namespace tarn {

namespace {

constexpr uint32_t one_day = 86400;

// Collects what the loader logs at warning and above, as the check's problems.
class ProblemSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::pair<bool, std::string>> problems;  // (is error, text)

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (msg.level < spdlog::level::warn) return;
        problems.emplace_back(msg.level >= spdlog::level::err, std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
};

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

bool readable_file(const std::string& path) { return std::ifstream(path).good(); }

void check_files(const OpcConfig& config, Report& report) {
    const TlsConfig& tls = config.mqtt_config.tls;
    if (tls.enabled) {
        for (auto [key, file] : {std::pair{"ca_file", &tls.ca_file}, std::pair{"cert_file", &tls.cert_file},
                                 std::pair{"key_file", &tls.key_file}}) {
            if (!file->empty() && !readable_file(*file)) report.error(std::string("mqtt tls ") + key + " " + *file + " cannot be read");
        }
        std::error_code ec;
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

int check_configuration(const std::string& path, std::ostream& out) {
    Report report(out);
    if (!std::ifstream(path).good()) {
        report.error("cannot read " + path);
        return 1;
    }
    auto sink = std::make_shared<ProblemSink>();
    auto logger = std::make_shared<spdlog::logger>("uaferry", sink);
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(logger);
    spdlog::set_level(spdlog::level::info);

    auto run_control = std::make_shared<ChangedConfig>();
    OpcConfig config(run_control, path.c_str());
    const bool usable = config.read();
    spdlog::set_default_logger(previous);

    out << "configuration " << path << "\n";
    out << "broker " << config.mqtt_config.url << ":" << config.mqtt_config.port
        << (config.mqtt_config.login.empty() ? "" : " login " + config.mqtt_config.login)
        << (config.mqtt_config.tls.enabled ? " tls" : "") << "\n";
    if (!config.instance.empty()) out << "instance " << config.instance << "\n";
    if (config.status.enabled) out << "status topics under " << config.status.topic_prefix << "\n";
    std::map<std::string, std::string> seen;  // topic -> where it was first seen
    unsigned int id = 1;
    for (const auto& port : config.ports) {
        out << "port " << id << " \"" << port.name << "\" " << port.tcp.url << ":" << port.tcp.port << " read_mode "
            << read_mode_name(port.read_mode) << " poll_interval " << port.poll_interval << " s security "
            << security_mode_name(port.security.mode)
            << (port.security.identity == Identity::username ? " user " + port.tcp.login : std::string()) << "\n";
        for (const auto& device : port.devices) {
            out << "  device \"" << device.name << "\" cname " << device.cname << " sid " << device.sid << ", "
                << device.params.size() << " channels\n";
            for (const auto& param : device.params) {
                std::string topic;
                make_topic(topic, device, param);
                out << "    channel " << param.name << " " << param.value_type << " node ns=" << param.ns_index
                    << ";s=" << param.node_id << (param.read_only ? " read-only" : "") << "\n";
                out << topic << "\n";
                if (!param.read_only) out << topic << "/on\n";
                const std::string where = "port " + std::to_string(id) + " device \"" + device.name + "\" channel " + param.name;
                auto [it, fresh] = seen.emplace(topic, where);
                if (!fresh) report.error("topic " + topic + " is used by " + it->second + " and by " + where);
            }
        }
        if (port.poll_interval > one_day) {
            report.warning("port " + std::to_string(id) + ": poll_interval " + std::to_string(port.poll_interval) +
                           " s is more than a day");
        }
        if (port.security.needs_pki()) {
            const std::string trust = port.security.trust_dir.empty() ? config.pki_dir + "/trusted" : port.security.trust_dir;
            std::error_code ec;
            if (!std::filesystem::is_directory(trust, ec) && !port.security.trust_all) {
                report.warning("port " + std::to_string(id) + ": trust folder " + trust +
                               " does not exist yet: no server certificate is trusted");
            }
        }
        ++id;
    }
    for (const auto& [is_error, text] : sink->problems) {
        if (is_error) {
            report.error(shown_text(text, 1000));
        } else {
            report.warning(shown_text(text, 1000));
        }
    }
    if (!usable && sink->problems.empty()) report.error("the configuration has no usable port");
    check_files(config, report);

    // Ports that read the same namespaces of the same server.
    for (size_t a = 0; a < config.ports.size(); ++a) {
        for (size_t b = a + 1; b < config.ports.size(); ++b) {
            const OpcPort& p = config.ports[a];
            const OpcPort& q = config.ports[b];
            if (p.tcp.url != q.tcp.url || p.tcp.port != q.tcp.port) continue;
            std::set<int32_t> sids;
            for (const auto& d : p.devices) sids.insert(d.sid);
            for (const auto& d : q.devices) {
                if (sids.count(d.sid) != 0) {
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
        std::ifstream in(path);
        std::ostringstream text;
        text << in.rdbuf();
        const nlohmann::json doc = parse_configuration(text.str());
        const nlohmann::json* ports = doc.is_object() ? json_read::find_member(doc, "ports") : nullptr;
        if (ports != nullptr && ports->is_array()) {
            size_t index = 0;
            for (const auto& port : *ports) {
                const std::string where = "ports[" + std::to_string(index++) + "]";
                if (!port.is_object()) continue;
                const auto* sets = json_read::find_member(port, "parameters");
                const auto* devices = json_read::find_member(port, "devices");
                if (sets == nullptr || !sets->is_array() || devices == nullptr) continue;
                std::set<std::string> used;
                json_read::walk_list(*devices, [&](const nlohmann::json& d) {
                    const auto* c = d.is_object() ? json_read::find_member(d, "cname") : nullptr;
                    if (c != nullptr && c->is_string()) used.insert(c->get<std::string>());
                });
                for (const auto& set : *sets) {
                    const auto* c = set.is_object() ? json_read::find_member(set, "cname") : nullptr;
                    if (c != nullptr && c->is_string() && used.count(c->get<std::string>()) == 0) {
                        report.warning(where + ": parameter set " + c->get<std::string>() + " is used by no device");
                    }
                }
            }
        }
    } catch (const std::exception&) {
        // The loader has reported an unreadable file already.
    }
    out << report.errors << " errors, " << report.warnings << " warnings\n";
    return report.errors > 0 ? 1 : 0;
}

}  // namespace tarn
