// The OPC UA server of uaferry-sim: an open62541 server (security None, anonymous)
// with plain variable nodes (no per-read callbacks, so reads cost what the stack itself
// costs), namespaces made on demand, bulk variables for load tests and a repeated
// callback that changes the "changing" variables.
//
// Thread contract: single-threaded. Every call, the change callback included, runs on
// the thread that calls run(); nothing here locks.
// Ownership: Simulator owns the UA_Server (and through it its configuration and event
// loop); it is deleted with the Simulator, after a shutdown when it was started.
#pragma once

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <open62541/server.h>

#include "options.h"
#include "variables.h"

namespace tarn::sim {

class Simulator {
public:
    Simulator() = default;
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Creates the server for options.host and options.port (0 is resolved by start()).
    bool create(const SimOptions& options, std::string& error);
    // Namespaces 2..last exist afterwards; each new one has the next free index.
    bool ensure_namespaces(int last, std::string& error);
    bool add_variable(const VarDecl& decl, std::string& error);
    // Double variables "Bulk.1".."Bulk.<count>" with the values 1..count.
    bool add_bulk(uint16_t ns, long count, bool change, std::string& error);
    // Opens the listening socket and reports the port it listens on.
    bool start(int& port, std::string& error);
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
    bool ensure_folder(uint16_t ns, UA_UInt32 folder, std::string& error);
    static void change_tick(UA_Server* server, void* self);

    std::unique_ptr<UA_Server, ServerDeleter> server;
    std::string host;
    int requested_port = 0;
    long change_ms = 0;
    bool started = false;
    std::vector<Changing> changing;
    std::vector<std::pair<uint16_t, UA_UInt32>> folders;
};

}  // namespace tarn::sim
