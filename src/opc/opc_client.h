// The OPC UA client of one port: one session to the port's server (anonymous and
// unsecured unless the port's "security" asks for more), the read mode that turns the
// port's channels into value messages, and the writes of commands received on the port's
// command topics.
//
// How the port reads (its read mode) is the Reader the client makes for it (reader.h); the
// client tells the reader when a session starts and ends, and offers it what every read
// mode needs: the session's client, the channel table, the handling of read errors and of
// connection loss, and the hand-over of values.
//
// Thread contract: an OpcClient is created, used and destroyed by its port worker's
// thread alone; it holds no lock and must not be shared (copying is deleted). The only
// shared objects it touches are the run-control object (is_changed), the queues, whose
// operations lock on their own, and the process's counters.
//
// Ownership: the object owns its UA_Client (deleted on reconnect and in the destructor,
// which closes the session), the variant every single read lands in, the channel table and
// the reader. The OpcPort and the run-control pointer are borrowed from the
// port worker and must outlive the object.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <open62541/client.h>
#include <open62541/types.h>

#include "config/opc_config.h"
#include "config/settings.h"
#include "core/changed_config.h"
#include "core/sync_queue.h"
#include "opc/channel_table.h"
#include "opc/failure_digest.h"
#include "opc/payload_format.h"
#include "opc/reader.h"
#include "opc/server_choice.h"
#include "opc/ua_handles.h"

namespace tarn {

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
    // reads and reconnects until a stop request. `id` numbers the port from 1. The worker
    // joins OPC UA and MQTT, so it is defined with the supervisor (service/port_worker.cpp).
    static void process(const OpcPort& port, const MqttConfig& mqtt, SyncQueue<msg>& outgoing,
                        std::shared_ptr<ChangedConfig> run_control, const unsigned int& id);
    // The same with the settings of the whole configuration the worker needs beyond its
    // port: the MQTT client id prefix and the pki folder.
    static void process(const OpcPort& port, const MqttConfig& mqtt, SyncQueue<msg>& outgoing,
                        std::shared_ptr<ChangedConfig> run_control, const unsigned int& id,
                        const std::string& client_prefix, const std::string& pki_dir);

    // Session. connect(false) builds the endpoint url and connects; connect(true) first
    // drops the old client. Both wait for the server's TCP port (until it answers or a
    // stop is requested) and return true when a session is up.
    bool connect(bool reconnect);
    bool waitForTcp();
    // endpoint_url = the port's url, ":" and its port number.
    void make_connection_string();
    bool is_connected() const { return connected; }
    const std::string& get_endpoint_url() const { return endpoint_url; }

    // The port's read mode, which the port worker drives.
    Reader& reader() { return *mode; }

    // One pass of the "single" mode, whatever the port's read mode: reads every channel of
    // every device with one request each and pushes topic and value text into `outgoing`.
    // A lost connection ends the pass and marks the session lost.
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

    // Topics of this port. find_param copies the channel a command topic names into `out`.
    bool find_param(const std::string& topic, OpcParam& out) const;
    void make_sub_topics(std::vector<std::string>& topics) const;
    void make_topic(std::string& out, const OpcDevice& device, const OpcParam& param) const;

    // ---- What the read modes work with -------------------------------------------------
    const OpcPort& port() const { return opc_port; }
    unsigned int id() const { return port_id; }
    // The session's client; null while there is none.
    UA_Client* session() { return ua_client.get(); }
    ChannelTable& channels() { return table; }
    bool stop_requested() const { return run_control->is_changed(); }
    // What a read asks the server for beside the values: both timestamps for json payloads.
    UA_TimestampsToReturn timestamps() const;
    // The Value attribute of one node; BadConnectionClosed without a session.
    UA_StatusCode read_value(const UA_NodeId& node, UA_Variant* out);
    // One Read request of the channels table[first, first + count) into `response`; its
    // service result (BadUnexpectedError when the answer has another number of results).
    // Channels whose namespace URI is unknown this session are left out of the request:
    // the results are those of the others, in order (none, and Good, when no channel is left).
    UA_StatusCode read_channels(size_t first, size_t count, UaReadResponse& response);
    // Reads channel `c` the way the table says (literal node or array element) into
    // `response`, settling an undecided array element on the way; the status of the value
    // (the service result when the request failed as a whole). On Good (and Uncertain) the
    // value is results[0].
    UA_StatusCode read_channel(Channel& c, UaReadResponse& response);
    // The server's NamespaceArray (index -> URI); empty, logged, when it cannot be read.
    std::vector<std::string> namespace_array();
    // A UInt32 of the server's operation limits (ns=0); `fallback` when missing or 0.
    uint32_t server_limit(uint32_t node, uint32_t fallback);
    // True when a value read with `status` is published (Good; Uncertain too in json).
    bool publishes(UA_StatusCode status) const;
    // A value message of channel `c` with its topic and how it is delivered, without payload.
    msg message_of(const Channel& c) const;
    // Appends the value message of channel `c` to `out` (counted): the value's text, or in
    // json its value, time and status.
    void queue_value(Channel& c, const UA_DataValue& data, std::vector<msg>& out);
    // A failed read of channel `c`: counted; logged (and in json published to `out`) the
    // first time in a session and when its code changes, summarised once a minute while
    // it repeats. True when the status means the connection is gone (the session is then
    // marked lost).
    bool read_failed(Channel& c, UA_StatusCode status, std::vector<msg>& out);
    // True, with the session marked lost (and that logged once), when `status` of any
    // service call says the connection or the session is gone.
    bool lost_on(UA_StatusCode status);
    void mark_lost(UA_StatusCode why = UA_STATUSCODE_BADNOTCONNECTED);

    // ---- What the port worker does between reads ----------------------------------------
    // json: publishes the bad status of the lost session once for every channel that has
    // not reported it yet, so consumers see the outage. Nothing in text mode.
    void report_outage(SyncQueue<msg>& outgoing);
    // A standby port: asks the server for its state every few seconds, so the session
    // stays open without reading and its loss is noticed (marked lost).
    void keep_alive();
    // Logs the summaries of repeated failures when they are due.
    void summarize_failures();
    // With "prefer": "service_level" and alternates: every 10 s asks the server in use for
    // its ServiceLevel; below 200, and with another server offering more, drops the session
    // so that the reconnection goes to that one.
    void follow_service_level();

private:
    // The channel a command topic names, or nullptr.
    const OpcParam* channel_of(const std::string& topic) const;
    UA_StatusCode write_value_attribute(const UA_NodeId& node, const UA_Variant& value);
    // Per-session set-up after a successful connect.
    void start_session();
    // A client with the port's security and a session at `url`; null with `status` the
    // library's answer, or with no status when the security could not be set up (logged).
    UaClientPtr open_session(const std::string& url, std::optional<UA_StatusCode>& status, std::string& secured);
    // The ServiceLevel (ns=0;i=2267) a session's server gives; none when it gives none.
    static std::optional<uint8_t> service_level(UA_Client* client);
    // The reachable server with the highest ServiceLevel (ties: the first), `skip` left
    // out, with its level.
    std::optional<std::pair<size_t, uint8_t>> best_server(std::optional<size_t> skip);
    // Drops the session's client (and what the reader kept of it).
    void drop_session();
    // Commands: true (with the warning line and the counter) when `m` waited for a lost
    // session longer than the port's command_max_age_s; the text to write in `text`, false
    // (with the conversion line) when a json port's command holds no usable value.
    bool expired(const msg& m) const;
    // True (with a line) when `m` came before this member of a pair last started to serve.
    bool came_before_service(const msg& m) const;
    bool command_text(const OpcParam& param, const std::string& payload, std::string& text) const;
    // A write of `param` the server refused with `status`: true when it repeats the
    // channel's last refusal (then counted, not logged).
    bool repeated_write_failure(const OpcParam& param, UA_StatusCode status);

    const OpcPort& opc_port;
    std::shared_ptr<ChangedConfig>& run_control;
    unsigned int port_id;
    std::string pki_dir;
    bool connected = false;   // implies ua_client is set
    UaVariant last_value;
    UaClientPtr ua_client;
    std::string endpoint_url;
    ChannelTable table;
    ServerChoice servers;
    std::chrono::steady_clock::time_point next_level_check{};
    std::chrono::steady_clock::time_point next_keep_alive{};  // standby: the next look at the server
    std::vector<UA_ReadValueId> read_ids;  // what read_channels asks for, reused
    UA_StatusCode lost_status = UA_STATUSCODE_BADNOTCONNECTED;  // why the session was lost
    std::chrono::steady_clock::time_point session_since{};      // when the session came up
    FailureDigest read_digest{"reads"};
    FailureDigest write_digest{"writes"};
    // Channels whose last write the server refused, with its code; a repeat of the code is
    // not logged again.
    std::unordered_map<const OpcParam*, UA_StatusCode> write_failures;
    bool write_quiet = false;  // the last write failure was a repeat
    std::unique_ptr<PayloadFormat> format;  // how values, failures and commands are written
    std::unique_ptr<Reader> mode;  // after the table: the reader borrows it
};

}  // namespace tarn
