// The "batch" read mode of OpcClient: the same channels in the same order as the single
// mode, but one Read request per chunk of channels. The chunk is sized to the server's
// MaxNodesPerRead (capped by the port's read_batch) and halved for the rest of the session
// whenever the server refuses a chunk as a whole. Every chunk's values are handed to the
// outgoing queue at once, under one lock.
#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <open62541/client.h>
#include <spdlog/spdlog.h>

#include "core/shown.h"
#include "core/stats.h"
#include "opc/opc_client.h"

namespace tarn {

namespace {

// Codes with which a server refuses a request as a whole because of its size.
bool refused_for_size(UA_StatusCode status) {
    return status == UA_STATUSCODE_BADTOOMANYOPERATIONS || status == UA_STATUSCODE_BADENCODINGLIMITSEXCEEDED ||
           status == UA_STATUSCODE_BADRESPONSETOOLARGE || status == UA_STATUSCODE_BADREQUESTTOOLARGE;
}

}  // namespace

UA_StatusCode OpcClient::read_chunk_of(size_t first, size_t count, std::vector<UA_ReadValueId>& ids,
                                       UaReadResponse& response) {
    ids.clear();
    for (size_t i = first; i < first + count; ++i) ids.push_back(table.read_id(table[i]));
    UA_ReadRequest request;
    UA_ReadRequest_init(&request);
    request.timestampsToReturn = UA_TIMESTAMPSTORETURN_NEITHER;
    request.nodesToRead = ids.data();  // borrowed: the request is not cleared
    request.nodesToReadSize = ids.size();
    if (!ua_client) return UA_STATUSCODE_BADCONNECTIONCLOSED;
    response.reset(UA_Client_Service_read(ua_client.get(), request));
    const UA_StatusCode status = response.get().responseHeader.serviceResult;
    if (status == UA_STATUSCODE_GOOD && response.get().resultsSize != count) return UA_STATUSCODE_BADUNEXPECTEDERROR;
    return status;
}

void OpcClient::read_batches(SyncQueue<msg>& outgoing) {
    const std::string& url = opc_port.tcp.url;
    spdlog::debug("OpcClient: started param processing ({}:{})", url, opc_port.tcp.port);
    std::vector<UA_ReadValueId> ids;
    std::vector<msg> out;
    UaVariant single;
    UaReadResponse response;
    for (size_t first = 0; first < table.size();) {
        if (stop_requested()) return;
        const size_t count = std::min<size_t>(read_chunk, table.size() - first);
        const UA_StatusCode status = read_chunk_of(first, count, ids, response);
        if (refused_for_size(status) && count > 1) {
            read_chunk = static_cast<uint32_t>(std::max<size_t>(1, count / 2));
            spdlog::warn("OpcClient: port {}: the server refused a read of {} nodes ({}); reading {} at a time "
                         "from now on",
                         shown(opc_port.name), count, UA_StatusCode_name(status), read_chunk);
            continue;  // the same chunk again, smaller
        }
        if (status != UA_STATUSCODE_GOOD) {
            // The request as a whole failed: every channel in it reports that status, as
            // its own read would have.
            for (size_t i = first; i < first + count; ++i) {
                if (read_failed(table[i], status)) return;
            }
            first += count;
            continue;
        }
        for (size_t k = 0; k < count; ++k) {
            Channel& c = table[first + k];
            try {
                UA_DataValue& result = response.get().results[k];
                UA_StatusCode item = result.hasStatus ? result.status : UA_STATUSCODE_GOOD;
                const UA_Variant* value = &result.value;
                if (c.read == ElementRead::undecided) {
                    if (item == UA_STATUSCODE_BADNODEIDUNKNOWN) {
                        // The server has no node "Name[k]": read the element itself, now
                        // and for the rest of the session.
                        table.use_element(c);
                        item = read_channel(c, single.get());
                        value = &*single;
                    } else if (item == UA_STATUSCODE_GOOD) {
                        table.use_literal(c);
                    }
                }
                if (item == UA_STATUSCODE_GOOD) {
                    queue_value(c, *value, out);
                } else if (read_failed(c, item)) {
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
    spdlog::debug("OpcClient: finished param processing ({}:{})", url, opc_port.tcp.port);
}

}  // namespace tarn
