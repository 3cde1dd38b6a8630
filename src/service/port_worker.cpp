// The port worker: one thread per configured OPC UA server. It joins the port's OPC UA
// client (session, read mode, command writes) with the port's MQTT command subscriber, so
// it lives above both, beside the supervisor that starts it.
//
// Story of one worker: bring the session up (retrying every second), start the port's
// command subscriber, then repeat until the stop request: write queued commands, read the
// port's values the way its read mode does (the client's Reader), wait until the next read
// is due (writing commands that arrive meanwhile as they come, and with events configured
// handing on what the server's event subscription reports), and when the session was
// lost, reconnect at once (json ports first publish the outage on every channel). A member
// of an active/standby pair does all that only while it is active; as standby it keeps
// the session open, reads nothing and has no command subscriber; a member fenced after a
// pause of its process turns standby the same way, and its lapsed role stops the command
// writes at once (before every write, see CommandWriter::process_queue). A stop
// request ends any of these waits within a fraction of a second. Each pass and each look up
// from one of these waits leaves a mark (core/progress.h) for the systemd watchdog; a call
// into the OPC UA library that does not return leaves none. On the way out the worker
// waits (at most 3 s) until its subscriber has ended, then closes the session and counts
// itself out.
#include "service/port_worker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/progress.h"
#include "core/role.h"
#include "core/shown.h"
#include "core/stats.h"
#include "core/waits.h"
#include "mqtt/mqtt_sub.h"
#include "opc/command_writer.h"
#include "opc/opc_client.h"
#include "opc/topics.h"

namespace tarn {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr auto first_connect_pause = seconds(1);
constexpr auto reconnect_pause = seconds(2);
constexpr auto stop_grace_pause = seconds(3);
constexpr uint32_t command_queue_size = 1000;
// How often a standby port looks whether it serves again.
constexpr auto standby_look = milliseconds(100);
// With events, how long the wait between reads goes without looking at what the server sent.
constexpr auto event_look = milliseconds(50);

// What the subscriber thread uses. Shared with it, so that it stays valid until the
// subscriber has ended whichever way the worker leaves.
struct SubscriberShare {
    SyncQueue<msg> command_queue{command_queue_size, false};
    std::vector<std::string> sub_topics;
    std::string client_id;
    std::atomic<bool> ended{false};
    std::atomic<bool> retired{false};  // the member stepped down: the subscriber ends
};

// The wait until the next read is due. Commands that arrive meanwhile are written at once
// instead of waiting for the next cycle; the read keeps its cadence. Writes stay on this
// thread and happen only while a session is up. A stop request, the loss of the session
// (which is taken up again at once) or stepping down to standby ends the wait.
void wait_for_next_read(OpcClient& client, CommandWriter& writer, SyncQueue<msg>& commands, SyncQueue<msg>& outgoing,
                        steady_clock::time_point until, ChangedConfig& run_control, unsigned int id) {
    EventWatch& events = client.events();
    for (auto now = steady_clock::now();
         now < until && !run_control.is_changed() && client.is_connected() && role().active();
         now = steady_clock::now()) {
        progress().port_moved(id, now);
        auto slice = std::min<steady_clock::duration>(until - now, stop_check_period);
        // Events come between reads too: the session is looked at every few tens of ms.
        if (events.any()) slice = std::min<steady_clock::duration>(slice, event_look);
        const bool arrived = commands.wait_nonempty(std::chrono::duration_cast<milliseconds>(slice));
        if (events.any()) events.pump(outgoing, 0);
        if (arrived) {
            try {
                writer.process_queue(commands);
            } catch (const std::exception& e) {
                spdlog::error("OpcClient::process exception {}", e.what());
            }
        }
    }
}

// The session after a loss: reconnect at once, then every 2 s until it is up again or a stop
// is requested.
bool reconnect(OpcClient& client, std::shared_ptr<ChangedConfig>& run_control, unsigned int id) {
    const auto stop = [&run_control, id] {
        progress().port_moved(id);
        return run_control->is_changed();
    };
    while (!client.connect(true)) {
        if (!sleep_unless(reconnect_pause, stop)) {
            spdlog::debug("Opc::process id: {}: stopping opc interaction", id);
            return false;
        }
    }
    return true;
}

// Starts the port's command subscriber; `serving` is false once the member steps down to
// standby (then the subscriber ends and takes its subscriptions back).
std::shared_ptr<SubscriberShare> start_subscriber(const OpcPort& port, const MqttConfig& mqtt,
                                                  std::shared_ptr<ChangedConfig>& run_control, unsigned int id,
                                                  const std::string& client_prefix, bool node_commands,
                                                  const EventWatch& events) {
    auto share = std::make_shared<SubscriberShare>();
    if (node_commands) {
        share->ended = true;  // the edge node subscribes for the port
        return share;
    }
    make_sub_topics(port, share->sub_topics);
    events.command_topics(share->sub_topics);
    spdlog::info("Opc::process id: {}: start mqtt sub thread", id);
    share->client_id = (client_prefix.empty() ? std::string() : client_prefix + "_") + "opc_" + std::to_string(id);
    std::function<bool()> retire;
    if (role().redundant()) retire = [share] { return share->retired.load(); };

    run_control->start_worker([share, run_control, host = mqtt.url, broker_port = static_cast<int>(mqtt.port),
                               login = mqtt.login, password = mqtt.password, tls = mqtt.tls,
                               qos = port.delivery.command_qos, failover = mqtt.failover, retire,
                               version = mqtt.version]() {
        MqttSub::process(share->sub_topics, host, broker_port, run_control, share->client_id,
                         share->command_queue, login, password, tls, qos, failover, retire, version);
        share->ended = true;
    });
    return share;
}

// A standby turn: the session stays open and its loss is taken up again, but nothing is
// read and commands that still come (the subscriber ends within a second of stepping down)
// are not written: the active member writes them.
void standby_turn(OpcClient& client, SyncQueue<msg>* commands, std::shared_ptr<ChangedConfig>& run_control,
                  unsigned int id) {
    msg dropped;
    while (commands != nullptr && commands->pop(dropped)) {
        spdlog::info("Opc::process id: {}: standby, command on {} left to the active member", id, shown(dropped.topic));
    }
    client.keep_alive();
    sleep_unless(standby_look, [&run_control, id] {
        progress().port_moved(id);
        return run_control->is_changed() || role().active();
    });
    if (!client.is_connected() && !run_control->is_changed()) reconnect(client, run_control, id);
}

// Runs the worker until the stop request; returns when the worker may count itself out.
void run_port(const OpcPort& port, const MqttConfig& mqtt, SyncQueue<msg>& outgoing,
              std::shared_ptr<ChangedConfig>& run_control, unsigned int id, const std::string& client_prefix,
              const std::string& pki_dir, SyncQueue<msg>* node_commands) {
    spdlog::debug("OpcClient::process id: {} start", id);
    OpcClient client(port, run_control, id, pki_dir);
    CommandWriter writer(client, &outgoing);
    writer.set_events(&client.events());
    spdlog::debug("OpcClient::process {}:  open connection", id);

    const auto stop = [&run_control, id] {
        progress().port_moved(id);
        return run_control->is_changed();
    };
    while (!client.connect(false)) {
        if (!sleep_unless(first_connect_pause, stop)) {
            spdlog::debug("Opc::process id: {}: stopping opc interaction", id);
            return;
        }
        spdlog::warn("Opc::process: retry to prepare connection");
    }
    spdlog::debug("OpcClient::process {}:  open connection OK", id);
    client.announce_session(outgoing);

    // The subscriber of the current period of service (without redundancy: the only one).
    std::shared_ptr<SubscriberShare> share;
    std::vector<std::shared_ptr<SubscriberShare>> retired;
    Reader& reader = client.reader();
    bool serving = false;
    do {
        if (role().active() != serving) {
            serving = !serving;
            if (serving) {
                share = start_subscriber(port, mqtt, run_control, id, client_prefix, node_commands != nullptr,
                                         client.events());
            } else {
                share->retired = true;
                // Those that ended are done with; the last one's queue may still get commands.
                retired.erase(std::remove_if(retired.begin(), retired.end(), [](const auto& r) { return r->ended.load(); }),
                              retired.end());
                retired.push_back(std::move(share));
                if (client.is_connected()) {
                    reader.pause();
                    client.events().pause();
                }
            }
        }
        if (!serving) {
            standby_turn(client, retired.empty() ? nullptr : &retired.back()->command_queue, run_control, id);
            continue;
        }
        SyncQueue<msg>& commands = node_commands != nullptr ? *node_commands : share->command_queue;
        const auto started = steady_clock::now();
        try {
            writer.process_queue(commands);
            if (client.is_connected()) reader.read(outgoing);
            client.events().pump(outgoing, 0);
        } catch (const std::exception& e) {
            spdlog::error("OpcClient::process exception {}", e.what());
        }
        const auto ended = steady_clock::now();
        progress().port_moved(id, ended);
        if (reader.reads_passes()) {
            stats().port(id).last_pass_ms = static_cast<uint64_t>(
                std::chrono::duration_cast<milliseconds>(ended - started).count());
        }
        client.summarize_failures();
        writer.summarize_failures();
        client.follow_service_level();
        wait_for_next_read(client, writer, commands, outgoing, reader.next_read(started, ended), *run_control, id);
        if (!client.is_connected() && !run_control->is_changed()) {
            client.announce_session_end(outgoing);
            client.report_outage(outgoing);
            if (!reconnect(client, run_control, id)) break;
            client.announce_session(outgoing);
        }
    } while (!run_control->is_changed());
    if (client.is_connected()) client.announce_session_end(outgoing);

    spdlog::debug("Opc::process id: {}: stopping opc interaction", id);
    // The subscribers check the stop request about once a second; let them end before the
    // session goes away, but no longer than they can take.
    if (share) retired.push_back(std::move(share));
    const auto until = steady_clock::now() + stop_grace_pause;
    for (const auto& s : retired) {
        while (!s->ended && steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(20));
    }
}

}  // namespace

void run_port_worker(const OpcPort& port, const MqttConfig& mqtt, SyncQueue<msg>& outgoing,
                     std::shared_ptr<ChangedConfig> run_control, unsigned int id, const std::string& client_prefix,
                     const std::string& pki_dir, SyncQueue<msg>* node_commands) {
    try {
        run_port(port, mqtt, outgoing, run_control, id, client_prefix, pki_dir, node_commands);
    } catch (const std::exception& e) {
        spdlog::error("OpcClient::process exception {}. Thread stopped working", e.what());
    }
    progress().port_ended(id);
    run_control->remove_worker();
}

}  // namespace tarn
