// The polling pass of OpcClient: one synchronous read per channel, published as text.
#include <exception>
#include <utility>

#include <open62541/client_highlevel.h>
#include <spdlog/spdlog.h>

#include "opc/opc_client.h"
#include "opc/value_text.h"

namespace tarn {

namespace {
bool is_connection_loss(UA_StatusCode status) {
    return status == UA_STATUSCODE_BADSECURECHANNELCLOSED || status == UA_STATUSCODE_BADCONNECTIONCLOSED;
}
}  // namespace

UA_StatusCode OpcClient::read_param(const UA_NodeId& node) {
    last_value.clear();
    return read_value(node, last_value.get());
}

std::string OpcClient::value_to_string() {
    std::string text = variant_to_string(*last_value);
    spdlog::debug("Opc got value: {}", text);
    return text;
}

void OpcClient::process_params(SyncQueue<msg>& outgoing) {
    const std::string& url = opc_port.tcp.url;
    spdlog::debug("OpcClient: started param processing ({}:{})", url, opc_port.tcp.port);
    for (const auto& device : opc_port.devices) {
        for (const auto& param : device.params) {
            try {
                const UA_StatusCode status = read_param(param.ua_node_id);
                if (status == UA_STATUSCODE_GOOD) {
                    msg message;
                    make_topic(message.topic, device, param);
                    message.value = value_to_string();
                    spdlog::debug("Sent from {} topic: {}, value: {}", url, message.topic, message.value);
                    outgoing.push(std::move(message));
                    continue;
                }
                spdlog::error("Read param error: {} ({}) port url: {}, dev: {}, par: {}",
                              UA_StatusCode_name(status), status, url, device.name, param.name);
                if (is_connection_loss(status)) {
                    spdlog::info("Connection lost. Try reconnect");
                    connected = false;
                    return;
                }
            } catch (const std::exception& e) {
                spdlog::error("Read|send par value error: {} port url: {}, dev: {}, par: {}", e.what(),
                              url, device.name, param.name);
            }
        }
    }
    spdlog::debug("OpcClient: finished param processing ({}:{})", url, opc_port.tcp.port);
}

}  // namespace tarn
