// A listening TCP socket on 127.0.0.1 for the reachability and session tests. By default
// it accepts nothing (the kernel still completes connects); with close_each it accepts
// every connection and closes it at once, so the port answers but no protocol ever runs.
//
// Used by one test thread; the acceptor thread it may own is joined by the destructor.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace tarn::test {

class LoopbackListener {
public:
    explicit LoopbackListener(bool close_each = false) {
        // Not handed to child processes: a simulation server started later would take it for
        // its own listening socket.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return;
        }
        port = ntohs(addr.sin_port);
        if (close_each) acceptor = std::thread([this] { close_connections(); });
    }
    ~LoopbackListener() {
        stop = true;
        if (acceptor.joinable()) acceptor.join();
        if (fd >= 0) ::close(fd);
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    uint16_t port = 0;  // 0 when the socket could not be set up

private:
    void close_connections() {
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            const int c = ::accept(fd, nullptr, nullptr);
            if (c >= 0) ::close(c);
        }
    }

    int fd = -1;
    std::atomic<bool> stop{false};
    std::thread acceptor;
};

// A port of 127.0.0.1 bound but not listening: connects to it are refused as to a free port,
// and while it is held the kernel hands it to no other process (a test running beside that
// asks for a free port), so a server can be started on it later. release() frees it.
class PortHold {
public:
    PortHold() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return;
        }
        port = ntohs(addr.sin_port);
    }
    ~PortHold() { release(); }
    PortHold(const PortHold&) = delete;
    PortHold& operator=(const PortHold&) = delete;

    void release() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    uint16_t port = 0;  // 0 when the socket could not be set up

private:
    int fd = -1;
};

}  // namespace tarn::test
