// Notices a client id used twice. An MQTT broker lets one connection per client id live:
// when a second client connects with the same id, it drops the first, which reconnects and
// drops the second, and so on. Seen from one side, the broker closes a connection within
// seconds of accepting it, again and again. After two such drops in a row this logs one
// warning (once per client) that names the likely cause; a connection that lives longer
// starts the count again.
//
// Thread contract: used by the one thread that runs its client.
#pragma once

#include <chrono>
#include <string>

namespace tarn {

class TakeoverWatch {
public:
    using Clock = std::chrono::steady_clock;

    // `who` starts the warning line ("MqttSub (opc_1)").
    explicit TakeoverWatch(std::string who) : who(std::move(who)) {}

    // The broker accepted a connection.
    void accepted(Clock::time_point now = Clock::now());
    // The connection ended (not by our own disconnect); true when this logged the warning.
    bool dropped(Clock::time_point now = Clock::now());

private:
    std::string who;
    Clock::time_point since{};
    bool up = false;
    int quick_drops = 0;
    bool warned = false;
};

}  // namespace tarn
