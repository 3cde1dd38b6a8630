// The STATUS= line systemd shows for the service, and that the notifier stays silent
// without NOTIFY_SOCKET (the datagram protocol itself is checked end to end in
// tests/e2e/monitoring_test.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "service/notify.h"

namespace tarn::test {
namespace {

using namespace std::chrono_literals;

TEST(Notify, StatusLine) {
    struct Case {
        size_t connected, ports;
        uint64_t values;
        std::chrono::milliseconds over;
        const char* line;
    };
    const Case cases[] = {
        {2, 2, 30000, 15000ms, "2/2 ports connected, 2000 values/s"},
        {1, 3, 0, 15000ms, "1/3 ports connected, 0 values/s"},
        {0, 1, 7, 2000ms, "0/1 ports connected, 4 values/s"},
        {1, 1, 10, 0ms, "1/1 ports connected, 0 values/s"},  // no time passed: no rate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(status_line(c.connected, c.ports, c.values, c.over), c.line);
    }
}

TEST(Notify, NothingWithoutNotifySocket) {
    ::unsetenv("NOTIFY_SOCKET");
    SystemdNotifier notifier;
    EXPECT_FALSE(notifier.active());
    notifier.ready();     // no thread, no datagram
    notifier.stopping();
    ::setenv("NOTIFY_SOCKET", "", 1);
    SystemdNotifier empty;
    EXPECT_FALSE(empty.active()) << "an empty NOTIFY_SOCKET is no socket";
    ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace tarn::test
