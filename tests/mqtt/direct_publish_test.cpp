// The publisher's direct path: QoS 0 values encoded as PUBLISH packets into one buffer and
// written straight onto the connection the MQTT library manages. What it writes must be
// what the library writes for the same message, byte for byte; independent clients must
// read it as they read the library's; and a broker that dies or stops reading must cost no
// value that the counters do not show.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <mosquitto.h>

#include "core/stats.h"
#include "mqtt/mqtt_pub.h"
#include "mqtt/publish_packets.h"
#include "mqtt_fixture.h"
#include "support/broker.h"
#include "support/certificates.h"
#include "support/log_capture.h"
#include "support/mqtt_probe.h"
#include "support/process.h"

namespace tarn::test {
namespace {

struct DirectCase {
    std::string name;
    std::string topic;
    std::string payload;
    bool retain;
};

// Remaining lengths around the one-, two- and three-byte boundaries (2 + topic + payload,
// plus a property byte on MQTT 5), empty and binary payloads, and a topic in UTF-8.
std::vector<DirectCase> direct_cases() {
    std::string every_byte;
    for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
    const std::string t = "t/x";  // 3 bytes: remaining length = 5 + payload (3.1.1)
    return {
        {"empty", "/devices/boiler_3/controls/temp", "", false},
        {"text", "/devices/boiler_3/controls/temp", "21.5", false},
        {"retained", "/devices/boiler_3/controls/temp", "22", true},
        {"utf8_topic", "plant/h\xc3\xa9lle/\xe2\x9c\x93", "h\xc3\xa9llo", false},
        {"every_byte", "bin/all", every_byte, false},
        {"remaining_127", t, std::string(122, 'a'), false},
        {"remaining_128", t, std::string(123, 'b'), false},
        {"payload_128", t, std::string(128, 'c'), false},
        {"remaining_16383", t, std::string(16378, 'd'), false},
        {"remaining_16384", t, std::string(16379, 'e'), false},
        {"payload_16384", t, std::string(16384, 'f'), false},
    };
}

std::string to_hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// A broker of one connection that accepts the session and records every byte the client
// sends after its CONNECT: enough to see the packets a client library writes.
class RecordingBroker {
public:
    explicit RecordingBroker(bool v5) : v5(v5) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 1) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return;
        }
        port = ntohs(addr.sin_port);
        worker = std::thread([this] { serve(); });
    }
    ~RecordingBroker() {
        stop = true;
        if (worker.joinable()) worker.join();
        if (fd >= 0) ::close(fd);
    }
    RecordingBroker(const RecordingBroker&) = delete;
    RecordingBroker& operator=(const RecordingBroker&) = delete;

    std::string recorded() const {
        std::lock_guard<std::mutex> lock(mutex);
        return bytes;
    }

    int port = 0;

private:
    void serve() {
        int conn = -1;
        for (int turn = 0; turn < 200 && !stop && conn < 0; ++turn) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) == 1) conn = ::accept(fd, nullptr, nullptr);
        }
        if (conn < 0) return;
        std::string in;
        bool answered = false;
        size_t connect_end = 0;
        for (int turn = 0; turn < 400 && !stop; ++turn) {
            pollfd p{conn, POLLIN, 0};
            if (::poll(&p, 1, 25) != 1) continue;
            char buf[65536];
            const ssize_t n = ::read(conn, buf, sizeof(buf));
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
            if (!answered) {
                // CONNECT: type byte, remaining length, then that many bytes.
                size_t remaining = 0, shift = 0, i = 1;
                for (; i < in.size() && i < 5; ++i) {
                    remaining |= static_cast<size_t>(in[i] & 0x7F) << shift;
                    shift += 7;
                    if ((in[i] & 0x80) == 0) break;
                }
                if (i >= in.size() || in.size() < i + 1 + remaining) continue;
                connect_end = i + 1 + remaining;
                const std::string connack = v5 ? std::string("\x20\x03\x00\x00\x00", 5) : std::string("\x20\x02\x00\x00", 4);
                if (::write(conn, connack.data(), connack.size()) != static_cast<ssize_t>(connack.size())) break;
                answered = true;
            }
            std::lock_guard<std::mutex> lock(mutex);
            bytes = in.substr(connect_end);
        }
        ::close(conn);
    }

    bool v5;
    int fd = -1;
    std::atomic<bool> stop{false};
    std::thread worker;
    mutable std::mutex mutex;
    std::string bytes;
};

class DirectPackets : public ::testing::TestWithParam<bool> {};

// What the library itself writes for each message of the table, on a link of either
// version, is what the direct path encodes.
TEST_P(DirectPackets, AreTheBytesTheLibraryWrites) {
    const bool v5 = GetParam();
    RecordingBroker recorder(v5);
    ASSERT_GT(recorder.port, 0);
    MosqLib lib;
    ASSERT_EQ(lib.acquire(), MOSQ_ERR_SUCCESS);
    MosqHandle mosq(mosquitto_new(nullptr, true, nullptr));
    ASSERT_TRUE(mosq);
    if (v5) mosquitto_int_option(mosq.get(), MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    ASSERT_EQ(mosquitto_connect(mosq.get(), "127.0.0.1", recorder.port, 60), MOSQ_ERR_SUCCESS);
    PublishPackets packets(v5);
    for (const auto& c : direct_cases()) {
        ASSERT_TRUE(packets.fits(c.topic, c.payload.size())) << c.name;
        packets.add(c.topic, c.payload.data(), c.payload.size(), c.retain);
        ASSERT_EQ(mosquitto_publish(mosq.get(), nullptr, c.topic.c_str(), static_cast<int>(c.payload.size()),
                                    c.payload.data(), 0, c.retain),
                  MOSQ_ERR_SUCCESS)
            << c.name;
    }
    const std::string expected(packets.data(), packets.size());
    ASSERT_TRUE(eventually(
        [&] {
            mosquitto_loop(mosq.get(), 10, 1);
            return recorder.recorded().size() >= expected.size();
        },
        10s, 1ms));
    const std::string got = recorder.recorded().substr(0, expected.size());
    const auto cases = direct_cases();
    size_t from = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        // Compared message by message, so a failure names the case.
        size_t end = from + publish_packet_size(cases[i].topic.size(), cases[i].payload.size(), v5);
        EXPECT_EQ(to_hex(got.substr(from, end - from)), to_hex(expected.substr(from, end - from))) << cases[i].name;
        from = end;
    }
    EXPECT_EQ(from, expected.size());
    EXPECT_EQ(packets.count(), cases.size());
    EXPECT_EQ(packets.whole_within(expected.size()), cases.size());
    EXPECT_EQ(packets.whole_within(expected.size() - 1), cases.size() - 1);
    EXPECT_EQ(packets.whole_within(0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Versions, DirectPackets, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "mqtt5" : "mqtt311"; });

TEST(DirectPacketsFit, MessagesTheLibraryMustJudgeGoItsWay) {
    PublishPackets packets;
    struct Case {
        std::string topic;
        size_t length;
        bool fits;
    };
    const std::vector<Case> cases = {
        {"a/b", 10, true},
        {"", 1, false},                                   // the library refuses an empty topic
        {"a/+/b", 1, false},                              // wildcards
        {"a/#", 1, false},
        {std::string("a\0b", 3), 1, false},               // cut at the NUL by the library
        {"bad\xff" "utf8", 1, false},
        {"ctl\x01", 1, false},                            // a control character
        {std::string(65536, 't'), 1, false},              // longer than a topic can be
        {"a", direct_chunk - 7, true},                    // the packet fills one write exactly
        {"a", direct_chunk - 6, false},                   // one byte more: the library's way
    };
    for (const auto& c : cases) {
        EXPECT_EQ(packets.fits(c.topic, c.length), c.fits) << to_hex(c.topic.substr(0, 16)) << " " << c.length;
    }
}

// The node program on this machine's PATH (exec needs the whole path).
std::string node_program() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
        const std::string path = std::string(dir) + "/node";
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return "node";
}

// Two independent subscribers, mosquitto_sub and the npm mqtt client, read the direct
// path's messages as the table says, on a link of either version.
class DirectReaders : public ::testing::TestWithParam<bool> {};

TEST_P(DirectReaders, ReadEveryMessageAsWritten) {
    const bool v5 = GetParam();
    LogCapture log;
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    TempDir dir;
    ChildProcess sub, node;
    ASSERT_TRUE(sub.start({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t", "#", "-F",
                           "%t\t%x", "-V", v5 ? "mqttv5" : "mqttv311"},
                          dir / "sub.txt"));
    ASSERT_TRUE(node.start({node_program(), std::string(UAFERRY_SOURCE_DIR) + "/tests/peers/mqtt_dump.js",
                            std::to_string(broker.port()), v5 ? "5" : "4"},
                           dir / "node.txt", dir / "node.err"));
    // Both listen once a marker published now reaches them.
    MqttProbe marker;
    ASSERT_TRUE(marker.connect(broker.port()));
    const auto heard = [&](const std::filesystem::path& file, const std::string& line) {
        for (const auto& l : lines_of(read_file(file))) {
            if (l == line) return true;
        }
        return false;
    };
    ASSERT_TRUE(eventually(
        [&] {
            marker.publish("ready", "r");
            return heard(dir / "sub.txt", "ready\t72") && heard(dir / "node.txt", "ready\t72");
        },
        20s, 200ms))
        << read_file(dir / "node.err");

    MqttConfig config = broker_config(broker.port());
    config.version = v5 ? MqttVersion::v5 : MqttVersion::v311;
    MqttPub pub(config);
    ASSERT_TRUE(pub.connected_once()) << log.dump();
    PublishPackets packets(pub.speaks_v5());
    const auto cases = direct_cases();
    for (const auto& c : cases) packets.add(c.topic, c.payload.data(), c.payload.size(), false);
    packets.add("done", "d", 1, false);
    int rc = -1;
    EXPECT_EQ(pub.publish_direct(packets, rc), cases.size() + 1);
    EXPECT_EQ(rc, MOSQ_ERR_SUCCESS);

    const std::vector<std::pair<std::string, std::filesystem::path>> readers = {{"mosquitto_sub", dir / "sub.txt"},
                                                                                 {"node", dir / "node.txt"}};
    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.first);
        const std::filesystem::path& file = reader.second;
        ASSERT_TRUE(eventually([&] { return heard(file, "done\t64"); }, 20s)) << read_file(file);
        std::vector<std::string> got;
        for (const auto& l : lines_of(read_file(file))) {
            if (l.rfind("ready\t", 0) != 0 && l != "done\t64" && l != "READY") got.push_back(l);
        }
        ASSERT_EQ(got.size(), cases.size()) << read_file(file);
        for (size_t i = 0; i < cases.size(); ++i) {
            EXPECT_EQ(got[i], cases[i].topic + "\t" + to_hex(cases[i].payload)) << cases[i].name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, DirectReaders, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "mqtt5" : "mqtt311"; });

// Feeds `count` numbered values into a worker's queue from a thread of its own, without
// overfilling the queue, so that no value is dropped there: every loss a test sees is the
// publisher's. The thread is stopped and joined when the feed goes.
class NumberedFeed {
public:
    NumberedFeed(WorkerThread& worker, int count) : thread([this, &worker, count] { feed(worker, count); }) {}
    ~NumberedFeed() {
        give_up = true;
        thread.join();
    }
    NumberedFeed(const NumberedFeed&) = delete;
    NumberedFeed& operator=(const NumberedFeed&) = delete;

private:
    void feed(WorkerThread& worker, int count) {
        for (int i = 0; i < count && !give_up; ++i) {
            msg m;
            m.topic = "seq/" + std::to_string(i % 10);
            m.value = std::to_string(i);
            for (int wait = 0; worker.queue.size() >= 900 && wait < 20000 && !give_up; ++wait) {
                std::this_thread::sleep_for(1ms);
            }
            worker.queue.push(std::move(m));
        }
    }

    std::atomic<bool> give_up{false};
    std::thread thread;
};

// The numbers a probe received, in order of arrival.
std::vector<int> numbers_of(const MqttProbe& probe) {
    std::vector<int> out;
    for (const auto& m : probe.messages()) {
        if (m.topic.rfind("seq/", 0) == 0) out.push_back(std::stoi(m.payload));
    }
    return out;
}

// A broker killed while runs of values are being written: the values the failed write did
// not finish go out whole after the move to the next broker, in order, each counted once.
TEST(DirectPublish, ABrokerKilledMidRunLosesNothingAfterTheFailedWrite) {
    LogCapture log;
    Broker first, second;
    first.unbounded_queues();
    second.unbounded_queues();
    ASSERT_TRUE(first.start() && second.start());
    MqttProbe at_first, at_second;
    ASSERT_TRUE(at_first.connect(first.port()) && at_first.subscribe("seq/#"));
    ASSERT_TRUE(at_second.connect(second.port()) && at_second.subscribe("seq/#"));
    MqttConfig config = broker_config(first.port());
    config.failover.push_back({"127.0.0.1", static_cast<uint32_t>(second.port())});
    const uint64_t published_before = stats().values_published;

    constexpr int total = 100000;
    WorkerThread worker;
    worker.start_publisher(config, 1);
    ASSERT_TRUE(log.wait_for("Publisher::work: started", 10s)) << log.dump();
    NumberedFeed feed(worker, total);
    // Killed while the publisher writes: a third of the values out, the rest still coming.
    const bool flowing =
        eventually([&] { return stats().values_published - published_before >= total / 3; }, 30s, 1ms);
    first.signal(SIGKILL);
    const bool moved = log.wait_for("Reconnected", 30s);
    const bool all = eventually([&] { return stats().values_published - published_before >= total; }, 60s);
    ASSERT_TRUE(flowing && moved && all) << log.dump();
    ASSERT_TRUE(eventually([&] { return !numbers_of(at_second).empty() && numbers_of(at_second).back() == total - 1; },
                           30s))
        << at_first.count() << " " << at_second.count() << " "
        << (numbers_of(at_second).empty() ? -1 : numbers_of(at_second).front()) << " "
        << (numbers_of(at_second).empty() ? -1 : numbers_of(at_second).back()) << "\n"
        << log.dump();

    EXPECT_EQ(stats().values_published - published_before, static_cast<uint64_t>(total));
    const std::vector<int> before = numbers_of(at_first);
    const std::vector<int> after = numbers_of(at_second);
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    // Whole and in order on either side; from the first value after the move on, every one.
    for (size_t i = 1; i < before.size(); ++i) ASSERT_EQ(before[i], before[i - 1] + 1) << i;
    for (size_t i = 1; i < after.size(); ++i) ASSERT_EQ(after[i], after[i - 1] + 1) << i;
}

// A TLS link to a broker that stops reading for a while (SIGSTOP): the publisher waits with
// the socket full, and every value arrives once the broker reads again, in order.
TEST(DirectPublish, ABrokerThatStopsReadingOverTlsMakesThePathWait) {
    LogCapture log;
    const TestCertificates& certs = TestCertificates::shared();
    ASSERT_TRUE(certs.made());
    Broker broker;
    broker.unbounded_queues();
    const size_t listener = broker.add_tls_listener(
        {certs.ca().string(), certs.broker_cert().string(), certs.broker_key().string(), false});
    ASSERT_TRUE(broker.start()) << broker.log();
    MqttProbe probe;
    ASSERT_TRUE(probe.connect(broker.port()) && probe.subscribe("seq/#"));
    MqttConfig config = broker_config(broker.tls_port(listener));
    config.tls.enabled = true;
    config.tls.ca_file = certs.ca().string();
    const uint64_t published_before = stats().values_published;
    const uint64_t dropped_before = stats().values_dropped;

    constexpr int total = 60000;
    WorkerThread worker;
    worker.start_publisher(config, 1);
    ASSERT_TRUE(log.wait_for("Publisher::work: started", 20s)) << log.dump();
    NumberedFeed feed(worker, total);
    const bool flowing = probe.wait_for_count(10000, 30s);
    broker.signal(SIGSTOP);
    // Long enough for the broker's socket and the publisher's to fill at this rate.
    std::this_thread::sleep_for(3s);
    broker.signal(SIGCONT);
    const bool all = probe.wait_for_count(total, 60s);
    ASSERT_TRUE(flowing && all) << probe.count() << "\n" << log.dump();

    const std::vector<int> got = numbers_of(probe);
    ASSERT_EQ(got.size(), static_cast<size_t>(total));
    for (int i = 0; i < total; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], i);
    EXPECT_EQ(stats().values_published - published_before, static_cast<uint64_t>(total));
    EXPECT_EQ(stats().values_dropped - dropped_before, 0u);
    EXPECT_FALSE(log.has_containing("the link counts as lost"));
}

}  // namespace
}  // namespace tarn::test
