// The channels of one port in the order every read mode walks them (devices in list
// order, each device's channels in list order), with what a session needs of each: its
// value topic, built once, and how it is read.
//
// A channel whose node id names one array element ("Name[k]") is read as the literal
// node "Name[k]" as long as the server has such a node; when the server answers
// BadNodeIdUnknown for it, it is read as element k (counted from 1) of the array node
// "Name" with an index range instead. That choice is made once per session.
//
// Thread contract: owned and used by one port worker's OpcClient; not shared.
// Ownership: borrows the devices and channels of the port (they outlive the table); the
// topics, index ranges and per-session choices are its own.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <open62541/types.h>

#include "config/opc_config.h"

namespace tarn {

enum class ElementRead : uint8_t {
    literal,     // read the node id as it stands (every plain channel)
    undecided,   // array element, this session has not tried the literal node yet
    element,     // array element, read through the array node and an index range
};

struct Channel {
    const OpcDevice* device;
    const OpcParam* param;
    uint32_t topic_offset;
    uint32_t topic_length;
    int32_t range = -1;  // index into the table's range texts; -1 for plain channels
    ElementRead read = ElementRead::literal;
    // What the channel last reported this session: Good (or Uncertain) after a value, the
    // code of its last failure otherwise. A failure with the same code again is a repeat:
    // counted, not logged (nor published) again.
    UA_StatusCode status = UA_STATUSCODE_GOOD;
    int32_t session_node = -1;  // index into the table's URI-resolved node ids; -1 without a URI
    bool unresolved = false;    // its namespace URI is unknown to this session's server
};

class ChannelTable {
public:
    explicit ChannelTable(const OpcPort& port);
    ChannelTable(const ChannelTable&) = delete;
    ChannelTable& operator=(const ChannelTable&) = delete;

    size_t size() const { return channels.size(); }
    Channel& operator[](size_t i) { return channels[i]; }
    const Channel& operator[](size_t i) const { return channels[i]; }
    std::vector<Channel>::iterator begin() { return channels.begin(); }
    std::vector<Channel>::iterator end() { return channels.end(); }

    std::string_view topic(const Channel& c) const { return std::string_view(topics).substr(c.topic_offset, c.topic_length); }

    // Forgets the choices and statuses of the last session (every array element is
    // undecided again, every channel Good).
    void new_session();
    // True when some channel names its namespace by URI.
    bool has_namespace_uris() const { return !session_nodes.empty(); }
    // Places every URI-named channel in the namespace the server lists for its URI in
    // `namespaces` (its NamespaceArray); a channel whose URI is not there is not read this
    // session, with one error line. `namespaces` empty: the array could not be read.
    void resolve(const std::vector<std::string>& namespaces, const std::string& port_name);
    // The node to read or write for `param` (its array node when `array`), resolved for this
    // session; nullptr while its namespace URI is unknown. A channel of the port is answered
    // from the table; for a copy of one, the resolved node is made in `scratch` (nullptr
    // without it).
    const UA_NodeId* node_of(const OpcParam& param, bool array, UaNodeId* scratch = nullptr) const;
    // How many channels reported a Bad status last.
    size_t failing() const;

    // What a Read request (or a monitored item) asks for to get this channel's value:
    // borrows the channel's node ids and range text, so it must not be cleared and is
    // valid as long as the table and the port are.
    UA_ReadValueId read_id(const Channel& c) const;

    size_t index_of(const Channel& c) const { return static_cast<size_t>(&c - channels.data()); }

    // The one place that decides how an array element is read, from the status the server
    // gave for its literal node "Name[k]" (a read, or the creation of a monitored item): an
    // undecided element stays on the literal node when the server had it, and switches to
    // the array node with an index range when the server answered BadNodeIdUnknown; both
    // decisions are logged at info. True when `c` must now be asked for again, as an
    // element; other channels and other statuses change nothing.
    bool settle(Channel& c, UA_StatusCode literal_status);

private:
    void use_element(Channel& c);
    void use_literal(Channel& c);

    std::vector<Channel> channels;
    std::string topics;               // every value topic, back to back
    std::deque<std::string> ranges;   // index range texts of the array elements
    struct SessionNode {
        UaNodeId node;
        UaNodeId array;
        bool resolved = false;
    };
    std::deque<SessionNode> session_nodes;  // copies of the URI-named channels' node ids
    std::unordered_map<const OpcParam*, size_t> uri_channels;  // param -> index into session_nodes
    std::unordered_map<std::string, uint16_t> session_namespaces;  // URI -> index, this session
};

// The value of channel `c` as read: an element read through an index range arrives as an
// array of one, given here as a scalar view of that element (borrowing `value`'s data);
// anything else as it stands (a shallow copy).
UA_Variant channel_value(const Channel& c, const UA_Variant& value);

}  // namespace tarn
