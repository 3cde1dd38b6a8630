// The OPC UA client of one port: one session to the port's server (anonymous and
// unsecured unless the port's "security" asks for more), chosen among its alternates, and
// the read mode that turns the port's channels into value messages.
//
// How the port reads (its read mode) is the Reader the client makes for it (reader.h); the
// client tells the reader when a session starts and ends. A reader sees the client only as
// a ReadSession (read_session.h): the session's client, the channel table, the handling of
// read errors and of connection loss, and the hand-over of values. The command writes of
// the port (command_writer.h) see it as a WriteSession (write_session.h); the port's event
// subscriptions (event_watch.h) see it as a ReadSession too. The port worker
// (service/port_worker.h) drives them all.
//
// Thread contract: an OpcClient is created, used and destroyed by its port worker's
// thread alone; it holds no lock and must not be shared (copying is deleted). The only
// shared objects it touches are the run-control object (is_changed), the queues, whose
// operations lock on their own, and the process's counters.
//
// Ownership: the object owns its UA_Client (deleted on reconnect and in the destructor,
// which closes the session), the channel table and the reader. The OpcPort and the
// run-control pointer are borrowed from the port worker and must outlive the object.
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
#include "core/changed_config.h"
#include "core/sync_queue.h"
#include "opc/channel_table.h"
#include "opc/event_watch.h"
#include "opc/failure_digest.h"
#include "opc/method_calls.h"
#include "opc/payload_format.h"
#include "opc/read_session.h"
#include "opc/reader.h"
#include "opc/server_choice.h"
#include "opc/struct_types.h"
#include "opc/ua_handles.h"
#include "opc/write_session.h"

namespace tarn {

class OpcClient final : public ReadSession, public WriteSession {
public:
    // `port_id` numbers the port from 1 (for its counters); `pki_dir` holds the service's
    // own certificate and the trusted and rejected server certificates.
    OpcClient(const OpcPort& port, std::shared_ptr<ChangedConfig>& run_control, unsigned int port_id = 0,
              std::string pki_dir = default_pki_dir);
    ~OpcClient() override;
    OpcClient(const OpcClient&) = delete;
    OpcClient& operator=(const OpcClient&) = delete;

    // Session. connect(false) builds the endpoint url and connects; connect(true) first
    // drops the old client. Both wait for the server's TCP port (until it answers or a
    // stop is requested) and return true when a session is up.
    bool connect(bool reconnect);
    bool waitForTcp();
    // endpoint_url = the port's url, ":" and its port number.
    void make_connection_string();
    bool is_connected() const override { return connected; }
    const std::string& get_endpoint_url() const { return endpoint_url; }

    // The port's read mode, which the port worker drives.
    Reader& reader() { return *mode; }
    // The port's event subscriptions, which the port worker drives beside the reader.
    EventWatch& events() { return watch; }

    // ---- The session as the read modes see it (read_session.h) ---------------------------
    const OpcPort& port() const override { return opc_port; }
    UA_Client* session() override { return ua_client.get(); }
    ChannelTable& channels() override { return table; }
    bool stop_requested() const override { return run_control->is_changed(); }
    UA_TimestampsToReturn timestamps() const override;
    UA_StatusCode read_channels(size_t first, size_t count, UaReadResponse& response) override;
    UA_StatusCode read_channel(Channel& c, UaReadResponse& response) override;
    uint32_t server_limit(uint32_t node, uint32_t fallback) override;
    bool publishes(UA_StatusCode status) const override;
    msg& add_message(const Channel& c, Batch<msg>& out) const override;
    void queue_value(Channel& c, const UA_DataValue& data, Batch<msg>& out) override;
    bool read_failed(Channel& c, UA_StatusCode status, Batch<msg>& out) override;
    bool lost_on(UA_StatusCode status) override;
    void mark_lost(UA_StatusCode why) override;

    // ---- The session as the command writes see it (write_session.h) --------------------
    std::chrono::steady_clock::time_point session_started() const override { return session_since; }
    const ChannelTable& channels() const override { return table; }
    const PayloadFormat& payload_format() const override { return *format; }
    UA_StatusCode read_value(const UA_NodeId& node, UA_Variant* out) override;
    UA_StatusCode write_value_attribute(const UA_NodeId& node, const UA_Variant& value) override;
    bool struct_value(const OpcParam& param, const nlohmann::json& value, UA_Variant& out, std::string& why) override;
    CallOutcome call_method(const OpcMethod& method, const nlohmann::json& args) override;

    // ---- What the port worker does between reads ----------------------------------------
    // json: publishes the bad status of the lost session once for every channel that has
    // not reported it yet, so consumers see the outage. Nothing in text mode.
    void report_outage(SyncQueue<msg>& outgoing);
    // What the payload format publishes when a session has started, and when it ends
    // (report_outage says the loss; this is the format's own end, lost or closed).
    void announce_session(SyncQueue<msg>& outgoing);
    void announce_session_end(SyncQueue<msg>& outgoing);
    // A standby port: asks the server for its state every few seconds, so the session
    // stays open without reading and its loss is noticed (marked lost).
    void keep_alive();
    // Logs the summary of repeated read failures when it is due.
    void summarize_failures();
    // With "prefer": "service_level" and alternates: every 10 s asks the server in use for
    // its ServiceLevel; below 200, and with another server offering more, drops the session
    // so that the reconnection goes to that one.
    void follow_service_level();

private:
    // The server's NamespaceArray (index -> URI); empty, logged, when it cannot be read.
    std::vector<std::string> namespace_array();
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
    // Reads the data types of the channels that may hold server-defined structures (all of
    // them when the format publishes structures, the "STRUCT" ones otherwise) and learns
    // those types for this session, and the arguments of the port's methods.
    void learn_structures();

    const OpcPort& opc_port;
    std::shared_ptr<ChangedConfig>& run_control;
    unsigned int port_id;
    std::string pki_dir;
    bool connected = false;   // implies ua_client is set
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
    // This session's server-defined data types, and the data type of each channel that may
    // hold one; before the format, which borrows the types.
    StructTypes structures;
    std::unordered_map<const OpcParam*, UaNodeId> channel_types;
    MethodTable methods;  // the arguments of the port's methods, this session
    bool format_uses_structures = false;
    std::unique_ptr<PayloadFormat> format;  // how values and failures are written
    std::unique_ptr<Reader> mode;  // after the table: the reader borrows it
    EventWatch watch;              // borrows the client as its ReadSession
};

}  // namespace tarn
