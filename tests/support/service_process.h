// One uaferry process for tests and benchmarks: its configuration and log in a temporary
// folder, started with fork/exec, its log read back, and stopped by PID (with SIGKILL
// after a grace when it outlives the object).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace tarn::test {

class ServiceProcess {
public:
    // `binary` runs as `binary -c CONFIG -l LOG ARGS...`; `stop_grace` is how long the
    // destructor waits after SIGTERM before SIGKILL.
    ServiceProcess() : ServiceProcess({"-v"}) {}
    explicit ServiceProcess(std::vector<std::string> args, std::string binary = UAFERRY_BIN,
                            std::chrono::milliseconds stop_grace = std::chrono::seconds(2));
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Starts with the file at config_path, or first writes `config` there.
    bool start();
    bool start(const std::string& config);
    void write_config(const std::string& text) const;
    bool running() { return proc.running(); }
    pid_t pid() const { return proc.pid(); }
    // SIGTERM, then SIGKILL after `grace` (the object's stop_grace); the exit status.
    std::optional<int> stop() { return proc.stop(stop_grace); }
    std::optional<int> stop(std::chrono::milliseconds grace) { return proc.stop(grace); }
    // SIGTERM and the wait for the exit; the exit status when it came within `timeout`.
    std::optional<int> terminate(std::chrono::milliseconds timeout);

    // The log file (the service flushes it once a second).
    std::string log() const;
    std::vector<std::string> log_lines() const;
    // How often `part` occurs in the log.
    size_t count(const std::string& part) const;
    // Waits (bounded) until `part` occurs in the log, or at least `n` times.
    bool wait_log(const std::string& part, std::chrono::milliseconds timeout) const;
    bool wait_count(const std::string& part, size_t n, std::chrono::milliseconds timeout) const;

    TempDir dir;
    std::filesystem::path config_path = dir / "uaferry.json";
    std::filesystem::path log_path = dir / "log" / "uaferry.log";
    ChildProcess proc;

private:
    std::vector<std::string> args;
    std::string binary;
    std::chrono::milliseconds stop_grace;
};

}  // namespace tarn::test
