#include "opc/channel_table.h"

#include <spdlog/spdlog.h>

#include "core/shown.h"
#include "opc/topics.h"

namespace tarn {

ChannelTable::ChannelTable(const OpcPort& port) {
    channels.reserve(port.channel_count());
    std::string topic;
    for (const auto& device : port.devices) {
        for (const auto& param : device.params) {
            make_topic(topic, device, param);
            Channel c{&device, &param, static_cast<uint32_t>(topics.size()), static_cast<uint32_t>(topic.size())};
            topics += topic;
            if (param.is_arr_elem) {
                c.range = static_cast<int32_t>(ranges.size());
                // An index range counts from 0; the node id text counts from 1.
                ranges.push_back(std::to_string(param.arr_index));
                c.read = ElementRead::undecided;
            }
            channels.push_back(c);
        }
    }
    topics.shrink_to_fit();
}

void ChannelTable::new_session() {
    for (auto& c : channels) {
        c.status = UA_STATUSCODE_GOOD;
        if (c.range >= 0) c.read = ElementRead::undecided;
    }
}

UA_ReadValueId ChannelTable::read_id(const Channel& c) const {
    UA_ReadValueId id;
    UA_ReadValueId_init(&id);
    id.attributeId = UA_ATTRIBUTEID_VALUE;
    if (c.read == ElementRead::element) {
        const OpcParam& p = *c.param;
        id.nodeId = UA_NODEID_STRING(p.ns_index, const_cast<char*>(p.arr_node_id.c_str()));
        const std::string& range = ranges[static_cast<size_t>(c.range)];
        id.indexRange.length = range.size();
        id.indexRange.data = reinterpret_cast<UA_Byte*>(const_cast<char*>(range.data()));
    } else {
        id.nodeId = c.param->ua_node_id;  // shallow: the channel keeps owning it
    }
    return id;
}

size_t ChannelTable::failing() const {
    size_t n = 0;
    for (const auto& c : channels) n += UA_StatusCode_isBad(c.status) ? 1 : 0;
    return n;
}

bool ChannelTable::settle(Channel& c, UA_StatusCode literal_status) {
    if (c.read != ElementRead::undecided) return false;
    if (literal_status == UA_STATUSCODE_BADNODEIDUNKNOWN) {
        use_element(c);
        return true;
    }
    if (literal_status == UA_STATUSCODE_GOOD) use_literal(c);
    return false;
}

void ChannelTable::use_element(Channel& c) {
    c.read = ElementRead::element;
    spdlog::info("OpcClient: node {} is unknown to the server; channel {} of {} reads element {} of array {} instead",
                 shown(c.param->node_id), shown(c.param->name), shown(c.device->name), c.param->arr_index + 1,
                 shown(c.param->arr_node_id));
}

void ChannelTable::use_literal(Channel& c) {
    c.read = ElementRead::literal;
    spdlog::info("OpcClient: channel {} of {} reads node {} as it stands", shown(c.param->name), shown(c.device->name),
                 shown(c.param->node_id));
}

UA_Variant channel_value(const Channel& c, const UA_Variant& value) {
    if (c.read == ElementRead::element && !UA_Variant_isScalar(&value) && value.arrayLength == 1 && value.type) {
        UA_Variant element;
        UA_Variant_setScalar(&element, value.data, value.type);  // borrowed view of the one element
        return element;
    }
    return value;
}

}  // namespace tarn
