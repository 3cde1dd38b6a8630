/*
 * Turns a config text and an argument list into one running child, then judges that child by the
 * log it writes. The log queries share no cached state: each call reads the whole file again, and
 * the waits poll the count until it suffices or time runs out.
 */
#include "support/service_process.h"

#include <signal.h>

#include <utility>

namespace tarn::test {

using namespace std::chrono_literals;

ServiceProcess::ServiceProcess(std::vector<std::string> args, std::string binary,
                               std::chrono::milliseconds stop_grace)
    : args(std::move(args)), binary(std::move(binary)), stop_grace(stop_grace) {}

ServiceProcess::~ServiceProcess() {
    if (proc.pid() > 0 && proc.running()) proc.stop(stop_grace);
}

bool ServiceProcess::start() {
    std::vector<std::string> argv{binary, "-c", config_path.string(), "-l", log_path.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return proc.start(argv, dir / "stdout.log");
}

bool ServiceProcess::start(const std::string& config) {
    write_config(config);
    return start();
}

// Only the file name goes to dir.write(), so config_path must stay directly inside dir for start()
// to pass the file written here.
void ServiceProcess::write_config(const std::string& text) const { dir.write(config_path.filename().string(), text); }

std::optional<int> ServiceProcess::terminate(std::chrono::milliseconds timeout) {
    proc.signal(SIGTERM);
    return proc.wait_exit(timeout);
}

std::string ServiceProcess::log() const { return read_file(log_path); }

std::vector<std::string> ServiceProcess::log_lines() const { return lines_of(log()); }

size_t ServiceProcess::count(const std::string& part) const {
    const std::string text = log();
    size_t n = 0;
    // Stepping by one also counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
}

bool ServiceProcess::wait_log(const std::string& part, std::chrono::milliseconds timeout) const {
    return wait_count(part, 1, timeout);
}

bool ServiceProcess::wait_count(const std::string& part, size_t n, std::chrono::milliseconds timeout) const {
    // Occurrences count from the start of the log, so waiting for a new one needs the earlier
    // count plus one.
    return eventually([&] { return count(part) >= n; }, timeout, 200ms);
}

}  // namespace tarn::test
