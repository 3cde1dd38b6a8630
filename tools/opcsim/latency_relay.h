// The delaying relay of uaferry-sim (--latency-ms): makes the simulation server answer
// late, as a PLC on a LAN does. The relay owns the public listening port; it connects
// every accepted client to the OPC UA server on an internal loopback port and holds each
// piece of bytes the client sends for a fixed delay before passing it on, so a request
// reaches the server (and its answer the client) that much later. What the server sends
// goes straight back. Bytes of one connection keep their order; connections do not wait
// for each other (one thread, non-blocking sockets, one timer per connection's oldest
// held piece). When either side closes, the relay closes the other.
//
// Thread contract: start() and stop() are called by one thread. In between the relay runs
// its own thread, which touches only the relay's sockets and blocks every signal, so that
// SIGTERM and SIGINT reach the thread that serves OPC UA.
// Ownership: LatencyRelay owns the listening socket, the wake-up descriptor, both sockets
// of every connection and its thread; stop() (also run by the destructor) ends the thread
// and closes them all.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarn::sim {

// A file descriptor closed exactly once, by its owner.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

private:
    int fd_ = -1;
};

class LatencyRelay {
public:
    LatencyRelay();
    ~LatencyRelay();
    LatencyRelay(const LatencyRelay&) = delete;
    LatencyRelay& operator=(const LatencyRelay&) = delete;

    // Listens on host:port (0: a free port) and starts the relay thread, which forwards
    // every connection to 127.0.0.1:target_port with `delay_ms` on the way there. False
    // with `error` set when the port cannot be bound (e.g. another process listens there)
    // or the thread cannot start.
    bool start(const std::string& host, int port, int target_port, long delay_ms, std::string& error);
    // The port listened on; 0 before start().
    int port() const { return port_; }
    // Ends the thread and closes every connection and the listening socket. Idempotent.
    void stop();

private:
    struct Link;

    void run();
    void accept_all();
    void connect_link(Fd client);

    Fd listener;
    Fd wake;  // eventfd: stop() writes to it to end the thread's wait
    std::thread thread;
    std::vector<std::unique_ptr<Link>> links;  // touched by the relay thread only while it runs
    int port_ = 0;
    int target_port = 0;
    long delay_ms = 0;
};

}  // namespace tarn::sim
