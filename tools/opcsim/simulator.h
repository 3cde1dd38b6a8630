// The OPC UA server of uaferry-sim: an open62541 server (security None and anonymous
// unless the security options ask for more) with plain variable nodes (no per-read
// callbacks, so reads cost what the stack itself costs), namespaces made on demand, bulk
// variables for load tests, operation limits, and a repeated callback that changes a
// share of the "changing" variables in turn. With a latency the server listens on an
// internal loopback port and a LatencyRelay owns the public one.
//
// Thread contract: single-threaded. Every call, the change callback included, runs on
// the thread that calls run(); nothing here locks. The relay has a thread of its own
// that shares nothing with this one.
// Ownership: Simulator owns the UA_Server (and through it its configuration and event
// loop) and the relay; the relay stops first, then the server is shut down and deleted.
#pragma once

#include <csignal>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <open62541/server.h>

#include "latency_relay.h"
#include "options.h"
#include "variables.h"

namespace tarn::sim {

class Simulator {
public:
    Simulator() = default;
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Creates the server for options.host and options.port (0 is resolved by start()),
    // with its security, operation limits and change settings. False with `error` set
    // when a certificate, key or trust folder cannot be used.
    bool create(const SimOptions& options, std::string& error);
    // Namespaces 2..last exist afterwards; each new one has the next free index.
    bool ensure_namespaces(int last, std::string& error);
    // Adds these URIs as the next namespaces (2, 3, ... on a fresh server), in reverse
    // order when `reverse`.
    bool add_namespace_uris(const std::vector<std::string>& uris, bool reverse, std::string& error);
    bool add_variable(const VarDecl& decl, std::string& error);
    // Double variables "Bulk.1".."Bulk.<count>" with the values 1..count.
    bool add_bulk(uint16_t ns, long count, bool change, std::string& error);
    // Opens the listening socket (with a latency: the server's internal one, then the
    // relay's public one) and reports the public port.
    bool start(int& port, std::string& error);
    // The server, for the features that add their own nodes in files of their own (events.h,
    // structures.h).
    UA_Server* ua_server() { return server.get(); }
    // Serves until `stop` is set (by a signal handler), then shuts the server down.
    void run(const volatile std::sig_atomic_t& stop);

private:
    struct ServerDeleter {
        void operator()(UA_Server* s) const { UA_Server_delete(s); }
    };
    struct Changing {
        uint16_t ns;
        std::string id;
    };

    bool add_node(uint16_t ns, const std::string& id, const UA_Variant& value, bool read_only, UA_UInt32 folder,
                  std::string& error);
    // One variable node under `parent` (browse and display name `name`), stamped with the
    // source time when one is set.
    UA_StatusCode add_variable_node(const UA_NodeId& node, const UA_NodeId& parent, const UA_NodeId& reference,
                                    const std::string& name, const UA_Variant& value, UA_Byte access,
                                    const UA_NodeId& data_type, bool known_length);
    bool ensure_folder(uint16_t ns, UA_UInt32 folder, std::string& error);
    // The objects of `path` ("A/B") under Objects in namespace `ns`; the innermost one.
    bool ensure_objects(uint16_t ns, const std::string& path, UA_NodeId& innermost, std::string& error);
    // A variable of a config file with everything its declaration may say.
    bool add_declared(uint16_t ns, const VarDecl& decl, std::string& error);
    // Serves announced_max_nodes_per_read at the MaxNodesPerRead variable, when set.
    bool announce_limits(std::string& error);
    // Writes service_level into ServiceLevel (ns=0;i=2267) and makes it writable.
    bool set_service_level(std::string& error);
    static void change_tick(UA_Server* server, void* self);
    // Makes every write of the variable `decl` declares fail with decl.refuse_write: its
    // value moves into a data source that serves reads and refuses writes.
    bool refuse_writes(uint16_t ns, const VarDecl& decl, std::string& error);

    // The value of a variable whose writes are refused, and the status they get.
    struct Refusing {
        Variant value;
        UA_StatusCode status;
    };

    std::unique_ptr<UA_Server, ServerDeleter> server;
    std::deque<Refusing> refusing;  // stays put: node contexts point into it
    LatencyRelay relay;
    std::string host;
    int requested_port = 0;
    long change_ms = 0;
    long latency_ms = 0;
    int64_t source_time = 0;  // 0: values carry no source timestamp of their own
    long service_level = -1;  // -1: the stack's own
    UA_Byte level = 0;        // the ServiceLevel served with service_level set
    long announced_max_nodes_per_read = -1;  // -1: announce the enforced limit
    bool started = false;
    std::vector<Changing> changing;
    // The change tick takes `share` of `changing` per tick, from `next_change` on; the
    // fraction of a variable that does not fit into one tick carries over in `carry`.
    double share = 1.0;
    double carry = 0.0;
    size_t next_change = 0;
    std::vector<std::pair<uint16_t, UA_UInt32>> folders;
    std::deque<std::pair<uint16_t, std::string>> objects;  // stays put: node ids borrow its texts
    int namespace_count = 2;  // 0 and 1 are the stack's
};

}  // namespace tarn::sim
