// Throughput of the outgoing path: values pushed into the outgoing queue, taken out by the
// publisher worker (Publisher::process, the service's own code) and published through a
// private mosquitto broker to a counting subscriber (MqttProbe), all on loopback.
//
// Scenarios: a burst of 1,000 values pushed at once, a burst of 10,000 (ten times the
// queue's capacity) and a steady 5,000 values/s for 10 s. Each runs --runs times (default
// 3), each run with a fresh worker, queue and connection; the table shows the median and
// the spread (min-max) of the delivery rate (delivered values per second, from the first
// push to the last arrival) and of the share of values lost (queue full or dropped on the
// way).
//
// Threads: the main thread pushes and measures; the worker runs on its own thread with
// idle period 3 s as in the service; the probe has the library's network thread.
// Ownership: the broker is a child process owned by an RAII object, stopped by PID.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "bench_options.h"
#include "bench_report.h"
#include "config/settings.h"
#include "core/changed_config.h"
#include "core/sync_queue.h"
#include "mqtt/publisher.h"
#include "support/broker.h"
#include "support/mqtt_probe.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string value_topic = "/devices/bench_1/controls/";

struct RunResult {
    double rate;      // delivered values per second
    double lost_pct;  // share of pushed values that never arrived
};

struct Scenario {
    const char* name;
    int values;
    int per_second;  // 0: all at once
};

// Waits until `expected` values have arrived or nothing new came for a second.
size_t wait_arrivals(const tarn::test::MqttProbe& probe, size_t expected) {
    size_t last = 0;
    auto quiet_since = Clock::now();
    auto deadline = Clock::now() + 120s;
    while (Clock::now() < deadline) {
        if (probe.wait_for_count(expected, 100ms)) return expected;
        size_t now = probe.count();
        if (now != last) {
            last = now;
            quiet_since = Clock::now();
        } else if (Clock::now() - quiet_since > 1s) {
            break;
        }
    }
    return probe.count();
}

RunResult run_once(int port, tarn::test::MqttProbe& probe, const Scenario& s) {
    tarn::MqttConfig config;
    config.url = "127.0.0.1";
    config.port = static_cast<uint32_t>(port);
    tarn::SyncQueue<tarn::msg> queue(1000, false);
    auto run_control = std::make_shared<tarn::ChangedConfig>();
    run_control->add_worker();
    std::thread worker([&] { tarn::Publisher::process(config, queue, run_control, 3); });

    // Warm-up: the worker is connected and idle once this value has arrived.
    probe.clear();
    queue.push(value_topic + "warmup", "0");
    if (!probe.wait_for_count(1, 30s)) {
        std::fprintf(stderr, "publisher did not connect\n");
        std::exit(1);
    }
    std::this_thread::sleep_for(200ms);
    probe.clear();

    auto start = Clock::now();
    if (s.per_second == 0) {
        for (int i = 0; i < s.values; ++i) queue.push(value_topic + "c" + std::to_string(i % 100), std::to_string(i));
    } else {
        // Batches every 10 ms keep the pace without a busy loop.
        const int batch = s.per_second / 100;
        for (int sent = 0, tick = 0; sent < s.values; ++tick) {
            std::this_thread::sleep_until(start + tick * 10ms);
            for (int j = 0; j < batch && sent < s.values; ++j, ++sent)
                queue.push(value_topic + "c" + std::to_string(sent % 100), std::to_string(sent));
        }
    }
    size_t delivered = wait_arrivals(probe, static_cast<size_t>(s.values));
    auto msgs = probe.messages();
    auto last = msgs.empty() ? start : msgs.back().at;

    run_control->set_changed(true);
    queue.push(value_topic + "stop", "0");  // wakes the idle wait so the worker ends now
    worker.join();

    double seconds = std::chrono::duration<double>(last - start).count();
    return {seconds > 0 ? static_cast<double>(delivered) / seconds : 0.0,
            100.0 * static_cast<double>(s.values - static_cast<int>(delivered)) / s.values};
}


// Every scenario, --runs times; the exit status.
int measure_all(int runs) {
    spdlog::set_level(spdlog::level::warn);

    tarn::test::Broker broker;
    if (!broker.start()) {
        std::fprintf(stderr, "cannot start mosquitto\n");
        return 1;
    }
    tarn::test::MqttProbe probe;
    if (!probe.connect(broker.port()) || !probe.subscribe("/devices/#")) {
        std::fprintf(stderr, "probe cannot subscribe\n");
        return 1;
    }

    const std::vector<Scenario> scenarios = {
        {"burst 1,000", 1000, 0},
        {"burst 10,000", 10000, 0},
        {"steady 5,000/s for 10 s", 50000, 5000},
    };
    std::printf("publisher worker, queue capacity 1000, idle period 3 s, %d runs each\n\n", runs);
    std::printf("| %-24s | %-30s | %-26s |\n", "scenario", "delivered/s median (min-max)", "lost % median (min-max)");
    std::printf("|%s|%s|%s|\n", std::string(26, '-').c_str(), std::string(32, '-').c_str(), std::string(28, '-').c_str());
    for (const auto& s : scenarios) {
        std::vector<double> rates, losses;
        for (int r = 0; r < runs; ++r) {
            RunResult res = run_once(broker.port(), probe, s);
            rates.push_back(res.rate);
            losses.push_back(res.lost_pct);
        }
        std::printf("| %-24s | %-30s | %-26s |\n", s.name, tarn::bench::show(rates, 0).c_str(),
                    tarn::bench::show(losses, 1).c_str());
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    return tarn::bench::OptionReader("usage: publish_bench [--runs R]\n")
        .number("--runs", runs, 1)
        .run(argc, argv, [&] { return measure_all(runs); });
}
