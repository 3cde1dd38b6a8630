// The supervisor: process entry and the cycle that loads the configuration, starts the
// publisher and one worker per port, waits for a file change or a signal, stops the
// workers and starts over or ends. Runs on the main thread for the whole process.
#pragma once

namespace tarn {

// Runs the service; returns the process exit status (0 on every path through the cycle,
// non-zero only when the logger cannot be set up).
int run_supervisor(int argc, char* argv[]);

}  // namespace tarn
