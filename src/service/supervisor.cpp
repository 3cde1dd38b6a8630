// The supervisor cycle, top to bottom:
//   start-up: options (-V and -t end here), bootstrap logger, run-control object, signal
//             handlers;
//   cycle:    2 s delay, load the file, rebuild the logger from it, start the publisher,
//             the redundancy thread of an active/standby member and one worker per port
//             (all detached and counted), block in the file
//             watcher, raise the stop request, wait until the count reaches 0 (looking
//             often, giving up after ten 20 s periods), then start over or end.
//   beside:   the metrics endpoint of a configuration that asks for one (from the start of
//             its workers until they are gone) and, under systemd, the notifier (READY=1
//             after the first start of the workers, STOPPING=1 at a stop signal, watchdog
//             pings while the workers and the publisher move).
// Workers are never joined: the worker count is the only way the supervisor learns that
// a cycle's threads are gone, and only then are the configuration and queue destroyed.
#include "service/supervisor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sys/inotify.h>

#include <spdlog/spdlog.h>

#include "config/opc_config.h"
#include "core/changed_config.h"
#include "core/config_watcher.h"
#include "core/logging.h"
#include "core/options.h"
#include "core/progress.h"
#include "core/role.h"
#include "core/stats.h"
#include "core/sync_queue.h"
#include "mqtt/publisher.h"
#include "service/config_check.h"
#include "service/metrics.h"
#include "service/notify.h"
#include "service/port_worker.h"
#include "service/redundancy.h"
#include "service/sparkplug_node.h"
#include "opc/payload_format.h"
#include "service/versions.h"

namespace tarn {

namespace {

constexpr auto start_delay = std::chrono::seconds(2);
constexpr unsigned int publisher_idle_seconds = 3;
// A write or a deletion of the file (1034).
constexpr uint32_t watcher_mask = IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF;
constexpr int watcher_period = 30;
constexpr auto stop_wait_period = std::chrono::seconds(20);
constexpr int stop_wait_limit = 10;
constexpr auto stop_wait_look = std::chrono::milliseconds(100);
constexpr uint32_t outgoing_queue_floor = 1000;

// The logger cannot be built (file not writable, max_size 0, max_files above 200000):
// there is nowhere to log, so say it on standard error and let the caller end.
bool try_setup_logger(bool debug, bool console, const ConfigLog& log_config,
                      const std::filesystem::path& log_path) {
    try {
        setup_logger(debug, console, log_config, log_path);
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "uaferry: cannot set up logging to %s: %s\n", log_path.c_str(), e.what());
        return false;
    }
}

// Ends the process while workers may still run. Nothing they use (configuration,
// queue, run-control object, logger) may be destroyed first, so no destructor runs.
[[noreturn]] void end_with_workers_running(SystemdNotifier& notifier) {
    notifier.stopping();
    spdlog::info("stop uaferry");
    spdlog::default_logger()->flush();
    std::fflush(stdout);
    std::_Exit(0);
}

// The outgoing queue holds at least one whole pass of every port, so that a publisher
// that falls behind for a moment loses nothing.
uint32_t outgoing_capacity(const OpcConfig& config) {
    size_t channels = 0;
    for (const auto& port : config.ports) channels += port.channel_count();
    return static_cast<uint32_t>(std::clamp<size_t>(channels, outgoing_queue_floor, UINT32_MAX));
}

}  // namespace

bool wait_for_workers(ChangedConfig& run_control, std::chrono::milliseconds period, int limit,
                      std::chrono::milliseconds look) {
    for (int iteration = 1; iteration <= limit; ++iteration) {
        const auto until = std::chrono::steady_clock::now() + period;
        while (std::chrono::steady_clock::now() < until) {
            // sleep_for resumes after EINTR, so a signal never shortens the wait.
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                look, until - std::chrono::steady_clock::now()));
            if (run_control.worker_count() == 0) return true;
        }
        const int working = run_control.worker_count();
        if (working == 0) return true;
        spdlog::info("Stoping threads. Iteration: {}, working threads: {}", iteration, working);
    }
    return false;
}

int run_supervisor(int argc, char* argv[]) {
    auto options = std::make_unique<Options>();
    options->parse(argc, argv);
    if (options->help) {
        std::cout << Options::usage;
        return 0;
    }
    if (options->version) {
        std::cout << version_line() << std::endl;
        return 0;
    }
    // A check writes to standard output only: no log file, no connection.
    if (options->check || options->live_check) {
        return check_configuration(options->config_file, std::cout, options->live_check);
    }
    const std::filesystem::path log_path(options->log_file);

    if (!try_setup_logger(options->debug, options->verbose, ConfigLog{}, log_path)) return 1;
    spdlog::info("{}", version_line());
    spdlog::info("Start OPC driver");

    auto run_control = std::make_shared<ChangedConfig>();
    install_signal_handlers();
    SystemdNotifier notifier;

    for (;;) {
        if (run_control->get_signal() != 0) break;
        // sleep_for resumes after EINTR, so a signal never shortens the delay.
        std::this_thread::sleep_for(start_delay);

        auto config = std::make_unique<OpcConfig>(run_control, options->config_file.c_str());
        if (!config->read()) {
            spdlog::info("Config file hasn't read. Interrupted");
            break;
        }
        // From here on the file's is_debug decides the level; -d only covered start-up.
        if (!try_setup_logger(config->log_config.is_debug, options->verbose, config->log_config, log_path)) {
            return 1;
        }
        config->print();
        spdlog::info("Read config OK");
        // The parsed document is gone; give the memory it took back to the system rather
        // than keep it for the rest of the cycle.
        malloc_trim(0);

        auto outgoing = std::make_unique<SyncQueue<msg>>(outgoing_capacity(*config), false);
        std::vector<std::string> port_names;
        for (const auto& port : config->ports) port_names.push_back(port.name);
        stats().reset_ports(port_names);
        progress().reset(port_names.size());
        stats().set_outgoing(outgoing.get());

        role().reset(config->redundancy.enabled);
        PublisherSettings publisher;
        // Without an instance the library makes the publisher's id up: unique anyway.
        if (!config->instance.empty()) publisher.client_id = config->client_prefix + "_pub";
        publisher.status = config->status;
        publisher.status.role = config->redundancy.enabled;
        publisher.buffer = config->buffer;
        if (!config->instance.empty()) publisher.buffer_name = config->instance;
        run_control->start_worker(Publisher::process, std::cref(config->mqtt_config), std::ref(*outgoing), run_control,
                                  publisher_idle_seconds, publisher);

        if (config->redundancy.enabled) {
            run_control->start_worker(run_redundancy, std::cref(config->mqtt_config), std::cref(config->redundancy),
                                      config->instance, run_control);
        }

        // Ports whose format speaks through the Sparkplug edge node hand it their values and
        // take their commands from it.
        std::unique_ptr<SparkplugHub> hub;
        if (config->sparkplug.enabled) {
            hub = std::make_unique<SparkplugHub>(outgoing_capacity(*config), config->ports.size());
            run_control->start_worker(run_sparkplug_node, std::cref(*config), std::ref(*hub), run_control);
        }

        unsigned int id = 1;
        const OpcConfig& loaded = *config;
        for (const OpcPort& port : config->ports) {
            const bool node = hub && make_payload_format(port.delivery.payload)->edge_node();
            SyncQueue<msg>& queue = node ? hub->data : *outgoing;
            SyncQueue<msg>* commands = node ? hub->commands[id - 1].get() : nullptr;
            run_control->start_worker([&port, &loaded, &queue, run_control, id, commands] {
                run_port_worker(port, loaded.mqtt_config, queue, run_control, id, loaded.client_prefix,
                                loaded.pki_dir, commands);
            });
            ++id;
        }

        std::unique_ptr<MetricsServer> metrics;
        if (config->metrics.enabled) metrics = std::make_unique<MetricsServer>(config->metrics, config->buffer.enabled);
        notifier.ready();

        ConfigWatcher watcher(options->config_file.c_str(), watcher_mask, watcher_period);
        if (!watcher.wait(run_control)) {
            spdlog::critical("Check config file updates error! Driver stop working");
            end_with_workers_running(notifier);
        }
        if (run_control->get_signal() == 0) {
            spdlog::info("Config file updated!!!");
        } else {
            notifier.stopping();
        }
        run_control->set_changed(true);

        if (!wait_for_workers(*run_control, stop_wait_period, stop_wait_limit, stop_wait_look)) {
            spdlog::critical("Can't stop all threads. Driver stop working");
            end_with_workers_running(notifier);
        }

        metrics.reset();
        stats().set_outgoing(nullptr);
        run_control->set_changed(false);
        outgoing.reset();  // messages still queued are discarded
        config.reset();
    }

    notifier.stopping();
    spdlog::info("stop uaferry");
    run_control.reset();
    options.reset();
    spdlog::shutdown();
    return 0;
}

}  // namespace tarn
