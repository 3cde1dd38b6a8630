// The relay thread's cycle: wait (ppoll) for the wake-up descriptor, the listening socket,
// the connections' sockets and the due time of the oldest held piece of each connection;
// then accept new clients, and for each connection read what arrived, send what the
// server answered on to the client, pass the held pieces that are due on to the server,
// and close connections whose peer went away. Nothing blocks but ppoll.
#include "latency_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <system_error>

namespace tarn::sim {

void Fd::reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

namespace {

using Clock = std::chrono::steady_clock;

// How much a connection may have in flight in either direction before the relay stops
// reading from the sending side (the sender then feels TCP's own back pressure).
constexpr size_t kMaxBuffered = 4 << 20;
constexpr size_t kReadSize = 64 << 10;

void set_nodelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

// One client connection and its connection to the server.
struct LatencyRelay::Link {
    struct Held {
        Clock::time_point due;
        std::string bytes;
        size_t sent = 0;
    };

    Fd client;
    Fd server;
    std::deque<Held> held;  // client -> server, oldest first
    size_t held_bytes = 0;
    std::string to_client;  // server -> client, not yet sent
    bool client_eof = false;
    bool server_eof = false;
    bool broken = false;

    // Reads once from `from`; false at end of stream or on an error.
    bool read_into(int from, std::string& out, bool& eof) {
        char buf[kReadSize];
        ssize_t n = recv(from, buf, sizeof(buf), 0);
        if (n > 0) {
            out.assign(buf, static_cast<size_t>(n));
            return true;
        }
        if (n == 0) eof = true;
        else if (!would_block(errno)) broken = true;
        return false;
    }

    void read_client(Clock::time_point now, long delay_ms) {
        std::string bytes;
        if (!read_into(client.get(), bytes, client_eof)) return;
        held_bytes += bytes.size();
        held.push_back({now + std::chrono::milliseconds(delay_ms), std::move(bytes)});
    }

    void read_server() {
        std::string bytes;
        if (read_into(server.get(), bytes, server_eof)) to_client += bytes;
    }

    // Sends as much of `data` from `offset` as the socket takes; false on an error.
    bool send_some(int to, const std::string& data, size_t& offset) {
        while (offset < data.size()) {
            ssize_t n = send(to, data.data() + offset, data.size() - offset, MSG_NOSIGNAL);
            if (n > 0) {
                offset += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && would_block(errno)) return true;
            broken = true;
            return false;
        }
        return true;
    }

    void flush_to_client() {
        size_t sent = 0;
        send_some(client.get(), to_client, sent);
        to_client.erase(0, sent);
    }

    void flush_due(Clock::time_point now) {
        while (!held.empty() && held.front().due <= now) {
            Held& h = held.front();
            if (!send_some(server.get(), h.bytes, h.sent) || h.sent < h.bytes.size()) return;
            held_bytes -= h.bytes.size();
            held.pop_front();
        }
    }

    // A connection ends on an error, when the server closed and everything it sent
    // reached the client, or when the client closed and everything it sent reached the
    // server (after its delay).
    bool done() const {
        return broken || (server_eof && to_client.empty()) || (client_eof && held.empty());
    }
};

LatencyRelay::LatencyRelay() = default;

LatencyRelay::~LatencyRelay() { stop(); }

bool LatencyRelay::start(const std::string& host, int port, int target, long delay, std::string& error) {
    target_port = target;
    delay_ms = delay;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        error = "cannot resolve the listen address " + host;
        return false;
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, freeaddrinfo);
    int last_errno = 0;
    for (addrinfo* a = list.get(); a && !listener.valid(); a = a->ai_next) {
        Fd fd(socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd.valid()) continue;
        // SO_REUSEADDR without SO_REUSEPORT: a restart binds despite TIME_WAIT leftovers,
        // but a port another process listens on stays refused.
        int one = 1;
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (bind(fd.get(), a->ai_addr, a->ai_addrlen) == 0 && listen(fd.get(), 64) == 0)
            listener = std::move(fd);
        else
            last_errno = errno;
    }
    if (!listener.valid()) {
        error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(last_errno);
        return false;
    }
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);

    wake = Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake.valid()) {
        error = std::string("cannot make the relay's wake-up descriptor: ") + std::strerror(errno);
        return false;
    }
    // The thread inherits the signal mask: block everything while creating it, so the
    // stop signals interrupt the OPC UA thread's wait instead of the relay's.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        thread = std::thread(&LatencyRelay::run, this);
    } catch (const std::system_error& e) {
        error = std::string("cannot start the relay thread: ") + e.what();
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return thread.joinable();
}

void LatencyRelay::stop() {
    if (thread.joinable()) {
        uint64_t one = 1;
        ssize_t ignored = write(wake.get(), &one, sizeof(one));
        (void)ignored;
        thread.join();
    }
    links.clear();
    listener.reset();
    wake.reset();
}

void LatencyRelay::connect_link(Fd client) {
    Fd server(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(target_port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A loopback connect completes at once (the kernel queues it even while the server
    // is busy), so it is made blocking and the socket switched to non-blocking after.
    if (!server.valid() || connect(server.get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        std::fprintf(stderr, "uaferry-sim: relay cannot reach the server on port %d: %s\n", target_port,
                     std::strerror(errno));
        return;  // the client's socket closes with `client`
    }
    fcntl(server.get(), F_SETFL, fcntl(server.get(), F_GETFL) | O_NONBLOCK);
    set_nodelay(client.get());
    set_nodelay(server.get());
    auto link = std::make_unique<Link>();
    link->client = std::move(client);
    link->server = std::move(server);
    links.push_back(std::move(link));
}

void LatencyRelay::accept_all() {
    for (;;) {
        Fd client(accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!client.valid()) return;  // EAGAIN: none left; other errors: try next round
        connect_link(std::move(client));
    }
}

void LatencyRelay::run() {
    std::vector<pollfd> fds;
    for (;;) {
        Clock::time_point now = Clock::now();
        std::optional<Clock::time_point> next_due;
        fds.clear();
        fds.push_back({wake.get(), POLLIN, 0});
        fds.push_back({listener.get(), POLLIN, 0});
        for (const auto& l : links) {
            short client_events = 0, server_events = 0;
            if (!l->client_eof && l->held_bytes < kMaxBuffered) client_events |= POLLIN;
            if (!l->to_client.empty()) client_events |= POLLOUT;
            if (!l->server_eof && l->to_client.size() < kMaxBuffered) server_events |= POLLIN;
            if (!l->held.empty()) {
                // A due piece still here is waiting for room in the server's socket.
                if (l->held.front().due <= now) server_events |= POLLOUT;
                else if (!next_due || l->held.front().due < *next_due) next_due = l->held.front().due;
            }
            // A side that ended is left out (fd -1): its hang-up would end every wait at once.
            fds.push_back({l->client_eof ? -1 : l->client.get(), client_events, 0});
            fds.push_back({l->server_eof ? -1 : l->server.get(), server_events, 0});
        }
        timespec wait{};
        if (next_due) {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*next_due - now).count();
            wait.tv_sec = static_cast<time_t>(ns / 1000000000);
            wait.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        if (ppoll(fds.data(), fds.size(), next_due ? &wait : nullptr, nullptr) < 0 && errno != EINTR) {
            std::fprintf(stderr, "uaferry-sim: relay wait failed: %s\n", std::strerror(errno));
            return;
        }
        if (fds[0].revents) return;  // stop()

        // Connections accepted now have no poll entries yet; they are served next round.
        size_t polled = links.size();
        if (fds[1].revents & POLLIN) accept_all();
        now = Clock::now();
        for (size_t i = 0; i < polled; ++i) {
            Link& l = *links[i];
            short client_rev = fds[2 + 2 * i].revents, server_rev = fds[3 + 2 * i].revents;
            if (client_rev & (POLLIN | POLLHUP | POLLERR)) l.read_client(now, delay_ms);
            if (server_rev & (POLLIN | POLLHUP | POLLERR)) l.read_server();
            if (!l.to_client.empty()) l.flush_to_client();
            l.flush_due(now);
        }
        links.erase(std::remove_if(links.begin(), links.end(), [](const auto& l) { return l->done(); }),
                    links.end());
    }
}

}  // namespace tarn::sim
