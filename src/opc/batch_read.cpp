// The "batch" read mode: the same channels in the same order as the single
// mode, but one Read request per chunk of channels. The chunk is sized to the server's
// MaxNodesPerRead (capped by the port's read_batch) and halved for the rest of the session
// whenever the server refuses a chunk as a whole. Every chunk's values are handed to the
// outgoing queue at once, under one lock.
#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include <open62541/client.h>
#include <spdlog/spdlog.h>

#include "core/shown.h"
#include "core/stats.h"
#include "opc/node_survey.h"
#include "opc/read_session.h"
#include "opc/reader.h"

namespace tarn {

namespace {

constexpr uint32_t default_read_chunk = 1000;
constexpr auto overrun_warning_period = std::chrono::minutes(1);

class BatchReader final : public Reader {
public:
    explicit BatchReader(ReadSession& client) : client(client) {}

    void start_session() override {
        const OpcPort& port = client.port();
        const uint32_t limit =
            client.server_limit(UA_NS0ID_SERVER_SERVERCAPABILITIES_OPERATIONLIMITS_MAXNODESPERREAD, default_read_chunk);
        chunk = port.read_batch != 0 ? std::min(limit, port.read_batch) : limit;
        spdlog::info("OpcClient: port {} reads {} channels in requests of up to {}", shown(port.name),
                     client.channels().size(), chunk);
    }

    void read(SyncQueue<msg>& outgoing) override;

    // poll_interval is the period from the start of one pass to the start of the next; a
    // pass that overruns it is followed by the next at once.
    Clock::time_point next_read(Clock::time_point started, Clock::time_point ended) override {
        const OpcPort& port = client.port();
        const std::chrono::seconds interval(port.poll_interval);
        const auto due = started + interval;
        if (interval.count() != 0 && ended > due && ended - last_overrun_warning >= overrun_warning_period) {
            last_overrun_warning = ended;
            spdlog::warn("OpcClient: port {}: a pass took {} ms, longer than poll_interval {} s", shown(port.name),
                         std::chrono::duration_cast<std::chrono::milliseconds>(ended - started).count(),
                         port.poll_interval);
        }
        return std::max(due, ended);
    }

private:
    ReadSession& client;
    uint32_t chunk = default_read_chunk;  // the most channels one request asks for, this session
    Batch<msg> out;  // the values of a chunk; kept, so that its messages' buffers are reused
    Clock::time_point last_overrun_warning{};
};

void BatchReader::read(SyncQueue<msg>& outgoing) {
    const OpcPort& port = client.port();
    ChannelTable& table = client.channels();
    const std::string& url = port.tcp.url;
    spdlog::debug("OpcClient: started param processing ({}:{})", url, port.tcp.port);
    UaReadResponse single;
    UaReadResponse response;
    for (size_t first = 0; first < table.size();) {
        if (client.stop_requested()) return;
        const size_t count = std::min<size_t>(chunk, table.size() - first);
        const UA_StatusCode status = client.read_channels(first, count, response);
        if (refused_for_size(status) && count > 1) {
            chunk = static_cast<uint32_t>(std::max<size_t>(1, count / 2));
            spdlog::warn("OpcClient: port {}: the server refused a read of {} nodes ({}); reading {} at a time "
                         "from now on",
                         shown(port.name), count, UA_StatusCode_name(status), chunk);
            continue;  // the same chunk again, smaller
        }
        if (status != UA_STATUSCODE_GOOD) {
            // The request as a whole failed: every channel in it reports that status, as
            // its own read would have.
            for (size_t i = first; i < first + count; ++i) {
                if (table[i].unresolved) continue;
                if (client.read_failed(table[i], status, out)) {
                    stats().values_dropped += outgoing.push_batch(out);
                    return;
                }
            }
            stats().values_dropped += outgoing.push_batch(out);
            first += count;
            continue;
        }
        size_t r = 0;  // the result of the next channel read
        for (size_t k = 0; k < count; ++k) {
            Channel& c = table[first + k];
            if (c.unresolved) continue;
            try {
                const UA_DataValue* result = &response->results[r++];
                UA_StatusCode item = result->hasStatus ? result->status : UA_STATUSCODE_GOOD;
                if (table.settle(c, item)) {
                    // The server has no node "Name[k]": read the element itself, now and for
                    // the rest of the session.
                    item = client.read_channel(c, single);
                    result = &single->results[0];
                }
                if (client.publishes(item)) {
                    client.queue_value(c, *result, out);
                } else if (client.read_failed(c, item, out)) {
                    stats().values_dropped += outgoing.push_batch(out);
                    return;
                }
            } catch (const std::exception& e) {
                spdlog::error("Read|send par value error: {} port url: {}, dev: {}, par: {}", e.what(), url,
                              shown(c.device->name), shown(c.param->name));
            }
        }
        stats().values_dropped += outgoing.push_batch(out);
        first += count;
    }
    spdlog::debug("OpcClient: finished param processing ({}:{})", url, port.tcp.port);
}

}  // namespace

std::unique_ptr<Reader> make_batch_reader(ReadSession& client) { return std::make_unique<BatchReader>(client); }

}  // namespace tarn
