/*
 * Flattens one port's devices into a list of channels and keeps beside it what changes with each
 * session: how an array element is read, which namespace index a URI stands for, and the last
 * status. The constructor fixes the list, the topics and the range texts; new_session() wipes the
 * per-session state, so resolve() has to come after it, and until then URI-named channels stay
 * unresolved. read_id() turns that state into a request, settle() corrects it from the server's
 * reply, and channel_value() unwraps what comes back.
 */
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
            // The offset is the length of the text so far, so the channel is made before the
            // append: with topics of 10 and 12 bytes, the second channel gets offset 10 and length
            // 12.
            Channel c{&device, &param, static_cast<uint32_t>(topics.size()), static_cast<uint32_t>(topic.size())};
            topics += topic;
            if (param.is_arr_elem) {
                c.range = static_cast<int32_t>(ranges.size());
                // An index range counts from 0; the node id text counts from 1.
                ranges.push_back(std::to_string(param.arr_index));
                c.read = param.element_literal ? ElementRead::undecided : ElementRead::element;
            }
            if (!param.ns_uri.empty()) {
                c.session_node = static_cast<int32_t>(session_nodes.size());
                // The key is the address of the port's own param, so a copy with the same contents
                // is not found here and node_of() has to take its scratch path.
                uri_channels.emplace(&param, session_nodes.size());
                session_nodes.push_back(SessionNode{param.ua_node_id, param.arr_ua_node_id});
                c.unresolved = true;  // until a session says where its namespace is
            }
            channels.push_back(c);
        }
    }
    topics.shrink_to_fit();
}

void ChannelTable::new_session() {
    for (auto& c : channels) {
        c.status = UA_STATUSCODE_GOOD;
        if (c.range >= 0) c.read = c.param->element_literal ? ElementRead::undecided : ElementRead::element;
        c.unresolved = c.session_node >= 0;
    }
    // The node ids keep the index of the last session; clearing the flag is what stops node_of()
    // from handing them out.
    for (auto& n : session_nodes) n.resolved = false;
    session_namespaces.clear();
}

void ChannelTable::resolve(const std::vector<std::string>& namespaces, const std::string& port_name) {
    session_namespaces.clear();
    // When a URI is listed twice the first index wins, as in the search below. The bound is there
    // because a node id holds its namespace index in 16 bits.
    for (size_t i = 0; i < namespaces.size() && i <= 0xFFFF; ++i) session_namespaces.emplace(namespaces[i], static_cast<uint16_t>(i));
    for (auto& c : channels) {
        if (c.session_node < 0) continue;
        SessionNode& n = session_nodes[static_cast<size_t>(c.session_node)];
        const std::string& uri = c.param->ns_uri;
        size_t index = 0;
        while (index < namespaces.size() && namespaces[index] != uri) ++index;
        if (index < namespaces.size() && index <= 0xFFFF) {
            n.node.namespaceIndex = static_cast<UA_UInt16>(index);
            n.array.namespaceIndex = static_cast<UA_UInt16>(index);
            n.resolved = true;
            c.unresolved = false;
            continue;
        }
        n.resolved = false;
        c.unresolved = true;
        spdlog::error("OpcClient: port {}: channel {} of {}: the server has no namespace {}{}; the channel is not read "
                      "in this session",
                      shown(port_name), shown(c.param->name), shown(c.device->name), shown(uri),
                      namespaces.empty() ? " (its NamespaceArray could not be read)" : "");
    }
}

const UA_NodeId* ChannelTable::node_of(const OpcParam& param, bool array, UaNodeId* scratch) const {
    if (param.ns_uri.empty()) return array ? &param.arr_ua_node_id.get() : &param.ua_node_id.get();
    const auto it = uri_channels.find(&param);
    // Not an entry of the table, so the node is built in the caller's scratch and lives only as
    // long as that does.
    if (it == uri_channels.end()) {
        const auto ns = session_namespaces.find(param.ns_uri);
        if (scratch == nullptr || ns == session_namespaces.end()) return nullptr;
        *scratch = array ? param.arr_ua_node_id : param.ua_node_id;
        scratch->namespaceIndex = ns->second;
        return &scratch->get();
    }
    if (!session_nodes[it->second].resolved) return nullptr;
    const SessionNode& n = session_nodes[it->second];
    return array ? &n.array.get() : &n.node.get();
}

UA_ReadValueId ChannelTable::read_id(const Channel& c) const {
    UA_ReadValueId id;
    UA_ReadValueId_init(&id);
    id.attributeId = UA_ATTRIBUTEID_VALUE;
    const SessionNode* own = c.session_node >= 0 ? &session_nodes[static_cast<size_t>(c.session_node)] : nullptr;
    // An undecided element falls to the other branch: its first request names the literal node,
    // and settle() judges the reply.
    if (c.read == ElementRead::element) {
        id.nodeId = own != nullptr ? own->array.get() : c.param->arr_ua_node_id.get();  // shallow
        const std::string& range = ranges[static_cast<size_t>(c.range)];
        id.indexRange.length = range.size();
        id.indexRange.data = reinterpret_cast<UA_Byte*>(const_cast<char*>(range.data()));
    } else {
        id.nodeId = own != nullptr ? own->node.get() : c.param->ua_node_id.get();  // shallow: the table or channel owns it
    }
    return id;
}

size_t ChannelTable::failing() const {
    size_t n = 0;
    for (const auto& c : channels) n += UA_StatusCode_isBad(c.status) ? 1 : 0;
    return n;
}

// A status other than Good or BadNodeIdUnknown, such as a timeout, leaves the element undecided,
// so the next reply for the literal node can still settle it.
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
    // arr_index counts from 0 and the log from 1: index 4 is logged as element 5 and requested
    // with the range "4".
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
    // An empty array or a value without a type fails this test and is passed on unchanged.
    if (c.read == ElementRead::element && !UA_Variant_isScalar(&value) && value.arrayLength == 1 && value.type) {
        UA_Variant element;
        UA_Variant_setScalar(&element, value.data, value.type);  // borrowed view of the one element
        return element;
    }
    return value;
}

}  // namespace tarn
