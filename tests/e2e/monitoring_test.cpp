// End-to-end monitoring of the real binary: the metrics endpoint scraped over HTTP by curl
// and checked by promtool (both independent of the service), its counters against the stats
// topic, /health following a server that goes and comes back, basic authentication, and
// systemd's notifications received on a datagram socket of the test's own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/service_fixture.h"
#include "support/exposition.h"

namespace tarn::test {
namespace {

using nlohmann::json;
using std::chrono::steady_clock;

const json kWatchedChannels = json::parse(R"([
    {"name": "int32", "value_type": "INT32", "node_id": "Int32"},
    {"name": "text", "value_type": "STRING", "node_id": "Text"}])");

struct HttpAnswer {
    int status = 0;  // 0: no answer
    std::string body;
};

// GET through curl, with basic authentication when `login` ("user:password") is given.
HttpAnswer http_get(const std::string& url, const std::string& login = std::string()) {
    TempDir dir;
    std::vector<std::string> argv{"/usr/bin/curl", "-s", "--max-time", "10", "-o", (dir / "body").string(), "-w",
                                  "%{http_code}"};
    if (!login.empty()) {
        argv.push_back("-u");
        argv.push_back(login);
    }
    argv.push_back(url);
    ChildProcess curl;
    HttpAnswer answer;
    if (!curl.start(argv, dir / "code")) return answer;
    const auto status = curl.wait_exit(std::chrono::seconds(20));
    if (!status || *status != 0) return answer;
    answer.status = std::atoi(curl.output().c_str());
    answer.body = read_file(dir / "body");
    return answer;
}

// promtool's verdict on an exposition text: its exit status and what it said.
std::pair<int, std::string> promtool_check(const std::string& text) {
    TempDir dir;
    const auto file = dir.write("metrics.txt", text);
    ChildProcess promtool;
    if (!promtool.start({"/bin/sh", "-c", "promtool check metrics < '" + file.string() + "'"}, dir / "out")) {
        return {-1, "promtool did not start"};
    }
    const auto status = promtool.wait_exit(std::chrono::seconds(30));
    return {status ? *status : -1, promtool.output()};
}

// The address the service's log says the endpoint listens on ("127.0.0.1:PORT"), waiting
// (bounded) for the line.
std::string metrics_address(const Service& service) {
    if (!service.wait_log("Metrics: serving /metrics and /health on http://", 30s)) return {};
    std::smatch m;
    const std::string log = service.log();
    static const std::regex line(R"(Metrics: serving /metrics and /health on http://([0-9.]+:[0-9]+))");
    return std::regex_search(log, m, line) ? m[1].str() : std::string();
}

std::vector<std::string> received_on(const MqttProbe& probe, const std::string& topic) {
    std::vector<std::string> out;
    for (const auto& m : probe.messages()) {
        if (m.topic == topic) out.push_back(m.payload);
    }
    return out;
}

// A service with instance "cell-7", status topics, one port "sim" on the simulation server
// and the metrics endpoint on a free loopback port.
class Metrics : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peers.start());
        ASSERT_TRUE(peers.probe.subscribe(prefix + "/#"));
    }
    void TearDown() override {
        if (HasFailure()) ADD_FAILURE() << "service log:\n" << service.log().substr(0, 30000);
    }

    void start(int poll_interval, const json& metrics = {{"listen", "127.0.0.1:0"}}) {
        service.write_config(service_document(
            peers.broker.port(), json::array({sim_port_json("sim", peers.sim.port(), poll_interval, "plc", {2},
                                                            kWatchedChannels)}),
            true, {{"instance", "cell-7"}, {"status", json::object()}, {"metrics", metrics}}));
        ASSERT_TRUE(service.start());
        address = metrics_address(service);
        ASSERT_FALSE(address.empty()) << "no metrics address in the log";
    }
    std::string url(const std::string& path) const { return "http://" + address + path; }

    const std::string prefix = "/uaferry/cell-7";
    PlantPeers peers;
    Service service;
    std::string address;
};

TEST_F(Metrics, AScrapeParsesWithPromtoolAndAgreesWithTheStatsTopic) {
    // Passes 3 s apart: between a report and the scrape right after it at most one more pass.
    ASSERT_NO_FATAL_FAILURE(start(3));
    // The report and the scrape that follows it.
    json report;
    HttpAnswer scrape;
    ASSERT_TRUE(eventually(
        [&] {
            const auto reports = received_on(peers.probe, prefix + "/stats");
            if (reports.empty()) return false;
            report = json::parse(reports.back(), nullptr, false);
            if (!report.is_object() || report.value("values_published", 0) == 0) return false;
            scrape = http_get(url("/metrics"));
            return true;
        },
        40s, 20ms))
        << "no stats report with values";
    ASSERT_EQ(scrape.status, 200) << scrape.body;
    const auto [status, said] = promtool_check(scrape.body);
    EXPECT_EQ(status, 0) << said << "\n" << scrape.body;

    const auto metrics = exposition_samples(scrape.body);
    const uint64_t pass = kWatchedChannels.size();
    // Counters that move with the passes may be one pass ahead; the others are equal.
    const std::pair<const char*, uint64_t> counters[] = {
        {"values_read", pass},        {"values_published", pass}, {"values_dropped", 0},
        {"values_refused", 0},        {"read_errors", 0},         {"commands_received", 0},
        {"commands_written", 0},      {"commands_refused", 0},    {"commands_failed", 0},
        {"commands_dropped", 0},      {"commands_expired", 0},    {"opc_reconnects", 0},
        {"mqtt_reconnects", 0},       {"values_buffered", 0},     {"values_replayed", 0},
        {"values_expired", 0},
    };
    for (const auto& [name, ahead] : counters) {
        const std::string metric = std::string("uaferry_") + name + "_total";
        ASSERT_EQ(metrics.count(metric), 1u) << metric << "\n" << scrape.body;
        const auto reported = report[name].get<uint64_t>();
        const auto scraped = static_cast<uint64_t>(metrics.at(metric));
        EXPECT_GE(scraped, reported) << metric;
        EXPECT_LE(scraped, reported + ahead) << metric;
    }
    const auto port_reported = report["ports"]["sim"]["values_read"].get<uint64_t>();
    const auto port_scraped = static_cast<uint64_t>(metrics.at("uaferry_port_values_read_total{port=\"sim\"}"));
    EXPECT_GE(port_scraped, port_reported);
    EXPECT_LE(port_scraped, port_reported + pass);
    EXPECT_EQ(metrics.at("uaferry_port_connected{port=\"sim\"}"), 1);
    const std::string server = "uaferry_port_server_info{port=\"sim\",server=\"" + peers.sim.url() + ":" +
                               std::to_string(peers.sim.port()) + "\"}";
    EXPECT_EQ(metrics.count(server), 1u) << server << "\n" << scrape.body;
    const std::string publisher = "uaferry_mqtt_connected{broker=\"127.0.0.1:" + std::to_string(peers.broker.port()) +
                                  "\",client=\"publisher\"}";
    ASSERT_EQ(metrics.count(publisher), 1u) << publisher << "\n" << scrape.body;
    EXPECT_EQ(metrics.at(publisher), 1);
    EXPECT_GE(metrics.at("uaferry_publish_queue_capacity"), 1000);
    EXPECT_EQ(metrics.count("uaferry_role_active"), 0u);
    // Not under systemd: no notifications.
    EXPECT_EQ(service.count("systemd: notifications on"), 0u);
}

TEST_F(Metrics, HealthFollowsAServerGoneAndBack) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    HttpAnswer answer;
    ASSERT_TRUE(eventually([&] { return (answer = http_get(url("/health"))).status == 200; }, 30s, 200ms))
        << answer.status << " " << answer.body;
    EXPECT_EQ(json::parse(answer.body, nullptr, false).value("status", ""), "ok") << answer.body;

    peers.sim.signal(SIGKILL);
    ASSERT_TRUE(eventually([&] { return (answer = http_get(url("/health"))).status == 503; }, 30s, 200ms))
        << answer.status << " " << answer.body;
    const json failing = json::parse(answer.body, nullptr, false);
    ASSERT_TRUE(failing.is_object()) << answer.body;
    EXPECT_EQ(failing["status"], "failing");
    EXPECT_EQ(failing["reasons"], json::array({"port sim: no OPC UA session"})) << answer.body;
    EXPECT_EQ(failing["publisher"], "connected");

    ASSERT_TRUE(peers.sim.restart());
    EXPECT_TRUE(eventually([&] { return (answer = http_get(url("/health"))).status == 200; }, 40s, 200ms))
        << answer.status << " " << answer.body;
}

// The publisher's link: counted down while the broker is away (also before it was ever
// reached), and /health says so until it is back; a buffer makes the outage no failure.
TEST_F(Metrics, TheBrokerAwayShowsInTheLinkAndTheHealth) {
    struct Case {
        const char* title;
        bool buffered;
        int health_while_away;
    };
    const Case cases[] = {{"without a buffer", false, 503}, {"with a buffer", true, 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        Broker broker;
        ASSERT_TRUE(broker.start());
        const int broker_port = broker.port();
        broker.stop();
        Service own;
        json extra = {{"metrics", {{"listen", "127.0.0.1:0"}}}, {"payload", "json"}};
        if (c.buffered) extra["buffer"] = {{"dir", (own.dir / "buffer").string()}};
        own.write_config(service_document(
            broker_port, json::array({sim_port_json("sim", peers.sim.port(), 1, "plc", {2}, kWatchedChannels)}), true,
            extra));
        ASSERT_TRUE(own.start());
        const std::string at = metrics_address(own);
        ASSERT_FALSE(at.empty()) << own.log();
        const std::string link = "uaferry_mqtt_connected{broker=\"\",client=\"publisher\"}";
        HttpAnswer answer;
        EXPECT_TRUE(eventually(
            [&] {
                answer = http_get("http://" + at + "/metrics");
                const auto m = exposition_samples(answer.body);
                return m.count(link) == 1 && m.at(link) == 0 && m.count("uaferry_port_connected{port=\"sim\"}") == 1 &&
                       m.at("uaferry_port_connected{port=\"sim\"}") == 1;
            },
            30s, 200ms))
            << answer.body;
        answer = http_get("http://" + at + "/health");
        EXPECT_EQ(answer.status, c.health_while_away) << answer.body;
        if (c.health_while_away == 503) {
            EXPECT_NE(answer.body.find("publisher: not connected to the MQTT broker"), std::string::npos) << answer.body;
        }
        ASSERT_TRUE(broker.start(broker_port));
        EXPECT_TRUE(eventually([&] { return (answer = http_get("http://" + at + "/health")).status == 200; }, 40s,
                               200ms))
            << answer.status << " " << answer.body;
        if (HasFailure()) ADD_FAILURE() << own.log().substr(0, 20000);
    }
}

TEST_F(Metrics, BasicAuthenticationRefusesAWrongLogin) {
    const auto secret = service.dir.write("metrics.secret", "right-one\n");
    ASSERT_NO_FATAL_FAILURE(start(1, {{"listen", "127.0.0.1:0"}, {"user", "prom"}, {"password_file", secret.string()}}));
    struct Case {
        const char* title;
        const char* login;
        int status;
    };
    const Case cases[] = {
        {"no login", "", 401},
        {"a wrong password", "prom:wrong-one", 401},
        {"a password that only starts right", "prom:right", 401},
        {"a wrong user", "grafana:right-one", 401},
        {"the login", "prom:right-one", 200},
    };
    for (const char* path : {"/metrics", "/health"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(path) + ": " + c.title);
            const HttpAnswer answer = http_get(url(path), c.login);
            if (c.status == 200 && std::string(path) == "/health") {
                // The port may still be connecting: any verdict, but a verdict.
                EXPECT_TRUE(answer.status == 200 || answer.status == 503) << answer.status;
            } else {
                EXPECT_EQ(answer.status, c.status) << answer.body;
            }
            if (c.status == 401) {
                EXPECT_EQ(answer.body.find("uaferry_"), std::string::npos) << answer.body;
            }
        }
    }
}

// An address another program listens on: a line says so, and values flow as without the key.
TEST_F(Metrics, AnAddressInUseIsLoggedAndValuesStillFlow) {
    const std::string taken = "127.0.0.1:" + std::to_string(peers.broker.port());
    service.write_config(service_document(
        peers.broker.port(),
        json::array({sim_port_json("sim", peers.sim.port(), 1, "plc", {2}, kWatchedChannels)}), true,
        {{"metrics", {{"listen", taken}}}}));
    ASSERT_TRUE(service.start());
    EXPECT_TRUE(service.wait_log("Metrics: cannot listen on " + taken, 30s));
    EXPECT_TRUE(peers.probe.wait_for_topic("/devices/plc_2/controls/int32", 30s)) << "no values";
    EXPECT_TRUE(service.running());
    EXPECT_EQ(service.count("Metrics: serving"), 0u);
}

// ---- systemd -----------------------------------------------------------------------------

// A unix datagram socket standing where systemd's would be: every datagram is kept with the
// time it came.
class NotifySocket {
public:
    struct Datagram {
        steady_clock::time_point at;
        std::string text;
    };

    NotifySocket() {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_ = (dir / "notify").string();
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path_.c_str());
        bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        if (bound) reader = std::thread([this] { read(); });
    }
    ~NotifySocket() {
        stop = true;
        if (reader.joinable()) reader.join();
        if (fd >= 0) ::close(fd);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool ok() const { return bound; }
    const std::string& path() const { return path_; }
    std::vector<Datagram> received() const {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
    // Arrival times of the datagrams holding `line` (a whole line of one).
    std::vector<steady_clock::time_point> times_of(const std::string& line) const {
        std::vector<steady_clock::time_point> out;
        for (const auto& d : received()) {
            for (const auto& l : lines_of(d.text)) {
                if (l == line) out.push_back(d.at);
            }
        }
        return out;
    }

private:
    void read() {
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) continue;
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back({steady_clock::now(), std::string(buffer, static_cast<size_t>(n))});
        }
    }

    TempDir dir;
    std::string path_;
    int fd = -1;
    bool bound = false;
    std::atomic<bool> stop{false};
    mutable std::mutex mutex;
    std::vector<Datagram> seen;
    std::thread reader;
};

// The longest time without a ping from `from` to `until`, counting from the last ping
// before `from`.
std::chrono::milliseconds longest_silence(const std::vector<steady_clock::time_point>& pings,
                                          steady_clock::time_point from, steady_clock::time_point until) {
    steady_clock::time_point last = from;
    for (const auto& p : pings) {
        if (p <= from) last = p;
    }
    steady_clock::duration longest{};
    for (const auto& p : pings) {
        if (p <= from || p > until) continue;
        longest = std::max(longest, p - last);
        last = p;
    }
    longest = std::max(longest, until - last);
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}

// Readiness, status and pings arrive while values flow; a server that stops answering
// while keeping its connection open (SIGSTOP) holds the port worker in a read for longer
// than the watchdog period, and the pings stop; they resume once it answers again, and the
// stop says STOPPING=1.
TEST(Watchdog, PingsOnlyWhileTheDataPathMoves) {
    PlantPeers peers;
    ASSERT_TRUE(peers.start());
    NotifySocket notify;
    ASSERT_TRUE(notify.ok());
    Service service;
    service.write_config(service_document(
        peers.broker.port(), json::array({sim_port_json("sim", peers.sim.port(), 1, "plc", {2}, kWatchedChannels)})));
    // The period is shorter than the OPC UA library's 5 s request timeout: a read the
    // frozen server never answers outlasts it.
    const auto period = 2s;
    ::setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
    ::setenv("WATCHDOG_USEC", "2000000", 1);
    const bool started = service.start();
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ASSERT_TRUE(started);

    EXPECT_TRUE(eventually([&] { return !notify.times_of("READY=1").empty(); }, 30s)) << "no READY=1";
    ASSERT_TRUE(peers.probe.wait_for_topic("/devices/plc_2/controls/int32", 30s)) << service.log();
    ASSERT_TRUE(eventually([&] { return notify.times_of("WATCHDOG=1").size() >= 3; }, 20s)) << "no pings";
    bool status_seen = false;
    for (const auto& d : notify.received()) {
        status_seen = status_seen || d.text.find("STATUS=1/1 ports connected, ") != std::string::npos;
    }
    EXPECT_TRUE(status_seen) << "no STATUS= line with the ports";

    peers.sim.signal(SIGSTOP);
    const auto frozen = steady_clock::now();
    const bool noticed = service.wait_log("watchdog pings stop", 15s);
    std::this_thread::sleep_for(1s);
    const auto silence = longest_silence(notify.times_of("WATCHDOG=1"), frozen, steady_clock::now());
    peers.sim.signal(SIGCONT);
    EXPECT_TRUE(noticed) << "no line about the stop of the pings";
    EXPECT_GT(silence.count(), std::chrono::milliseconds(period).count())
        << "ms without a ping: the pings went on while the worker waited for a frozen server";

    const auto thawed = steady_clock::now();
    EXPECT_TRUE(eventually(
        [&] {
            const auto pings = notify.times_of("WATCHDOG=1");
            return !pings.empty() && pings.back() > thawed;
        },
        30s))
        << "the pings did not resume";

    ASSERT_NO_FATAL_FAILURE(expect_clean_stop(service));
    EXPECT_TRUE(eventually([&] { return !notify.times_of("STOPPING=1").empty(); }, 5s)) << "no STOPPING=1";
    if (::testing::Test::HasFailure()) ADD_FAILURE() << "service log:\n" << service.log().substr(0, 30000);
}

}  // namespace
}  // namespace tarn::test
