// The metrics endpoint's content without HTTP: every counter of the stats topic under its
// Prometheus name, the health verdict for a table of states, and the deploy/ files (the
// Grafana dashboard names only metrics the service exports; the scrape job is a valid
// Prometheus configuration, checked by promtool).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/role.h"
#include "core/stats.h"
#include "core/sync_queue.h"
#include "service/metrics.h"
#include "support/exposition.h"
#include "support/process.h"

namespace tarn::test {
namespace {

using nlohmann::json;

// The metric names an exposition text declares (its "# TYPE" lines).
std::set<std::string> declared(const std::string& text) {
    std::set<std::string> names;
    for (const auto& line : lines_of(text)) {
        // A match at position 0 only, so "# HELP" lines, samples and text that merely contains the
        // marker further on are skipped.
        if (line.rfind("# TYPE ", 0) != 0) continue;
        // "# TYPE " is 7 characters long and the name runs up to the next space: in "# TYPE
        // uaferry_x counter" that space is at 16, so 16 - 7 = 9 characters are taken.
        names.insert(line.substr(7, line.find(' ', 7) - 7));
    }
    return names;
}

// A running configuration's counters: two ports, the publisher's link, redundancy on.
void stage(bool redundant) {
    // The counters live in the shared stats() and role() objects, which outlast a test. Global
    // counters, buffer figures and the outgoing queue are not set here, so a test that asserts
    // them sets them itself.
    Stats& s = stats();
    // Ports are numbered from 1 in the order of this list: port(1) is "line/1", port(2) is
    // "press". The list comes first because the lines below fill its entries.
    s.reset_ports({"line/1", "press"});
    s.port(1).connected = 1;
    s.port(1).values_read = 40;
    s.port(1).last_pass_ms = 1250;
    s.port(2).connected = 0;
    s.set_server(1, "opc.tcp://10.0.0.5:4840");
    s.set_broker("publisher", "127.0.0.1:1883");
    s.set_link_up("publisher", true);
    role().reset(redundant);
}

// Each counter gets a value of its own, so two counters exported under each other's names fail
// here, which equal values would hide.
TEST(Metrics, EveryCounterOfTheStatsTopicUnderItsName) {
    stage(false);
    Stats& s = stats();
    // Pointers, so that one table serves to set the counters, to check them and to clear them
    // again.
    const std::pair<const char*, Counter*> counters[] = {
        {"values_read", &s.values_read},         {"values_published", &s.values_published},
        {"values_dropped", &s.values_dropped},   {"values_refused", &s.values_refused},
        {"read_errors", &s.read_errors},         {"commands_received", &s.commands_received},
        {"commands_written", &s.commands_written}, {"commands_refused", &s.commands_refused},
        {"commands_failed", &s.commands_failed}, {"commands_dropped", &s.commands_dropped},
        {"commands_expired", &s.commands_expired}, {"opc_reconnects", &s.opc_reconnects},
        {"mqtt_reconnects", &s.mqtt_reconnects}, {"values_buffered", &s.values_buffered},
        {"values_replayed", &s.values_replayed}, {"values_expired", &s.values_expired},
    };
    // Values follow the table's order: values_read gets 1001, values_published 1002, up to 1016
    // for values_expired. The check below restarts at 1001 and walks the same order.
    uint64_t value = 1001;
    for (const auto& [name, counter] : counters) *counter = value++;
    s.buffered = 7;
    s.buffer_bytes = 7000;
    const auto text = exposition_samples(metrics_text());
    value = 1001;
    for (const auto& [name, counter] : counters) {
        const std::string metric = std::string("uaferry_") + name + "_total";
        // Asserted before at(), which throws on a missing key; this way the failure names the
        // metric.
        ASSERT_EQ(text.count(metric), 1u) << metric;
        EXPECT_EQ(text.at(metric), static_cast<double>(value++)) << metric;
    }
    // Keys carry the label set exactly as exposition_samples returns it, so label order and
    // quoting count. The pass time is staged as 1250 ms and exported in seconds, hence 1.25.
    const std::pair<const char*, double> others[] = {
        {"uaferry_buffer_records", 7},
        {"uaferry_buffer_bytes", 7000},
        {"uaferry_port_connected{port=\"line/1\"}", 1},
        {"uaferry_port_connected{port=\"press\"}", 0},
        {"uaferry_port_last_pass_seconds{port=\"line/1\"}", 1.25},
        {"uaferry_port_values_read_total{port=\"line/1\"}", 40},
        {"uaferry_port_server_info{port=\"line/1\",server=\"opc.tcp://10.0.0.5:4840\"}", 1},
        {"uaferry_mqtt_connected{broker=\"127.0.0.1:1883\",client=\"publisher\"}", 1},
    };
    for (const auto& [metric, expected] : others) {
        ASSERT_EQ(text.count(metric), 1u) << metric << "\n" << metrics_text();
        EXPECT_EQ(text.at(metric), expected) << metric;
    }
    EXPECT_EQ(text.count("uaferry_role_active"), 0u) << "a service without redundancy has no role";
    // Cleared because the counters outlive this test.
    for (const auto& [name, counter] : counters) *counter = 0;
}

TEST(Metrics, TheOutgoingQueueAndTheBuffer) {
    stage(false);
    SyncQueue<msg> queue(10, false);
    for (int i = 0; i < 3; ++i) queue.push(msg{});
    // The statistics are given the address of a local queue, so it is detached with nullptr below,
    // before the queue goes out of scope.
    stats().set_outgoing(&queue);
    stats().buffered = 4;
    stats().buffer_bytes = 400;
    // Stored 90 s ago.
    stats().buffer_oldest_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          std::chrono::system_clock::now().time_since_epoch())
                                                          .count()) -
                               90000;
    auto text = exposition_samples(metrics_text());
    EXPECT_EQ(text.at("uaferry_publish_queue_length"), 3);
    EXPECT_EQ(text.at("uaferry_publish_queue_capacity"), 10);
    EXPECT_EQ(text.at("uaferry_buffer_records"), 4);
    EXPECT_EQ(text.at("uaferry_buffer_bytes"), 400);
    // The clock runs on between the stamp and the rendering, so the age is 90 s or slightly more;
    // the upper bound leaves a slow machine 60 s.
    EXPECT_GE(text.at("uaferry_buffer_oldest_age_seconds"), 90);
    EXPECT_LT(text.at("uaferry_buffer_oldest_age_seconds"), 90 + 60);
    stats().set_outgoing(nullptr);
    stats().buffered = 0;
    stats().buffer_bytes = 0;
    stats().buffer_oldest_ms = 0;
    // The samples are a snapshot of one rendering, so the changed figures need a new one.
    text = exposition_samples(metrics_text());
    EXPECT_EQ(text.at("uaferry_publish_queue_length"), 0);
    EXPECT_EQ(text.at("uaferry_publish_queue_capacity"), 0);
    // A stamp of 0 must not be taken as a time, or the age would be the seconds since 1970.
    EXPECT_EQ(text.at("uaferry_buffer_oldest_age_seconds"), 0) << "an empty buffer has no age";
}

TEST(Metrics, TheRoleAndTakeoversWithRedundancy) {
    stage(true);
    stats().takeovers = 3;
    const auto text = exposition_samples(metrics_text());
    ASSERT_EQ(text.count("uaferry_role_active"), 1u);
    EXPECT_EQ(text.at("uaferry_role_active"), 0) << "a redundant member starts as standby";
    EXPECT_EQ(text.at("uaferry_takeovers_total"), 3);
    role().reset(false);
    stats().takeovers = 0;
}

// A missing broker link is excused while values are buffered; a port without a session fails the
// check in either mode.
TEST(Metrics, Health) {
    struct Case {
        const char* title;
        int port1, port2;
        bool publisher_up;
        bool buffering;
        bool ok;
        std::vector<std::string> reasons;
    };
    const Case cases[] = {
        {"all up", 1, 1, true, false, true, {}},
        {"a port without session", 1, 0, true, false, false, {"port press: no OPC UA session"}},
        {"both ports down", 0, 0, true, false, false,
         {"port line/1: no OPC UA session", "port press: no OPC UA session"}},
        {"the broker away", 1, 1, false, false, false, {"publisher: not connected to the MQTT broker"}},
        {"the broker away while buffering", 1, 1, false, true, true, {}},
        {"a port down while buffering", 0, 1, false, true, false, {"port line/1: no OPC UA session"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Staged anew for each case, so that no state leaks from the row before.
        stage(false);
        stats().port(1).connected = c.port1;
        stats().port(2).connected = c.port2;
        stats().set_link_up("publisher", c.publisher_up);
        const Health h = health(c.buffering);
        EXPECT_EQ(h.ok, c.ok);
        // With exceptions off, a malformed body parses to a discarded value, which is no object;
        // the assertion then shows the body instead of an exception ending the test.
        const json body = json::parse(h.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << h.body;
        EXPECT_EQ(body["status"], c.ok ? "ok" : "failing");
        // Compared as a list, so the order counts too: "line/1" is reported before "press".
        EXPECT_EQ(body["reasons"].get<std::vector<std::string>>(), c.reasons);
        // The entry has to be a JSON boolean: in this library the number 1 does not equal true.
        EXPECT_EQ(body["ports"]["line/1"], c.port1 == 1);
    }
}

// Every metric an expression of the dashboard names is one the service declares (a
// configuration with ports, MQTT clients and redundancy declares them all).
TEST(Deploy, TheDashboardNamesOnlyExportedMetrics) {
    // Redundancy on, because the role metric is left out without it and a panel that uses it would
    // fail.
    stage(true);
    const std::set<std::string> exported = declared(metrics_text());
    role().reset(false);
    const json dashboard = json::parse(read_file(UAFERRY_SOURCE_DIR "/deploy/grafana/uaferry-dashboard.json"), nullptr,
                                       false);
    ASSERT_TRUE(dashboard.is_object()) << "the dashboard is no JSON object";
    std::vector<std::string> expressions;
    // Panels and their targets, one level of rows deep as Grafana nests them.
    ASSERT_TRUE(dashboard.contains("panels") && dashboard["panels"].is_array());
    // Pointers into `dashboard`, which is const and lives to the end of the test, so they stay
    // valid.
    std::vector<const json*> panels;
    for (const auto& p : dashboard["panels"]) {
        // A row is listed itself as well as its inner panels; if it has no targets it simply adds
        // no expression.
        panels.push_back(&p);
        if (p.contains("panels")) {
            for (const auto& inner : p["panels"]) panels.push_back(&inner);
        }
    }
    for (const json* p : panels) {
        for (const auto& t : p->value("targets", json::array())) {
            if (t.contains("expr")) expressions.push_back(t["expr"].get<std::string>());
        }
    }
    // Keeps the test from passing on a dashboard where the walk found nothing to check.
    ASSERT_GE(expressions.size(), 6u) << "rates, drops, buffer, connected, pass time, reconnects";
    // The match ends at the first character outside the set: "rate(uaferry_values_read_total[5m])"
    // yields uaferry_values_read_total, without the range or any label selector.
    const std::regex name("uaferry_[a-z0-9_]+");
    size_t named = 0;
    for (const auto& e : expressions) {
        for (auto it = std::sregex_iterator(e.begin(), e.end(), name); it != std::sregex_iterator(); ++it) {
            ++named;
            EXPECT_EQ(exported.count(it->str()), 1u) << it->str() << " in " << e;
        }
    }
    EXPECT_GE(named, expressions.size()) << "every expression names at least one metric";
}

TEST(Deploy, TheScrapeJobIsAPrometheusConfiguration) {
    TempDir dir;
    // Declared after `dir` and so destroyed before it, while the folder with its output file still
    // exists.
    ChildProcess promtool;
    ASSERT_TRUE(promtool.start({"/usr/bin/promtool", "check", "config", UAFERRY_SOURCE_DIR "/deploy/prometheus/uaferry.yml"},
                               dir / "out"));
    // Empty if promtool is still running after 30 s, so it is asserted before the exit status is
    // read from it.
    const auto status = promtool.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(status) << "promtool did not end";
    EXPECT_EQ(*status, 0) << promtool.output();
}

}  // namespace
}  // namespace tarn::test
