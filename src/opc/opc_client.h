// The OPC UA client of one port: one session to the port's server (anonymous and
// unsecured unless the port's "security" asks for more), the read mode that turns the
// port's channels into value messages, and the writes of commands received on the port's
// command topics.
//
// Read modes, one file each behind read_values(), the one call the port worker makes:
//   polling.cpp       "single": one Read request per channel and pass
//   batch_read.cpp    "batch": one Read request per chunk of channels, sized to the
//                     server's MaxNodesPerRead
//   subscription.cpp  "subscribe": monitored items; each call handles what the server
//                     reported since the last one
//
// Thread contract: an OpcClient is created, used and destroyed by its port worker's
// thread alone; it holds no lock and must not be shared (copying is deleted). The only
// shared objects it touches are the run-control object (is_changed), the queues, whose
// operations lock on their own, and the process's counters.
//
// Ownership: the object owns its UA_Client (deleted on reconnect and in the destructor,
// which closes the session), the variant every single read lands in and the per-session
// state of its read mode. The OpcPort and the run-control pointer are borrowed from the
// port worker and must outlive the object.
#pragma once

#include <chrono>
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
#include "opc/channel_table.h"
#include "opc/ua_handles.h"

namespace tarn {

struct Subscription;

class OpcClient {
public:
    // `port_id` numbers the port from 1 (for its counters); `pki_dir` holds the service's
    // own certificate and the trusted and rejected server certificates.
    OpcClient(const OpcPort& port, std::shared_ptr<ChangedConfig>& run_control, unsigned int port_id = 0,
              std::string pki_dir = default_pki_dir);
    ~OpcClient();
    OpcClient(const OpcClient&) = delete;
    OpcClient& operator=(const OpcClient&) = delete;

    // Port worker thread: brings the session up, then cycles through command writes,
    // reads and reconnects until a stop request. `id` numbers the port from 1.
    static void process(const OpcPort& port, const MqttConfig& mqtt, SyncQueue<msg>& outgoing,
                        std::shared_ptr<ChangedConfig> run_control, const unsigned int& id);
    // The same with the settings of the whole configuration the worker needs beyond its
    // port: the MQTT client id prefix and the pki folder.
    static void process(const OpcPort& port, const MqttConfig& mqtt, SyncQueue<msg>& outgoing,
                        std::shared_ptr<ChangedConfig> run_control, const unsigned int& id,
                        const std::string& instance, const std::string& pki_dir);

    // Session. connect(false) builds the endpoint url and connects; connect(true) first
    // drops the old client. Both wait for the server's TCP port (until it answers or a
    // stop is requested) and return true when a session is up.
    bool connect(bool reconnect);
    bool waitForTcp();
    // endpoint_url = the port's url, ":" and its port number.
    void make_connection_string();
    bool is_connected() const { return connected; }
    const std::string& get_endpoint_url() const { return endpoint_url; }

    // The port's read mode: one pass (single, batch) or one turn of the subscription,
    // pushing every value read into `outgoing`. A connection loss ends it and marks the
    // session lost.
    void read_values(SyncQueue<msg>& outgoing);
    // When the next read_values() is due, given when the last one started and ended.
    std::chrono::steady_clock::time_point next_read(std::chrono::steady_clock::time_point started,
                                                     std::chrono::steady_clock::time_point ended);

    // "single": reads every channel of every device with one request each and pushes
    // topic and value text into `outgoing`. A read failing with BadSecureChannelClosed or
    // BadConnectionClosed ends the pass and marks the session lost.
    void process_params(SyncQueue<msg>& outgoing);
    // "batch": the same values, the same messages in the same order, with one request per
    // chunk of channels.
    void read_batches(SyncQueue<msg>& outgoing);
    // "subscribe": creates the subscription when the session has none yet, then lets the
    // library handle what arrived (at most `wait` long) and publishes the changes.
    void pump_subscription(SyncQueue<msg>& outgoing, std::chrono::milliseconds wait);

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

    // The most channels one Read request of the batch mode asks for in this session.
    uint32_t batch_size() const { return read_chunk; }

private:
    // The session's service calls; without a client they answer BadConnectionClosed.
    UA_StatusCode read_value(const UA_NodeId& node, UA_Variant* out);
    UA_StatusCode write_value_attribute(const UA_NodeId& node, const UA_Variant& value);
    // One Read request of the channels table[first, first + count) into `response`.
    UA_StatusCode read_chunk_of(size_t first, size_t count, std::vector<UA_ReadValueId>& ids,
                                UaReadResponse& response);
    // Reads one channel the way the table says (literal node or array element) into
    // `out`, deciding an undecided array element on the way.
    UA_StatusCode read_channel(Channel& c, UA_Variant* out);
    // A UInt32 of the server's operation limits (ns=0); `fallback` when missing or 0.
    uint32_t server_limit(uint32_t node, uint32_t fallback);
    // Per-session set-up after a successful connect.
    void start_session();
    // Logs the channel's read error; true when the status means the connection is gone
    // (then the session is marked lost).
    bool read_failed(const Channel& c, UA_StatusCode status);
    // True, with the session marked lost (and that logged once), when `status` of any
    // service call says the connection or the session is gone.
    bool lost_on(UA_StatusCode status);
    // Queues one value of channel `c` (counted; a full queue's loss is counted too).
    void queue_value(const Channel& c, const UA_Variant& value, std::vector<msg>& out);
    void mark_lost();
    bool stop_requested() const { return run_control->is_changed(); }
    // Subscriptions: a new subscription for the items to come (`another` when the last one
    // is full); the monitored items of the channels `wanted` (indexes into the table).
    bool create_subscription(bool another);
    bool create_items(std::vector<size_t> wanted, uint32_t per_call);

    friend struct Subscription;

    const OpcPort& opc_port;
    std::shared_ptr<ChangedConfig>& run_control;
    unsigned int port_id;
    std::string pki_dir;
    bool connected = false;   // implies ua_client is set
    UaVariant last_value;
    UaClientPtr ua_client;
    std::string endpoint_url;
    ChannelTable table;
    uint32_t read_chunk = 1000;
    std::chrono::steady_clock::time_point last_overrun_warning{};
    std::unique_ptr<Subscription> subscription;
};

}  // namespace tarn
