// The OPC UA client of one port: one anonymous, unsecured session to the port's server,
// the polling pass that reads every channel and queues its value text under its value
// topic, and the writes of commands received on the port's command topics.
//
// Thread contract: an OpcClient is created, used and destroyed by its port worker's
// thread alone; it holds no lock and must not be shared (copying is deleted). The only
// shared objects it touches are the run-control object (is_changed) and the queues, whose
// operations lock on their own.
//
// Ownership: the object owns its UA_Client (deleted on reconnect and in the destructor,
// which closes the session) and the variant every read lands in. The OpcPort and the
// run-control pointer are borrowed from the port worker and must outlive the object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <open62541/client.h>
#include <open62541/types.h>

#include "config/opc_config.h"
#include "config/settings.h"
#include "core/changed_config.h"
#include "core/sync_queue.h"
#include "opc/ua_handles.h"

namespace tarn {

class OpcClient {
public:
    OpcClient(const OpcPort& port, std::shared_ptr<ChangedConfig>& run_control);
    ~OpcClient();
    OpcClient(const OpcClient&) = delete;
    OpcClient& operator=(const OpcClient&) = delete;

    // Port worker thread: brings the session up, then cycles through command writes,
    // polling and reconnects until a stop request. `id` numbers the port from 1.
    static void process(const OpcPort& port, const MqttConfig& mqtt, SyncQueue<msg>& outgoing,
                        std::shared_ptr<ChangedConfig> run_control, const unsigned int& id);

    // Session. connect(false) builds the endpoint url and connects; connect(true) first
    // drops the old client. Both wait for the server's TCP port (until it answers or a
    // stop is requested) and return true when a session is up.
    bool connect(bool reconnect);
    bool waitForTcp();
    // endpoint_url = the port's url, ":" and its port number.
    void make_connection_string();
    bool is_connected() const { return connected; }
    const std::string& get_endpoint_url() const { return endpoint_url; }

    // Polling: reads every channel of every device and pushes topic and value text into
    // `outgoing`. A read failing with BadSecureChannelClosed or BadConnectionClosed ends
    // the pass and marks the session lost.
    void process_params(SyncQueue<msg>& outgoing);
    // Clears the last value and reads the node's Value attribute into it.
    UA_StatusCode read_param(const UA_NodeId& node);
    // Text of the last value read (logged at debug).
    std::string value_to_string();

    // Command writes: drains `commands` and writes each value to the channel its topic
    // names. write_value returns 0 when written, -1 when refused (read-only channel,
    // value_type not accepted, array read failed, index or element type not fitting),
    // -2 when the text does not convert, -3 when the server refuses the write.
    void process_queue(SyncQueue<msg>& commands);
    int write_value(const OpcParam& param, const std::string& value);
    int write_arr_elem(const OpcParam& param, const std::string& value);

    // Topics of this port.
    bool find_param(const std::string& topic, OpcParam& out) const;
    void make_sub_topics(std::vector<std::string>& topics) const;
    void make_topic(std::string& out, const OpcDevice& device, const OpcParam& param) const;

private:
    // The session's service calls; without a client they answer BadConnectionClosed.
    UA_StatusCode read_value(const UA_NodeId& node, UA_Variant* out);
    UA_StatusCode write_value_attribute(const UA_NodeId& node, const UA_Variant& value);

    const OpcPort& opc_port;
    std::shared_ptr<ChangedConfig>& run_control;
    bool connected = false;   // implies ua_client is set
    UaVariant last_value;
    UaClientPtr ua_client;
    std::string endpoint_url;
};

}  // namespace tarn
