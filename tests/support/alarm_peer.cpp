/*
 * Runs the alarm server as a node child process: start() launches the script and waits until it is
 * ready, and stop() ends it.
 */
#include "support/alarm_peer.h"

#include <chrono>

#include <spdlog/spdlog.h>

namespace tarn::test {

using namespace std::chrono_literals;

bool AlarmPeer::start(double level) {
    if (port_ == 0) port_ = free_port();
    // The log may already hold an earlier run's LISTENING line, so only text after this offset
    // counts.
    const size_t from = output().size();
    const std::string script = std::string(UAFERRY_SOURCE_DIR) + "/tests/peers/alarm_server.js";
    if (!proc.start({"/usr/bin/node", script, std::to_string(port_), (dir / "pki").string(), std::to_string(level)},
                    dir / "alarm.log")) {
        return false;
    }
    // The first start makes the server's certificate, which takes a few seconds.
    const bool up = eventually(
        [&] {
            // An early exit also ends the wait, which is why running() is asked again below.
            return !proc.running() ||
                   (output().find("LISTENING", from) != std::string::npos && port_open(port_));
        },
        60s, 50ms);
    if (!up || !proc.running()) {
        spdlog::error("AlarmPeer::start failed; output:\n{}", output().substr(from));
        stop();
        return false;
    }
    return true;
}

std::optional<int> AlarmPeer::stop() {
    if (proc.pid() <= 0) return std::nullopt;
    return proc.stop(5s);
}

}  // namespace tarn::test
