// The "single" read mode of OpcClient: one synchronous Read request per channel, each
// value published as soon as it is read.
#include <exception>
#include <utility>

#include <open62541/client_highlevel.h>
#include <spdlog/spdlog.h>

#include "core/shown.h"
#include "core/stats.h"
#include "opc/opc_client.h"
#include "opc/value_text.h"

namespace tarn {

UA_StatusCode OpcClient::read_param(const UA_NodeId& node) {
    last_value.clear();
    return read_value(node, last_value.get());
}

std::string OpcClient::value_to_string() {
    std::string text = variant_to_string(*last_value);
    spdlog::debug("Opc got value: {}", shown(text));
    return text;
}

void OpcClient::process_params(SyncQueue<msg>& outgoing) {
    const std::string& url = opc_port.tcp.url;
    spdlog::debug("OpcClient: started param processing ({}:{})", url, opc_port.tcp.port);
    std::vector<msg> one;
    for (Channel& c : table) {
        // A stop request ends the pass at once instead of after every remaining read.
        if (stop_requested()) return;
        try {
            const UA_StatusCode status = read_channel(c, last_value.get());
            if (status == UA_STATUSCODE_GOOD) {
                queue_value(c, *last_value, one);
                if (outgoing.push_batch(one) != 0) ++stats().values_dropped;
                continue;
            }
            if (read_failed(c, status)) return;
        } catch (const std::exception& e) {
            one.clear();
            spdlog::error("Read|send par value error: {} port url: {}, dev: {}, par: {}", e.what(), url,
                          shown(c.device->name), shown(c.param->name));
        }
    }
    spdlog::debug("OpcClient: finished param processing ({}:{})", url, opc_port.tcp.port);
}

}  // namespace tarn
