// uaferry-sim: OPC UA simulation server for the tests, the demo, the benchmarks and for
// commissioning uaferry without a PLC. See --help for options and the config format.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "bulk_structures.h"
#include "events.h"
#include "options.h"
#include "simulator.h"
#include "structures.h"
#include "variables.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_stop_signal(int) { stop_requested = 1; }

void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the network wait must return on a signal
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int fail(const std::string& what, int status) {
    std::fprintf(stderr, "uaferry-sim: %s\n", what.c_str());
    return status;
}

// The highest namespace index anything asks for; the default set lives in 2..4.
int last_namespace(const tarn::sim::SimOptions& options, const tarn::sim::SimConfig& config) {
    int last = std::max(options.namespaces, config.namespaces);
    for (const auto& v : config.variables) last = std::max<int>(last, v.ns);
    if (options.bulk > 0 || options.bulk_structures > 0)
        for (uint16_t ns : options.bulk_ns) last = std::max<int>(last, ns);
    return last;
}

}  // namespace

int main(int argc, char* argv[]) {
    using namespace tarn::sim;
    SimOptions options;
    std::string error;
    if (!parse_options(argc, argv, options, error)) return fail(error + " (see --help)", 2);
    if (options.help) {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }
    install_signal_handlers();

    SimConfig config;
    if (!options.config_file.empty()) {
        if (!load_config(options.config_file, config, error)) return fail(error, 2);
    } else {
        for (uint16_t ns = 2; ns <= 4; ++ns)
            for (auto& v : default_variables(ns)) config.variables.push_back(std::move(v));
    }

    Simulator sim;
    if (!sim.create(options, error) || !sim.add_namespace_uris(config.namespace_uris, options.reverse_namespaces, error) ||
        !sim.ensure_namespaces(last_namespace(options, config), error))
        return fail(error, 1);
    for (const auto& v : config.variables)
        if (!sim.add_variable(v, error)) return fail(error, 1);
    if (options.bulk > 0)
        for (uint16_t ns : options.bulk_ns)
            if (!sim.add_bulk(ns, options.bulk, options.bulk_change, error)) return fail(error, 1);
    if (options.events && !add_event_source(sim.ua_server(), error)) return fail(error, 1);
    if (options.structures && (!add_structures(sim.ua_server(), 2, error) || !add_methods(sim.ua_server(), 2, error)))
        return fail(error, 1);
    // After --structures, which sets the server's custom types; these go in front of them.
    if (options.bulk_structures > 0 &&
        !add_bulk_structures(sim.ua_server(), options.bulk_ns, options.bulk_structures, error))
        return fail(error, 1);
    config.variables.clear();  // the server holds its own copies now
    if (stop_requested) return 0;

    int port = 0;
    if (!sim.start(port, error)) return fail(error, 1);
    std::printf("LISTENING %d\n", port);
    std::fflush(stdout);
    sim.run(stop_requested);
    return 0;
}
