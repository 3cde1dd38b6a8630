/*
 * Tests whether a host accepts TCP connections by opening one and dropping it again. The
 * constructor only cuts the host out of the url; check() resolves it, starts a non-blocking
 * connect and leaves the waiting to wait_connected, which keeps the deadline and asks the stop
 * callback. Failures come back as a plain false.
 */
#include "opc/tcp_checker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <algorithm>
#include <memory>
#include <mutex>

#include <spdlog/spdlog.h>

namespace tarn {

namespace {

constexpr int kConnectTimeoutMs = 10000;
constexpr long kSliceMs = 200;

// Closes the descriptor on every way out of check(). Copying is deleted because two owners would
// close the same number twice.
class SocketFd {
public:
    explicit SocketFd(int fd) : fd(fd) {}
    ~SocketFd() {
        if (fd >= 0) ::close(fd);
    }
    SocketFd(const SocketFd&) = delete;
    SocketFd& operator=(const SocketFd&) = delete;
    int get() const { return fd; }

private:
    int fd;
};

void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// A dotted address is taken as it stands; anything else is looked up for IPv4 streams.
bool resolve_ipv4(const std::string& host, in_addr& out) {
    if (inet_pton(AF_INET, host.c_str(), &out) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
    // Takes the first address found and copies it out before the list is freed on return.
    out = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    return true;
}

// Waits for the non-blocking connect to finish; poll is resumed after a signal for the
// time that is left, and cut into slices between which `stop` is asked.
bool wait_connected(int fd, const std::function<bool()>& stop) {
    using clock = std::chrono::steady_clock;
    // A steady clock, so setting the system time neither stretches nor cuts the wait.
    const auto deadline = clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    for (;;) {
        if (stop && stop()) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) return false;
        pollfd pfd{fd, POLLOUT, 0};
        // With 150 ms left it polls for 150, otherwise for at most 200, so `stop` is asked again
        // soon.
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long>(left.count(), kSliceMs)));
        if ((ready < 0 && errno == EINTR) || ready == 0) continue;
        if (ready < 0) return false;
        int error = 0;
        socklen_t len = sizeof(error);
        // A failed connect also wakes poll; only SO_ERROR tells success (0) from, say, a refusal.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return false;
        return error == 0;
    }
}

}  // namespace

TcpChecker::TcpChecker(const std::string& url, uint16_t port) : tcp_port(port) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) {
        if (url.find('/') == std::string::npos) {
            host = url;
        } else {
            spdlog::error("TcpChecker::ctor: wrong url formatr");
        }
        return;
    }
    const auto start = scheme_end + 3;
    if (start >= url.size()) {
        spdlog::error("TcpChecker::ctor: wrong url formatr");
        return;
    }
    const auto slash = url.find('/', start);
    if (slash == start) {
        spdlog::error("TcpChecker::ctor: wrong url formatr");
        return;
    }
    host = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
}

bool TcpChecker::check(const std::function<bool()>& stop) {
    if (host.empty()) {
        spdlog::error("TcpChecker::ctor: wrong url format");
        return false;
    }
    ignore_sigpipe_once();

    in_addr address{};
    if (!resolve_ipv4(host, address)) return false;

    SocketFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return false;

    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(tcp_port);
    peer.sin_addr = address;
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) == 0) return true;
    // After EINTR the connect goes on in the background, so it is awaited just like EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) return false;
    return wait_connected(sock.get(), stop);
}

}  // namespace tarn
