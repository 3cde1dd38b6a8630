// The supervisor: process entry and the cycle that loads the configuration, starts the
// publisher and one worker per port, waits for a file change or a signal, stops the
// workers and starts over or ends. Runs on the main thread for the whole process. It sits
// above the subsystems it starts (configuration, MQTT, OPC UA) and the core below them.
#pragma once

#include <chrono>
#include <memory>

#include "core/changed_config.h"

namespace tarn {

// Runs the service; returns the process exit status (0 on every path through the cycle,
// non-zero only when the logger cannot be set up or -t found an error).
int run_supervisor(int argc, char* argv[]);

// The stop-wait of a cycle: looks at the worker count every `look` and returns true as
// soon as it reads 0. Every `period` with workers left it logs "Stoping threads.
// Iteration: {}, working threads: {}"; after `limit` such periods it returns false.
bool wait_for_workers(ChangedConfig& run_control, std::chrono::milliseconds period, int limit,
                      std::chrono::milliseconds look);

}  // namespace tarn
