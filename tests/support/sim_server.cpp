/*
 * Launches the simulation server and finds out its port from what it prints, since port 0 leaves
 * the choice to the server. Output of successive runs collects in one file, so a start remembers
 * where its own part begins and scans from there. A start counts as successful once the announced
 * port accepts connections and the child is still alive.
 */
#include "support/sim_server.h"

#include <cstdlib>

#include <spdlog/spdlog.h>

namespace tarn::test {

namespace {

// The port of the first "LISTENING <port>" line at or after `from`; 0 when there is none
// (yet: the line may still be half written).
int listening_port(const std::string& text, size_t from) {
    static const std::string kTag = "LISTENING ";
    for (size_t at = text.find(kTag, from); at != std::string::npos; at = text.find(kTag, at + 1)) {
        bool line_start = at == 0 || text[at - 1] == '\n';
        size_t eol = text.find('\n', at);
        // Without the newline, a half-written "LISTENING 48" could be taken for port 48 when 4840
        // is on its way.
        if (!line_start || eol == std::string::npos) continue;
        int port = std::atoi(text.c_str() + at + kTag.size());
        if (port > 0) return port;
    }
    return 0;
}

}  // namespace

bool SimServer::start(std::vector<std::string> extra_args, int port) {
    stop();
    args = std::move(extra_args);
    std::vector<std::string> argv{binary, "--port", std::to_string(port)};
    if (quiet) argv.emplace_back("--quiet");
    argv.insert(argv.end(), args.begin(), args.end());

    size_t from = output().size();  // earlier runs append to the same file
    if (!proc.start(argv, dir / "sim.log")) {
        spdlog::error("SimServer::start cannot start {}", binary);
        return false;
    }
    int found = 0;
    bool up = eventually(
        [&] {
            found = listening_port(output(), from);
            // A child that exits early also ends the wait, which is why the result is checked
            // again below.
            return (found > 0 && port_open(found)) || !proc.running();
        },
        start_timeout, 20ms);
    if (!up || found == 0 || !proc.running()) {
        spdlog::error("SimServer::start failed; output:\n{}", output().substr(from));
        stop();
        return false;
    }
    port_ = found;
    return true;
}

std::optional<int> SimServer::stop() {
    if (proc.pid() <= 0) return std::nullopt;
    return proc.stop(5s);
}

bool SimServer::restart() {
    // start() sets port_ only on success, so a failed restart keeps the old port for another try.
    int same = port_;
    stop();
    return start(args, same);
}

}  // namespace tarn::test
