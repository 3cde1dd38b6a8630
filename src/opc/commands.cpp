// Command writes of OpcClient: values received on command topics, converted by the
// channel's value_type and written to the server.
#include <cstdint>
#include <exception>

#include <open62541/client_highlevel.h>
#include <spdlog/spdlog.h>

#include "core/shown.h"
#include "core/stats.h"
#include "opc/opc_client.h"
#include "opc/value_convert.h"

namespace tarn {

// Each pass checks the session anew: once a write has marked it lost, the loop ends and the
// commands still queued stay there, while the one already taken is counted by its result.
void OpcClient::process_queue(SyncQueue<msg>& commands) {
    spdlog::debug("OpcClient::process_queue queue size: {}", commands.size());
    msg message;
    // Commands after a lost session wait in the queue for the reconnection.
    while (connected && !commands.empty()) {
        // A pop that yields nothing ends the drain, so an old `message` is not handled a second
        // time.
        if (!commands.pop(message)) break;
        spdlog::info("OpcClient::process_queue received msg with topic: {}, value: {}", shown(message.topic),
                     shown(message.value));
        const OpcParam* param = channel_of(message.topic);
        if (param == nullptr) {
            ++stats().commands_refused;
            spdlog::error("OpcClient::process_queue topic not processed: {}", shown(message.topic));
            continue;
        }
        const int result = write_value(*param, message.value);
        if (result == 0) {
            ++stats().commands_written;
        } else {
            // Only -3, a write the server turned down, counts as failed. The results -1 and -2
            // count as refused: text that does not convert gives -2 and raises commands_refused.
            ++(result == -3 ? stats().commands_failed : stats().commands_refused);
            spdlog::error("OpcClient: write value error: {}", result);
        }
    }
}

int OpcClient::write_value(const OpcParam& param, const std::string& value) {
    spdlog::debug("OpcClient::write_value param: {} val: {}", shown(param.name), shown(value));
    if (param.read_only) {
        spdlog::error("OpcClient::write_value param {} is read only, value {} not written", shown(param.name),
                      shown(value));
        return -1;
    }
    // An element has no node of its own here, so it leaves before the scalar conversion; the
    // read-only check above covers both ways.
    if (param.is_arr_elem) return write_arr_elem(param, value);

    UaVariant variant;
    try {
        // Two kinds of failure are kept apart: false means the value_type is not one that can be
        // written (-1), while an exception means the text does not fit an accepted type (-2).
        if (!text_to_scalar(param.value_type, value, *variant.get())) {
            spdlog::error("OpcClient::write_value cannot write type: {}", shown(param.value_type));
            return -1;
        }
    } catch (const std::exception& e) {
        spdlog::error("OpcClient::write_value cannot write value: {} to parameter {}, type {}, err: {}", shown(value),
                      shown(param.name), shown(param.value_type), e.what());
        return -2;
    }
    const UA_StatusCode status = write_value_attribute(param.ua_node_id, *variant);
    // A write that finds the connection gone marks the session lost like a read does, so the
    // next commands wait for the reconnection instead of failing one after another.
    lost_on(status);
    if (status == UA_STATUSCODE_GOOD) {
        spdlog::info("OpcClient::write_value ok param: {}, value: {}", shown(param.node_id), shown(value));
        return 0;
    }
    spdlog::error("OpcClient::write_value error: {}, param: {}, value: {}", static_cast<int32_t>(status),
                  shown(param.name), shown(value));
    return -3;
}

// The whole array is read, one element is changed in that copy, and the whole array is written
// back. The other elements therefore go out with the values just read.
int OpcClient::write_arr_elem(const OpcParam& param, const std::string& value) {
    // The node id borrows the text of the parameter, which outlives this call.
    const UA_NodeId array_node = UA_NODEID_STRING(param.ns_index, const_cast<char*>(param.arr_node_id.c_str()));
    // A negative index would become a huge unsigned number here, -1 turning into
    // 18446744073709551615, and so fail the bound check below together with indexes that are too
    // high.
    const auto index = static_cast<uint64_t>(param.arr_index);
    UaVariant array;
    try {
        UA_StatusCode status = read_value(array_node, array.get());
        lost_on(status);
        if (status != UA_STATUSCODE_GOOD) {
            spdlog::error("OpcClient::write_arr_elem: error reading {} with code {}", shown(param.arr_node_id), status);
            return -1;
        }
        const uint64_t length = array->arrayLength;  // 0 for a scalar
        // The index counts from zero: with a length of 4, 0 to 3 pass and 4 is refused. A scalar
        // has length 0 and refuses every index.
        if (index >= length) {
            spdlog::error("OpcClient::write_arr_elem: array index {} is more than array size ({})", index, length);
            return -1;
        }
        const UA_DataType* type = element_write_type(param.value_type);
        if (!type) {
            spdlog::error("OpcClient::write_arr_elem cannot write type: {}", shown(param.value_type));
            return -1;
        }
        // The element is patched in place, so its size must be the one value_type names.
        if (array->type != type) {
            spdlog::error("OpcClient::write_arr_elem: {} holds {} elements, type {} not written",
                          shown(param.arr_node_id), array->type ? array->type->typeName : "no",
                          shown(param.value_type));
            return -1;
        }
        void* element = static_cast<char*>(array.get()->data) + index * type->memSize;
        // Text that does not convert throws here, before the write, so the server's array stays as
        // it was and the result is -2.
        text_to_element(param.value_type, value, element);

        status = write_value_attribute(array_node, *array);
        lost_on(status);
        if (status == UA_STATUSCODE_GOOD) {
            // The log counts elements from one: arr_index 2 is shown as [3].
            spdlog::info("OpcClient::write_arr_elem: write {} [{}] ok", shown(param.arr_node_id), param.arr_index + 1);
            return 0;
        }
        spdlog::error("OpcClient::write_arr_elem: write error {} [{}] with code {}", shown(param.arr_node_id),
                      param.arr_index + 1, status);
        return -3;
    } catch (const std::exception& e) {
        spdlog::error("OpcClient::write_arr_elem: exception {}", e.what());
        return -2;
    }
}

}  // namespace tarn
