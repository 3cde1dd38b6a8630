/*
 * Times one connection attempt in two stages with separate starting points: the link bound runs
 * from started(), the answer bound from the overdue() call that first finds the socket connected.
 * what_failed() words its text by the stage reached.
 */
#include "mqtt/answer_wait.h"

#include <sys/socket.h>

namespace tarn {

namespace {

// True once the socket's connection is made: getpeername fails while a non-blocking
// connect is still under way.
bool tcp_connected(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    return fd >= 0 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

}  // namespace

void AnswerWait::started() {
    waiting = true;
    since = std::chrono::steady_clock::now();
    linked.reset();
}

bool AnswerWait::overdue(int fd) {
    if (!waiting) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!linked) {
        if (tcp_connected(fd)) {
            // Counts from this call, not from the real connect: seen at 9 s, the attempt is
            // overdue at 12 s.
            linked = now;
            return false;
        }
        return now - since >= broker_link_bound;
    }
    return now - *linked >= broker_answer_bound;
}

std::string AnswerWait::what_failed() const {
    if (linked) {
        return "accepted the TCP connection but did not answer within " + std::to_string(broker_answer_bound.count()) +
               " s";
    }
    return "did not take the TCP connection within " + std::to_string(broker_link_bound.count()) + " s";
}

}  // namespace tarn
