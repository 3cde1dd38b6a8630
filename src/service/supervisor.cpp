// The supervisor cycle, top to bottom:
//   start-up: options, bootstrap logger, run-control object, signal handlers;
//   cycle:    2 s delay, load the file, rebuild the logger from it, start the publisher
//             and one worker per port (all detached and counted), block in the file
//             watcher, raise the stop request, wait in 20 s steps for the count to reach
//             0, then start over or end.
// Workers are never joined: the worker count is the only way the supervisor learns that
// a cycle's threads are gone, and only then are the configuration and queue destroyed.
#include "core/supervisor.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include <spdlog/spdlog.h>

#include "config/opc_config.h"
#include "core/changed_config.h"
#include "core/config_watcher.h"
#include "core/logging.h"
#include "core/options.h"
#include "core/sync_queue.h"
#include "mqtt/publisher.h"
#include "opc/opc_client.h"

namespace tarn {

namespace {

constexpr auto start_delay = std::chrono::seconds(2);
constexpr unsigned int publisher_idle_seconds = 3;
constexpr uint32_t watcher_mask = 1034;  // IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF
constexpr int watcher_period = 30;
constexpr auto stop_wait_period = std::chrono::seconds(20);
constexpr int stop_wait_limit = 10;
constexpr uint32_t outgoing_queue_size = 1000;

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
[[noreturn]] void end_with_workers_running() {
    spdlog::info("stop uaferry");
    spdlog::default_logger()->flush();
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace

int run_supervisor(int argc, char* argv[]) {
    auto options = std::make_unique<Options>();
    options->config_file = "/etc/uaferry.json";
    options->log_file = "/var/log/velmora/uaferry.log";
    options->parse(argc, argv);
    const std::filesystem::path log_path(options->log_file);

    if (!try_setup_logger(options->debug, options->verbose, ConfigLog{}, log_path)) return 1;
    spdlog::info("Start OPC driver");

    auto run_control = std::make_shared<ChangedConfig>();
    install_signal_handlers();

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

        auto outgoing = std::make_unique<SyncQueue<msg>>(outgoing_queue_size, false);

        std::thread(Publisher::process, std::cref(config->mqtt_config), std::ref(*outgoing), run_control,
                    publisher_idle_seconds)
            .detach();
        run_control->add_worker();

        unsigned int id = 1;
        for (const OpcPort& port : config->ports) {
            std::thread worker(OpcClient::process, std::cref(port), std::cref(config->mqtt_config),
                               std::ref(*outgoing), run_control, id);
            run_control->add_worker();
            worker.detach();
            ++id;
        }

        ConfigWatcher watcher(options->config_file.c_str(), watcher_mask, watcher_period);
        if (!watcher.wait(run_control)) {
            spdlog::critical("Check config file updates error! Driver stop working");
            end_with_workers_running();
        }
        if (run_control->get_signal() == 0) spdlog::info("Config file updated!!!");
        run_control->set_changed(true);

        for (int iteration = 0;;) {
            std::this_thread::sleep_for(stop_wait_period);
            int working = run_control->worker_count();
            if (working == 0) break;
            ++iteration;
            spdlog::info("Stoping threads. Iteration: {}, working threads: {}", iteration, working);
            if (iteration >= stop_wait_limit) {
                spdlog::critical("Can't stop all threads. Driver stop working");
                end_with_workers_running();
            }
        }

        run_control->set_changed(false);
        outgoing.reset();  // messages still queued are discarded
        config.reset();
    }

    spdlog::info("stop uaferry");
    run_control.reset();
    options.reset();
    spdlog::shutdown();
    return 0;
}

}  // namespace tarn
