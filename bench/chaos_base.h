// The course both modes of the chaos run take (chaos_run.cpp, chaos_ha.h): start the
// servers, the brokers, this program's two MQTT links and the service; a quiet warm-up row;
// then one stop after another, drawn from the Plan, until the count or the time is up,
// each stop closing the row before it; then the end of the service and the report. A mode
// supplies what differs: its brokers and service, how a stop is done, what a row holds and
// what the report says.
//
// Thread contract: used by the main thread; the links, the value counter and the command
// sender run their own threads (chaos_parts.h).
// Ownership: the servers, the links and the command sender belong to the base, the brokers
// and the service to the mode; every child process is stopped by PID when its object goes.
#pragma once

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bench_run.h"
#include "chaos_parts.h"
#include "support/sim_server.h"

namespace tarn::bench::chaos {

// `Window`: a mode's row, with at least step, start_at, start_wall, survived and cut_short.
template <class Window>
class ChaosRunBase {
public:
    ChaosRunBase(const ChaosRunBase&) = delete;
    ChaosRunBase& operator=(const ChaosRunBase&) = delete;
    virtual ~ChaosRunBase() = default;

    // The whole run; the tables go to `report_fd`. 0 when the service survived every row
    // and the run was not ended early.
    int run(int report_fd) {
        const auto begun = Clock::now();
        if (!start_all()) return 1;
        chaos();
        const auto ended = Clock::now();
        finish();
        report(report_fd, seconds_between(begun, ended));
        return all_survived() && !aborted ? 0 : 1;
    }

protected:
    // `order`: the peers that take turns in being stopped; `broker_drops`: also follow the
    // broker's count of dropped messages; `who`: what the warm-up waits for, in its line.
    ChaosRunBase(const Options& opt, std::vector<Peer> order, bool broker_drops, const char* who)
        : opt(opt), plant(make_ports(opt.channels)), counter(plant), order(std::move(order)),
          broker_drops(broker_drops), who(who) {}

    // Starts the mode's brokers; false when one does not start.
    virtual bool start_brokers() = 0;
    // The brokers this program's links use, the first one first.
    virtual std::vector<int> broker_ports() const = 0;
    // Starts the service (sets service_started and service_started_wall) and waits until it
    // delivers; false, with a line, when it does not.
    virtual bool start_service() = 0;
    // Right after the warm-up, before the first stop.
    virtual void after_warm_up() {}
    // Ends the current row now; false when the run cannot go on.
    virtual bool close_window() = 0;
    // Opens a row with the stop of `step`, waits its pause, starts the peer again and waits
    // for the service's recovery and the up time; false when the run ends here.
    virtual bool restart(const Step& step) = 0;
    // After each stop (`went_on`: what restart() said): its progress line; false ends the run.
    virtual bool after_stop(bool went_on) = 0;
    // Stops what still runs after the last row.
    virtual void finish() = 0;
    virtual void report(int fd, double run_s) = 0;

    bool all_survived() const {
        for (const auto& w : windows)
            if (!w.survived) return false;
        return true;
    }

    const Options& opt;
    const std::vector<PlantPort> plant;
    ValueCounter counter;
    SimServer batch, single;
    std::unique_ptr<MqttLink> values, command_link;
    std::unique_ptr<CommandSender> sender;
    std::vector<Window> windows;
    std::vector<LogEvent> events;
    Clock::time_point service_started;
    Wall::time_point service_started_wall;
    bool aborted = false;

private:
    // The peers, this program's value subscriber and command link, the service, then the
    // command sender.
    bool start_all() {
        batch.set_start_timeout(milliseconds(60000));
        single.set_start_timeout(milliseconds(60000));
        if (!start_brokers() || !batch.start(batch_server_args(opt.channels)) || !single.start(single_server_args())) {
            std::cerr << "chaos: cannot start mosquitto or " << UAFERRY_SIM_BIN << "\n";
            return false;
        }
        std::vector<std::string> filters{"/devices/#", std::string(kStatusPrefix) + "/#"};
        if (broker_drops) filters.push_back(kDroppedTopic);
        values = std::make_unique<MqttLink>(
            filters, [this](const mosquitto_message& m, Clock::time_point at) { counter.on_message(m, at); });
        command_link = std::make_unique<MqttLink>(std::vector<std::string>{}, nullptr);
        if (!values->start(broker_ports()) || !command_link->start(broker_ports())) {
            std::cerr << "chaos: cannot connect to mosquitto\n";
            return false;
        }
        if (!start_service()) return false;
        sender = start_commands(*command_link, plant, batch, single);
        return true;
    }

    void chaos() {
        warm_up();
        after_warm_up();
        Plan plan(opt.seed, order);
        const auto chaos_start = Clock::now();
        bool open = true;
        for (size_t i = 0; opt.more_stops(i, order.size(), chaos_start); ++i) {
            if (!close_window()) {
                open = false;
                break;
            }
            if (!after_stop(restart(plan.next()))) break;
        }
        if (open) close_window();
    }

    // Opens the warm-up row (its error lines count from the service's start on) and waits
    // quietly until the service has run opt.warmup_s.
    void warm_up() {
        Window warm;
        warm.start_at = Clock::now();
        warm.start_wall = service_started_wall;
        windows.push_back(warm);
        std::cerr << "chaos: warm-up until the " << who << " has run " << opt.warmup_s << " s\n";
        pause_for(opt.warmup_s - seconds_between(service_started, Clock::now()));
    }

    const std::vector<Peer> order;
    const bool broker_drops;
    const char* const who;
};

}  // namespace tarn::bench::chaos
