// A node-opcua server with one real alarm condition (tests/peers/alarm_server.js) as a
// child process: the object Tank with the writable Double ns=1;s=Tank.Level and an
// exclusive limit alarm on it (High 70, HighHigh 90), which can be acknowledged and
// confirmed. Started on a free loopback port (or the one it had, after stop()), ready once
// it printed "LISTENING <port>" and accepts TCP connections; stopped by PID with SIGTERM.
// Its certificate folder lives in the object's temporary folder and is kept across
// restarts.
//
// Thread contract: used by one test thread; not shared.
// Ownership: AlarmPeer owns the node process and its temporary folder.
#pragma once

#include <optional>
#include <string>

#include "support/process.h"

namespace tarn::test {

class AlarmPeer {
public:
    AlarmPeer() = default;
    ~AlarmPeer() { stop(); }
    AlarmPeer(const AlarmPeer&) = delete;
    AlarmPeer& operator=(const AlarmPeer&) = delete;

    // Starts the server with the level at `level` (an alarm active from the start above
    // 70), on the port it had before or a free one.
    bool start(double level);
    std::optional<int> stop();

    int port() const { return port_; }
    std::string endpoint() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }
    std::string output() const { return read_file(dir / "alarm.log"); }

private:
    TempDir dir;
    ChildProcess proc;
    int port_ = 0;
};

}  // namespace tarn::test
