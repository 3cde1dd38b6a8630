// uaferry-browse: walks an OPC UA server's address space and writes a uaferry
// configuration for its variables (see --help and mapping.h for the rules). The session is
// the service's own (OpcClient), so every security setting works as it does for a port.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "browse_options.h"
#include "browser.h"
#include "config/config_base.h"
#include "config/json_read.h"
#include "config/opc_config.h"
#include "core/changed_config.h"
#include "mapping.h"
#include "opc/opc_client.h"
#include "opc/tcp_checker.h"

namespace {

using nlohmann::json;
using namespace tarn;
using namespace tarn::browse;

// Returns the status so that main can report and leave in one statement. Status 2 goes with
// options and settings that cannot be used, 1 with a failure of the connection, the walk or the
// output file.
int fail(const std::string& what, int status) {
    std::fprintf(stderr, "uaferry-browse: %s\n", what.c_str());
    return status;
}

// "opc.tcp://HOST:PORT" as the url and port of a port's "tcp".
bool split_endpoint(const std::string& endpoint, std::string& url, int& port) {
    const auto scheme = endpoint.find("://");
    const auto colon = endpoint.rfind(':');
    if (scheme == std::string::npos || colon == std::string::npos || colon < scheme + 3) return false;
    const std::string number = endpoint.substr(colon + 1);
    // At most five digits reach std::stoi, so it cannot throw; the range is tested at the end. A
    // path after the port fails here, as it is not made of digits.
    if (number.empty() || number.size() > 5 || number.find_first_not_of("0123456789") != std::string::npos) return false;
    port = std::stoi(number);
    url = endpoint.substr(0, colon);
    return port > 0 && port <= 65535 && colon > scheme + 3;
}

// The written file's port "connection" from the command line.
json connection_from(const BrowseOptions& options, std::string& error) {
    std::string url;
    int port = 0;
    if (!split_endpoint(options.endpoint, url, port)) {
        error = "the server must be given as opc.tcp://HOST:PORT, not " + options.endpoint;
        // A null json is the sign of failure that main tests for, here and in from_file.
        return nullptr;
    }
    json tcp = {{"url", url}, {"port", port}};
    if (!options.login.empty()) tcp["login"] = options.login;
    if (!options.password_file.empty()) tcp["password_file"] = options.password_file;
    // The port is named after the host, the part of url behind "://".
    json connection = {{"type", "opc.ua"}, {"name", url.substr(url.find("://") + 3)}, {"read_mode", "batch"},
                       {"poll_interval", 5}, {"tcp", tcp}};
    // Only settings given on the command line become keys, and without any of them the connection
    // has no "security" at all.
    json security = json::object();
    if (!options.identity.empty()) security["identity"] = options.identity;
    if (!options.mode.empty()) security["mode"] = options.mode;
    if (!options.policy.empty()) security["policy"] = options.policy;
    if (options.trust_all) security["trust_all"] = true;
    if (!security.empty()) connection["security"] = security;
    return connection;
}

// The file of --from and its port NAME's element; null with `error` when either is missing.
json from_file(const BrowseOptions& options, json& document, std::string& error) {
    std::ifstream in(options.from_file);
    if (!in) {
        error = "--from " + options.from_file + " cannot be read";
        return nullptr;
    }
    std::ostringstream text;
    text << in.rdbuf();
    try {
        // document is the caller's and keeps the complete file, since main later writes its other
        // top-level settings out again.
        document = parse_configuration(text.str());
        // A file without "ports" makes at() throw, which the handler below turns into an error
        // text like that of a parse failure.
        for (const auto& port : document.at("ports")) {
            // Elements of an unexpected shape are passed over, so one odd port does not hide the
            // wanted one. The first port with the name wins.
            const json* connection = port.is_object() ? json_read::find_member(port, "connection") : nullptr;
            const json* name = connection != nullptr && connection->is_object() ? json_read::find_member(*connection, "name") : nullptr;
            if (name != nullptr && name->is_string() && name->get<std::string>() == options.from_port) return *connection;
        }
        error = "--from " + options.from_file + " has no port named " + options.from_port;
    } catch (const std::exception& e) {
        error = "--from " + options.from_file + ": " + e.what();
    }
    return nullptr;
}

}  // namespace

// Runs the steps in order: options, connection, session, walk, mapping, output, summary. Nothing
// is written before the walk and the mapping have succeeded, so a failure leaves no partial
// configuration. Standard output carries only the help text or the configuration, which makes it
// fit for a pipe.
int main(int argc, char* argv[]) {
    BrowseOptions options;
    std::string error;
    if (!parse_options(argc, argv, options, error)) return fail(error + " (see --help)", 2);
    if (options.help) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    // Problems of the session and of the configuration keys go to standard error.
    auto logger = std::make_shared<spdlog::logger>("uaferry-browse", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    logger->set_pattern("uaferry-browse: %l: %v");
    spdlog::set_default_logger(logger);
    spdlog::set_level(spdlog::level::warn);

    const auto started = std::chrono::steady_clock::now();
    json document;
    // Both ways end in the same "connection" object, so the code below need not know where it came
    // from, except for the document around it.
    json connection = options.from_file.empty() ? connection_from(options, error) : from_file(options, document, error);
    if (connection.is_null()) return fail(error, 2);
    if (options.from_file.empty()) {
        const auto colon = options.mqtt.rfind(':');
        // parse_options has checked this text, so there is a colon and std::stoi finds a number
        // from 1 to 65535.
        document = {{"mqtt", {{"url", options.mqtt.substr(0, colon)}, {"port", std::stoi(options.mqtt.substr(colon + 1))}}},
                    {"log", {{"is_debug", false}, {"max_size", 10}, {"max_files", 3}}}};
    }
    OpcPort port;
    // The port gets empty parameters and devices, because the session needs its connection alone;
    // what the walk finds is written to the file and not loaded here.
    if (!port.fill(json{{"connection", connection}, {"parameters", json::array()}, {"devices", json::array()}})) {
        return fail("the port's settings cannot be used: " + port.skip_reason, 2);
    }
    std::string pki_dir = options.pki_dir;
    // The command line comes before the "pki_dir" of the --from file, and that before the default.
    if (pki_dir.empty()) pki_dir = document.value("pki_dir", std::string(default_pki_dir));
    // Built from the filled port and not from options.endpoint, which is empty when the server
    // comes from --from.
    const std::string endpoint = port.tcp.url + ":" + std::to_string(port.tcp.port);
    // Trying the TCP port first tells an unreachable server apart from one that answers but gives
    // no session.
    if (!TcpChecker(port.tcp.url, static_cast<uint16_t>(port.tcp.port)).check()) {
        return fail("server " + endpoint + " cannot be reached", 1);
    }
    auto run_control = std::make_shared<ChangedConfig>();
    OpcClient client(port, run_control, 0, pki_dir);
    if (!client.connect(false) || client.session() == nullptr) return fail("no session with " + endpoint, 1);

    const WalkResult found = walk(client.session(), options);
    // An error can come with variables already found; they are dropped, not written as if they
    // were complete.
    if (!found.error.empty()) return fail(found.error, 1);
    const Mapping mapping = map_variables(found.variables, options.array_max, options.topic_prefix, found.methods);

    // An "events" entry taken over from the --from file is kept as it is.
    if (options.events && !connection.contains("events")) {
        // json::array makes the single object a list of one element, as it does for "ports" below.
        connection["events"] = json::array({{{"name", "server"}, {"node", "i=2253"}}});
    }
    json written_port = {{"connection", connection}, {"parameters", mapping.parameters}, {"devices", mapping.devices}};
    // Replaces the complete list, so other ports of the --from file do not reach the output.
    document["ports"] = json::array({written_port});
    const std::string text = document.dump(2) + "\n";
    if (options.output.empty()) {
        std::fwrite(text.data(), 1, text.size(), stdout);
    } else {
        // The file is truncated only now, after the --from file has been read and closed, so both
        // options may name the same file.
        std::ofstream out(options.output, std::ios::binary | std::ios::trunc);
        if (!(out << text)) return fail("cannot write " + options.output, 1);
    }

    std::map<std::string, size_t> reasons;
    for (const auto& left : mapping.left_out) {
        std::fprintf(stderr, "left out: %s: %s\n", left.path.c_str(), left.reason.c_str());
        // Reasons are counted by their text before " (", so details in parentheses do not split a
        // group: "too long (20)" and "too long (30)" would both count as "too long". A reason
        // without parentheses is used whole, as find then gives npos.
        ++reasons[left.reason.substr(0, left.reason.find(" ("))];
    }
    if (found.stopped_at_max) {
        std::fprintf(stderr, "warning: stopped after %ld variables (--max); the server has more\n", options.max_variables);
    }
    // The time runs from before the connection was set up until after the output, so it covers
    // more than the walk.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::fprintf(stderr, "variables found: %zu, channels written: %zu, left out: %zu\n", found.variables.size(),
                 mapping.channels, mapping.left_out.size());
    if (options.methods) std::fprintf(stderr, "methods written: %zu\n", found.methods.size());
    for (const auto& [reason, count] : reasons) std::fprintf(stderr, "  left out, %s: %zu\n", reason.c_str(), count);
    // The casts make the 64-bit counters match %llu on platforms where uint64_t is unsigned long.
    std::fprintf(stderr, "devices: %zu, parameter sets: %zu, nodes visited: %llu\n", mapping.devices.size(),
                 mapping.parameters.size(), static_cast<unsigned long long>(found.nodes_visited));
    std::fprintf(stderr, "requests: %llu browse, %llu read; time taken: %lld ms\n",
                 static_cast<unsigned long long>(found.browse_requests),
                 static_cast<unsigned long long>(found.read_requests), static_cast<long long>(ms.count()));
    // Variables left out or a stop at --max still end with status 0; only the text on standard
    // error tells of them.
    return 0;
}
