#include "mqtt/store_forward.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/progress.h"
#include "core/role.h"
#include "core/shown.h"
#include "core/stats.h"
#include "core/waits.h"

namespace tarn {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto forward_retry_start = std::chrono::seconds(10);
constexpr auto idle_wait = std::chrono::seconds(1);
constexpr auto down_wait = std::chrono::milliseconds(100);
constexpr auto forward_batch_gather = std::chrono::milliseconds(2);
constexpr auto flush_period = std::chrono::milliseconds(200);
constexpr auto forward_close_grace = std::chrono::seconds(5);
constexpr auto retire_share = std::chrono::seconds(1);
// Replay while live values flow: at least one record per this many live messages, and at
// least min_replay per batch; with an empty queue, up to idle_replay per turn.
constexpr size_t live_per_replay = 4;
constexpr size_t min_replay = 50;
constexpr size_t idle_replay = 2000;
constexpr size_t read_ahead = 500;
// Replay never keeps the worker from live values for long: at most this many records wait
// for their acknowledgement (so a publish never waits for the broker's), and one turn of
// replay ends after this long.
constexpr size_t replay_window = 2000;
constexpr auto replay_slice = std::chrono::milliseconds(50);
constexpr auto acknowledgement_wait = std::chrono::milliseconds(5);
constexpr auto oldest_look = std::chrono::seconds(1);

class Forwarder {
public:
    Forwarder(MqttPub& pub, StatusPublisher& status, SyncQueue<msg>& queue, ChangedConfig& run_control, Spool& spool)
        : pub(pub), status(status), queue(queue), run_control(run_control), spool(spool), pace(forward_retry_start) {
        pub.keep_acknowledgements();
        stats().buffered = spool.count();
    }

    void run();

private:
    // What a QoS 1 message the broker has not acknowledged yet carries.
    struct InFlight {
        std::optional<msg> live;  // a live value of a buffered port
        int64_t record = 0;       // else a buffer record
        size_t size = 0;
    };

    bool link() const { return pub.link_is_up(); }
    // Live values: yes when the link took it (or it was refused for itself and skipped),
    // held when the link failed but the library keeps it for the reconnection (QoS 1), no
    // when the link failed and the value is still the caller's.
    enum class Sent { yes, held, no };
    Sent send_live(const msg& m);
    void track(int mid, InFlight f) {
        sequence_of[mid] = next_sequence;
        in_flight[next_sequence++] = std::move(f);
    }
    // Up to `limit` buffer records; how many went out.
    size_t replay(size_t limit);
    // The link broke: live values the library holds unacknowledged go to the buffer too, so
    // that a process killed during the outage has them in the file. The library still sends
    // them after the reconnection; replay passes over their records.
    void secure_in_flight();
    // Values that cannot go out now: buffered ones to the buffer, the others held.
    void keep(Batch<msg>& batch);
    void keep_one(msg&& m, std::vector<std::pair<std::string, std::string>>& records);
    void store(std::vector<std::pair<std::string, std::string>>& records);
    // The end: unacknowledged live values to the buffer; unacknowledged records stay there.
    void keep_unacknowledged();
    void collect_acknowledgements();
    void reconnect_when_due();
    void send_held();
    void update_stats() {
        stats().buffered = spool.count();
        stats().buffer_bytes = spool.held_bytes();
        stats().values_expired = spool.expired();
        // The oldest record's age is a query: asked at most once per look.
        const auto now = std::chrono::steady_clock::now();
        if (spool.count() == 0) {
            stats().buffer_oldest_ms = 0;
        } else if (now >= next_oldest_look) {
            next_oldest_look = now + oldest_look;
            stats().buffer_oldest_ms = spool.oldest_at();
        }
    }

    MqttPub& pub;
    StatusPublisher& status;
    SyncQueue<msg>& queue;
    ChangedConfig& run_control;
    Spool& spool;
    RetryPace pace;
    std::chrono::steady_clock::time_point next_oldest_look{};
    Clock::time_point next_attempt{};
    Clock::time_point next_flush{};
    bool was_up = false;
    bool backlog = false;  // the buffer held records at the last flush

    std::map<uint64_t, InFlight> in_flight;         // in the order they were sent
    std::unordered_map<int, uint64_t> sequence_of;  // message id -> its place in in_flight
    uint64_t next_sequence = 0;
    int64_t cursor = 0;                             // the last record sent
    std::deque<Spool::Record> ahead;                // records read, not sent yet
    std::unordered_set<int64_t> with_library;       // records the library sends itself
    std::deque<msg> held;                           // unbuffered values while the link is down
    std::vector<int> acks;
};

Forwarder::Sent Forwarder::send_live(const msg& m) {
    int mid = 0;
    const int rc = pub.publish(m, &mid);
    const bool held = rc != 0 && MqttPub::holds(rc, m.qos, mid);
    if (rc == 0 || held) {
        if (rc == 0) {
            if (!m.answer) ++stats().values_published;
            spdlog::debug("Publisher::work: send msg {} {}", shown(m.topic), shown(m.value));
        }
        if (m.qos > 0 && m.buffered) track(mid, InFlight{m, 0, 0});
        return rc == 0 ? Sent::yes : Sent::held;
    }
    spdlog::error("Publisher::work: send msg {} {} with error: {}", shown(m.topic), shown(m.value), rc);
    if (MqttPub::refused_message(rc)) {
        if (!m.answer) ++stats().values_refused;
        spdlog::error("Publisher::work: the MQTT library refuses this message itself (its topic or payload). "
                      "Message skipped");
        return Sent::yes;
    }
    return Sent::no;
}

size_t Forwarder::replay(size_t limit) {
    size_t sent = 0;
    const auto until = Clock::now() + replay_slice;
    // While delivered records cannot be deleted, replay holds: what a restart would send
    // again stays within one window.
    if (spool.deletes_failing()) return 0;
    while (sent < limit && link() && in_flight.size() < replay_window && (sent % 64 != 0 || Clock::now() < until)) {
        if (ahead.empty()) {
            for (auto& r : spool.next(cursor, read_ahead)) ahead.push_back(std::move(r));
            if (ahead.empty()) break;
        }
        const Spool::Record& r = ahead.front();
        if (with_library.count(r.id) != 0) {
            cursor = r.id;
            ahead.pop_front();
            continue;
        }
        int mid = 0;
        const int rc = pub.publish(r.topic, r.payload, false, 1, &mid);
        const bool held = rc != 0 && MqttPub::holds(rc, 1, mid);
        if (rc != 0 && !held && !MqttPub::refused_message(rc)) break;  // the record stays
        if (rc == 0 || held) {
            // A record the library holds goes out after the reconnection: it is in flight.
            track(mid, InFlight{std::nullopt, r.id, r.topic.size() + r.payload.size()});
            if (held) {
                cursor = r.id;
                ahead.pop_front();
                ++sent;
                break;
            }
        } else {
            // A record no broker takes must not hold up the rest.
            spdlog::error("Publisher::work: buffered value on {} refused by the MQTT library ({}); dropped",
                          shown(r.topic), rc);
            spool.delivered(r.id, r.topic.size() + r.payload.size());
        }
        cursor = r.id;
        ahead.pop_front();
        ++sent;
    }
    spool.handed_over(cursor);
    return sent;
}

void Forwarder::secure_in_flight() {
    std::vector<std::pair<std::string, std::string>> records;
    std::vector<InFlight*> owners;
    for (auto& [sequence, f] : in_flight) {
        if (!f.live) continue;
        records.emplace_back(f.live->topic, f.live->value);
        owners.push_back(&f);
    }
    if (records.empty()) return;
    std::vector<int64_t> ids;
    const size_t stored = spool.append(records, &ids);
    stats().values_buffered += stored;
    for (size_t k = 0; k < stored; ++k) {
        InFlight& f = *owners[k];
        f.size = records[k].first.size() + records[k].second.size();
        f.record = ids[k];
        f.live.reset();
        with_library.insert(ids[k]);
    }
    update_stats();
}

void Forwarder::keep_one(msg&& m, std::vector<std::pair<std::string, std::string>>& records) {
    if (m.buffered) {
        records.emplace_back(std::move(m.topic), std::move(m.value));
    } else if (held.size() < queue.capacity()) {
        held.push_back(std::move(m));
    } else if (!m.answer) {
        ++stats().values_dropped;
    }
}

void Forwarder::store(std::vector<std::pair<std::string, std::string>>& records) {
    if (records.empty()) return;
    const size_t stored = spool.append(records);
    stats().values_buffered += stored;
    stats().values_dropped += records.size() - stored;
    records.clear();
    update_stats();
}

void Forwarder::keep(Batch<msg>& batch) {
    std::vector<std::pair<std::string, std::string>> records;
    for (auto& m : batch) keep_one(std::move(m), records);
    batch.clear();
    store(records);
}

void Forwarder::keep_unacknowledged() {
    std::vector<std::pair<std::string, std::string>> records;
    for (auto& [sequence, f] : in_flight) {
        if (f.live) keep_one(std::move(*f.live), records);
    }
    ahead.clear();
    in_flight.clear();
    sequence_of.clear();
    with_library.clear();
    acks.clear();
    store(records);
}

void Forwarder::collect_acknowledgements() {
    pub.take_acknowledged(acks);
    for (int mid : acks) {
        const auto it = sequence_of.find(mid);
        if (it == sequence_of.end()) continue;
        const auto f = in_flight.find(it->second);
        if (f != in_flight.end()) {
            if (!f->second.live) {
                spool.delivered(f->second.record, f->second.size);
                with_library.erase(f->second.record);
                ++stats().values_replayed;
            }
            in_flight.erase(f);
        }
        sequence_of.erase(it);
    }
    acks.clear();
    const auto now = Clock::now();
    if (now >= next_flush) {
        next_flush = now + flush_period;
        spool.flush();
        update_stats();
        if (spool.count() > 0) {
            backlog = true;
        } else if (backlog) {
            backlog = false;
            spdlog::info("Publisher::work: the buffer is delivered ({} values replayed since start)",
                         stats().values_replayed.load());
        }
    }
}

void Forwarder::send_held() {
    while (!held.empty() && link()) {
        const Sent result = send_live(held.front());
        if (result != Sent::no) held.pop_front();
        if (result != Sent::yes) break;
    }
}

void Forwarder::reconnect_when_due() {
    const auto now = Clock::now();
    if (now < next_attempt) {
        queue.wait_nonempty(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::min<Clock::duration>(next_attempt - now, down_wait)));
        return;
    }
    if (pub.reconnect_once()) {
        pace.reset();
        status.announce(pub);
        send_held();
    } else {
        next_attempt = pace.next_at(Clock::now());
    }
}

void Forwarder::run() {
    spdlog::info("Publisher::work: values of json ports are buffered in {} while the broker is away",
                 shown(spool.path()));
    Batch<msg> batch;
    for (;;) {
        progress().publisher_moved();
        collect_acknowledgements();
        if (!link()) {
            if (was_up) {
                spdlog::error("Publisher::work: the link to the broker is down; values of json ports go to the buffer");
                was_up = false;
                // QoS 1 messages in flight stay with the library, which sends them again
                // after the reconnection; records read ahead are read again then.
                ahead.clear();
                secure_in_flight();
            }
            while (queue.take_all(batch)) {
                if (!drop_fenced_values(batch)) keep(batch);
            }
            if (run_control.is_changed()) break;
            reconnect_when_due();
            continue;
        }
        was_up = true;
        if (queue.take_all(batch) && !drop_fenced_values(batch)) {
            size_t sent = 0;
            for (Sent result = Sent::yes; !batch.empty() && result == Sent::yes;) {
                // A run of plain QoS 0 values goes in one write; the rest, and what a failed
                // write left (the library's way then finds the link broken), one by one.
                if (const size_t run = pub.publish_run(batch)) {
                    sent += run;
                    continue;
                }
                result = send_live(batch.front());
                if (result != Sent::no) batch.pop_front();
                if (result != Sent::yes) break;
                ++sent;
            }
            if (!batch.empty()) {
                keep(batch);  // the link broke under this batch
                continue;
            }
            replay(std::max(min_replay, sent / live_per_replay));
            pub.service();
            status.tick(pub);
            continue;
        }
        if (run_control.is_changed()) break;
        const size_t replayed = replay(idle_replay);
        if (!pub.service()) continue;
        status.tick(pub);
        if (replayed == 0) {
            if (!in_flight.empty()) {
                queue.wait_nonempty(acknowledgement_wait);  // acknowledgements are on their way
            } else if (queue.wait_nonempty(idle_wait)) {
                std::this_thread::sleep_for(forward_batch_gather);
            }
        }
    }
    // The end: what the broker still has not acknowledged stays (or goes) in the buffer.
    // The last acknowledgements, the status retirement and the disconnection share one bound.
    pub.close_by(Clock::now() + forward_close_grace);
    if (link()) pub.flush(forward_close_grace - retire_share);
    collect_acknowledgements();
    while (queue.take_all(batch)) keep(batch);
    keep_unacknowledged();
    spool.flush();
    update_stats();
    status.retire(pub);
}

}  // namespace

void store_and_forward(MqttPub& pub, StatusPublisher& status, SyncQueue<msg>& queue, ChangedConfig& run_control,
                       Spool& spool) {
    Forwarder(pub, status, queue, run_control, spool).run();
}

}  // namespace tarn
