// How long an MQTT client waits for a broker during one connection attempt, the same for
// every client of the service (publisher, command subscribers, redundancy link).
//
// An attempt has two stages: the TCP connection, then the broker's answer to the
// connection request (CONNACK; with TLS the handshake comes first). A broker that takes the
// TCP connection but never answers (a hung process, a port forwarded to something else)
// would otherwise hold a client until the library's keepalive ends the link, a minute
// later, while the next broker of the failover list would have served. So the answer has
// its own short bound, counted from the moment the TCP connection is made.
//
// Thread contract: a value type, used by the one thread that drives its client.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tarn {

// A live broker answers within milliseconds on a local network, and a busy one with TLS
// over a slow link within a second; three seconds keep a margin above that while a silent
// broker holds values and commands only briefly before the next one is tried.
inline constexpr std::chrono::seconds broker_answer_bound{3};
// The TCP connection itself: a broker whose host drops the connection request says
// nothing at all, and the kernel would try for two minutes.
inline constexpr std::chrono::seconds broker_link_bound{10};

class AnswerWait {
public:
    // A connection attempt was started; its socket may still be connecting. Called again,
    // both bounds start afresh.
    void started();
    // The broker answered (whatever it said), or the attempt ended otherwise.
    void ended() { waiting = false; }
    bool is_waiting() const { return waiting; }
    // True while waiting when either stage has taken longer than its bound. `fd` is the
    // attempt's socket (-1 when there is none); the answer's bound starts at the first call
    // that finds its TCP connection made, so call it at least every second.
    bool overdue(int fd);
    // What the broker did not do, for the log line that names it: "accepted the TCP
    // connection but did not answer within 3 s" or "did not take the TCP connection
    // within 10 s".
    std::string what_failed() const;

private:
    bool waiting = false;
    std::chrono::steady_clock::time_point since{};
    std::optional<std::chrono::steady_clock::time_point> linked;  // when the TCP connection was seen
};

}  // namespace tarn
