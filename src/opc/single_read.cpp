// The "single" read mode: one synchronous Read request per channel, each value handed to
// the outgoing queue as soon as it is read; the pause follows the pass. Nothing is kept
// from one pass to the next.
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/shown.h"
#include "core/stats.h"
#include "opc/read_session.h"
#include "opc/reader.h"

namespace tarn {

namespace {

class SingleReader final : public Reader {
public:
    explicit SingleReader(ReadSession& client) : client(client) {}

    void read(SyncQueue<msg>& outgoing) override {
        const OpcPort& port = client.port();
        const std::string& url = port.tcp.url;
        spdlog::debug("OpcClient: started param processing ({}:{})", url, port.tcp.port);
        for (Channel& c : client.channels()) {
            // A stop request ends the pass at once instead of after every remaining read.
            if (client.stop_requested()) return;
            if (c.unresolved) continue;
            try {
                const UA_StatusCode status = client.read_channel(c, response);
                bool lost = false;
                if (client.publishes(status)) {
                    client.queue_value(c, response->results[0], one);
                } else {
                    lost = client.read_failed(c, status, one);
                }
                stats().values_dropped += outgoing.push_batch(one);
                if (lost) return;
            } catch (const std::exception& e) {
                one.clear();
                spdlog::error("Read|send par value error: {} port url: {}, dev: {}, par: {}", e.what(), url,
                              shown(c.device->name), shown(c.param->name));
            }
        }
        spdlog::debug("OpcClient: finished param processing ({}:{})", url, port.tcp.port);
    }

    // The pause follows the pass.
    Clock::time_point next_read(Clock::time_point, Clock::time_point ended) override {
        return ended + std::chrono::seconds(client.port().poll_interval);
    }

private:
    ReadSession& client;
    UaReadResponse response;  // every read lands here
    Batch<msg> one;           // the message of one read; kept, so that its buffers are reused
};

}  // namespace

std::unique_ptr<Reader> make_single_reader(ReadSession& client) { return std::make_unique<SingleReader>(client); }

}  // namespace tarn
