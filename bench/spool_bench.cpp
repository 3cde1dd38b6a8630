// Store-and-forward figures: how fast the on-disk buffer takes values (one transaction per
// pass of 10,000 or 100,000 values), what a value costs on disk, and how fast the
// publisher worker (the service's own loop) delivers a backlog to a private mosquitto
// broker, idle and while 10,000 live values a second flow beside it.
//
//   spool_bench [--records N] [--runs R]
//
// Threads: the main thread writes and measures; the publisher worker runs on its own
// thread; the counting subscriber has the library's network thread.
// Ownership: the broker is a child process owned by an RAII object, stopped by PID; the
// buffer lives in a temporary folder removed at the end.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "bench_options.h"
#include "bench_report.h"
#include "config/settings.h"
#include "core/changed_config.h"
#include "core/stats.h"
#include "core/sync_queue.h"
#include "mqtt/publisher.h"
#include "mqtt/spool.h"
#include "support/broker.h"
#include "support/mqtt_probe.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tarn::bench::Table;
using tarn::bench::show;

namespace {

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A json value message as a batch port of `channels` channels publishes it.
std::pair<std::string, std::string> value_message(size_t k, size_t channels) {
    return {"/devices/bulk_2/controls/b" + std::to_string(k % channels + 1),
            "{\"value\": " + std::to_string(1000.0 + static_cast<double>(k % 997) / 7.0) +
                ", \"ts\": \"2026-12-17T08:15:30.123Z\", \"status\": \"Good\"}"};
}

uint64_t folder_bytes(const std::filesystem::path& dir) {
    uint64_t total = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.is_regular_file()) total += e.file_size();
    }
    return total;
}

tarn::BufferConfig buffer_in(const std::filesystem::path& dir) {
    tarn::BufferConfig config;
    config.enabled = true;
    config.dir = dir.string();
    config.max_mb = 1 << 20;
    return config;
}

struct WriteResult {
    double rate;         // values/s
    double cpu_us;       // CPU per value
    double disk_bytes;   // per value, after a checkpoint
};

WriteResult measure_writes(const std::filesystem::path& dir, size_t per_pass, size_t records) {
    std::filesystem::remove_all(dir);
    std::vector<std::pair<std::string, std::string>> pass;
    WriteResult r{};
    {
        tarn::Spool spool(buffer_in(dir), "bench");
        const double cpu0 = cpu_seconds();
        const auto t0 = Clock::now();
        for (size_t done = 0; done < records; done += per_pass) {
            pass.clear();
            for (size_t k = 0; k < per_pass; ++k) pass.push_back(value_message(done + k, per_pass));
            spool.append(pass);
        }
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        r.rate = static_cast<double>(records) / wall;
        r.cpu_us = (cpu_seconds() - cpu0) * 1e6 / static_cast<double>(records);
    }
    r.disk_bytes = static_cast<double>(folder_bytes(dir)) / static_cast<double>(records);
    return r;
}

struct ReplayResult {
    double rate;    // replayed values/s
    double cpu_us;  // CPU of this process (worker and subscriber) per delivered value
    double live_lost_pct;
};

// Fills a buffer with `records` values, then runs the publisher worker against a fresh
// broker until the buffer is empty; with `live_per_second` live values pushed meanwhile.
ReplayResult measure_replay(const std::filesystem::path& dir, size_t records, size_t live_per_second) {
    std::filesystem::remove_all(dir);
    {
        tarn::Spool spool(buffer_in(dir), "bench");
        std::vector<std::pair<std::string, std::string>> pass;
        for (size_t done = 0; done < records; done += 10000) {
            pass.clear();
            for (size_t k = 0; k < 10000; ++k) pass.push_back(value_message(done + k, 10000));
            spool.append(pass);
        }
    }
    tarn::test::Broker broker;
    tarn::test::MqttProbe probe;
    if (!broker.start() || !probe.connect(broker.port()) || !probe.subscribe("/devices/#")) {
        std::fprintf(stderr, "spool_bench: broker or subscriber did not start\n");
        std::exit(1);
    }
    tarn::MqttConfig config;
    config.url = "127.0.0.1";
    config.port = broker.port();
    tarn::PublisherSettings settings;
    settings.buffer = buffer_in(dir);
    settings.buffer_name = "bench";
    tarn::SyncQueue<tarn::msg> queue(100000, false);
    auto run_control = std::make_shared<tarn::ChangedConfig>();
    tarn::stats().values_replayed = 0;
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    std::thread worker([&] { tarn::Publisher::process(config, queue, run_control, 3, settings); });
    size_t live = 0;
    const auto deadline = t0 + 600s;
    auto next_pass = t0;
    while (tarn::stats().values_replayed.load() < records && Clock::now() < deadline) {
        if (live_per_second > 0 && Clock::now() >= next_pass) {
            // One pass of a batch port: a second's values at once.
            for (size_t k = 0; k < live_per_second; ++k) {
                auto [topic, payload] = value_message(k, live_per_second);
                tarn::msg m;
                m.topic = "/devices/live_2/controls/" + topic.substr(topic.rfind('/') + 1);
                m.value = std::move(payload);
                m.buffered = true;
                queue.push(std::move(m));
                ++live;
            }
            next_pass += 1s;
        }
        std::this_thread::sleep_for(5ms);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const uint64_t replayed = tarn::stats().values_replayed.load();
    const double cpu = cpu_seconds() - cpu0;
    run_control->set_changed(true);
    worker.join();
    probe.wait_for_count(replayed + live, 10s);
    ReplayResult r{};
    r.rate = static_cast<double>(replayed) / wall;
    r.cpu_us = cpu * 1e6 / static_cast<double>(replayed + live);
    size_t live_seen = 0;
    for (const auto& m : probe.messages()) {
        if (m.topic.rfind("/devices/live_2/", 0) == 0) ++live_seen;
    }
    r.live_lost_pct = live == 0 ? 0 : 100.0 * static_cast<double>(live - std::min(live, live_seen)) / static_cast<double>(live);
    return r;
}

// One table row: `first`, then the median (min-max) of each figure `measure` gives for one
// run, over `runs` runs, at its precision; `label` names the runs in the progress lines.
std::vector<std::string> row_of(const std::string& first, int runs, const std::string& label,
                                const std::vector<int>& precisions, const std::function<std::vector<double>()>& measure) {
    std::vector<std::vector<double>> figures(precisions.size());
    for (int r = 0; r < runs; ++r) {
        std::fprintf(stderr, "%s, run %d\n", label.c_str(), r + 1);
        const std::vector<double> one = measure();
        for (size_t i = 0; i < figures.size(); ++i) figures[i].push_back(one[i]);
    }
    std::vector<std::string> row{first};
    for (size_t i = 0; i < figures.size(); ++i) row.push_back(show(figures[i], precisions[i]));
    return row;
}

// The two tables; the exit status.
int measure_all(size_t records, int runs) {
    spdlog::set_level(spdlog::level::warn);
    tarn::test::TempDir dir;
    const auto buffer = dir / "buffer";

    Table writes("Buffer writes: " + std::to_string(records) + " json values, one transaction per pass (median (min-max) of " +
                     std::to_string(runs) + " runs)",
                 {"values per pass", "values/s", "CPU us/value", "disk bytes/value"});
    for (size_t per_pass : {size_t{10000}, size_t{100000}}) {
        writes.add(row_of(std::to_string(per_pass), runs, "writes: " + std::to_string(per_pass) + " per pass", {0, 2, 0},
                          [&] {
                              const auto w = measure_writes(buffer, per_pass, records);
                              return std::vector<double>{w.rate, w.cpu_us, w.disk_bytes};
                          }));
    }
    writes.print();

    const size_t backlog = records / 2;
    Table replays("Replay of a " + std::to_string(backlog) +
                      "-value backlog to mosquitto on loopback (median (min-max) of " + std::to_string(runs) + " runs)",
                  {"live values/s beside it", "replayed values/s", "CPU us/value (worker + subscriber)", "live lost %"});
    for (size_t live : {size_t{0}, size_t{10000}}) {
        replays.add(row_of(std::to_string(live), runs, "replay: live " + std::to_string(live) + "/s", {0, 2, 1}, [&] {
            const auto p = measure_replay(buffer, backlog, live);
            return std::vector<double>{p.rate, p.cpu_us, p.live_lost_pct};
        }));
    }
    replays.note("1 hour of 10,000 values/s is 36,000,000 values: divide by the replayed rate beside 10,000 live/s.");
    replays.print();
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    size_t records = 500000;
    int runs = 3;
    return tarn::bench::OptionReader("usage: spool_bench [--records N (at least 100000)] [--runs R]\n")
        .number("--records", records, 100000)
        .number("--runs", runs, 1)
        .run(argc, argv, [&] { return measure_all(records, runs); });
}
