// Reachability test of an OPC UA server's TCP port, made before every connection attempt
// so that an unreachable host costs a cheap, clearly logged wait instead of a failing
// OPC UA handshake. IPv4 only.
//
// Thread contract: a checker is used by one thread at a time; several checkers may run
// at once. The first check() in the process sets SIGPIPE to ignored for the whole
// process (exactly once, safe against concurrent first calls); the service relies on it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tarn {

class TcpChecker {
public:
    // Takes the host from `url`: the part after "://" up to the next "/", or the whole
    // text when it has neither "://" nor "/". A ":port" after the host stays part of it.
    // An unusable url is logged and leaves the host empty.
    TcpChecker(const std::string& url, uint16_t port);

    // True when a TCP connection to host:port was established within 10 s. The socket is
    // closed at once; nothing is sent. The wait gives up early once `stop` returns true
    // (looked at a few times a second).
    bool check(const std::function<bool()>& stop = {});

    const std::string& get_host() const { return host; }
    uint16_t get_port() const { return tcp_port; }

private:
    std::string host;
    uint16_t tcp_port;
};

}  // namespace tarn
