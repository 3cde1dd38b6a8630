/*
 * Runs a simulated OPC UA server on open62541 and fills it with folders, objects and variables,
 * some of which step their values on a timer. The calls build on one another: create() makes the
 * server, namespaces must exist before nodes are added to them, start() opens the sockets and
 * registers the timer, and run() drives everything until told to stop. Adding a variable may also
 * queue it in `changing`, which the timer callback walks in a ring. Failures come back as false
 * with a message in `error`.
 */
#include "simulator.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <open62541/plugin/log_stdout.h>
#include <open62541/server_config_default.h>

#include "security.h"

namespace tarn::sim {

namespace {

// Numeric ids of the two folder nodes. They are reused in each namespace that needs such a folder,
// so namespace 2 has ns=2;i=1 and namespace 3 has ns=3;i=1.
constexpr UA_UInt32 kVariablesFolder = 1;
constexpr UA_UInt32 kBulkFolder = 2;

// The stack's helpers take char* although they do not write through it. The result borrows the
// string's buffer, so the string must outlive the call or node id that uses it.
char* chars(const std::string& s) { return const_cast<char*>(s.c_str()); }

// opc.tcp://host:port, an IPv6 address in brackets.
std::string url_of(const std::string& host, int port) {
    std::string bracketed = host.find(':') != std::string::npos && host[0] != '[' ? "[" + host + "]" : host;
    return "opc.tcp://" + bracketed + ":" + std::to_string(port);
}

// Ports of this process's listening TCP sockets. open62541 does not tell which port it
// bound (port 0 picks one), so the process's own descriptors are asked.
std::vector<int> listening_ports() {
    std::vector<int> ports;
    // Depends on Linux's /proc. If the directory cannot be opened the list stays empty, which
    // start() treats as a failure to listen.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/self/fd"), closedir);
    if (!dir) return ports;
    while (dirent* entry = readdir(dir.get())) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which are not numbers, and the descriptor that this directory scan
        // itself holds open.
        if (*end != '\0' || end == entry->d_name || fd == dirfd(dir.get())) continue;
        int listening = 0;
        socklen_t len = sizeof(listening);
        // The call fails on descriptors that are not sockets, and the flag is 0 for connected
        // ones, so only listeners get past this point.
        if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening)
            continue;
        sockaddr_storage addr{};
        socklen_t addr_len = sizeof(addr);
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0) continue;
        if (addr.ss_family == AF_INET)
            ports.push_back(ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port));
        else if (addr.ss_family == AF_INET6)
            ports.push_back(ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port));
    }
    return ports;
}

// True when a live socket holds host:port. The probe sets SO_REUSEADDR but not
// SO_REUSEPORT, so it is refused by any listener (the stack's included) but not by
// connections of an earlier run that wait in TIME_WAIT.
bool port_taken(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // A name that does not resolve counts as free here; the probe reports nothing but a port in
    // use and leaves other trouble to the server start.
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, freeaddrinfo);
    // A host name may resolve to several addresses, IPv4 and IPv6 for instance. One busy address
    // is enough to call the port taken.
    for (addrinfo* a = list.get(); a; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        // Other bind errors, such as a missing permission or an address that is not local, do not
        // count as taken. errno is read before close() can overwrite it.
        bool in_use = bind(fd, a->ai_addr, a->ai_addrlen) != 0 && errno == EADDRINUSE;
        close(fd);
        if (in_use) return true;
    }
    return false;
}

}  // namespace

// Covers the paths where run() was not reached or start() failed halfway. After a normal run()
// `started` is false, so the server is not shut down twice; it is deleted afterwards by its
// unique_ptr.
Simulator::~Simulator() {
    relay.stop();
    if (server && started) UA_Server_run_shutdown(server.get());
}

bool Simulator::create(const SimOptions& options, std::string& error) {
    host = options.host;
    requested_port = options.port;
    change_ms = options.change_ms;
    // Percent to fraction: 25 becomes 0.25, the factor change_tick applies to the number of
    // changing variables.
    share = options.change_share / 100.0;
    latency_ms = options.latency_ms;
    source_time = options.source_time;
    service_level = options.service_level;
    announced_max_nodes_per_read = options.announce_max_nodes_per_read;

    // With a latency the relay owns the public port and the server listens on a free
    // loopback port that only the relay uses.
    int listen_port = latency_ms > 0 ? 0 : options.port;
    std::string listen_host = latency_ms > 0 ? "127.0.0.1" : host;

    UA_ServerConfig config;
    // The setup functions expect a zeroed structure, since they look at fields that may already be
    // filled in. The logger is set before they run so that they find it in place.
    std::memset(&config, 0, sizeof(config));
    config.logging = UA_Log_Stdout_new(options.quiet ? UA_LOGLEVEL_WARNING : UA_LOGLEVEL_INFO);
    UA_StatusCode rc = UA_STATUSCODE_GOOD;
    if (!options.secured()) {
        // The plain server of the tests and the demo: one None endpoint, anonymous.
        rc = UA_ServerConfig_setMinimal(&config, static_cast<UA_UInt16>(listen_port), nullptr);
    } else {
        ServerIdentity identity;
        if (!load_server_identity(options, identity, error)) {
            UA_ServerConfig_clean(&config);
            return false;
        }
        rc = UA_ServerConfig_setBasics_withPort(&config, static_cast<UA_UInt16>(listen_port));
        // The default URI is heap memory, so it is released before being replaced. OPC UA clients
        // compare this URI with the one in the server's certificate, which is why the secured
        // branch sets it.
        UA_String_clear(&config.applicationDescription.applicationUri);
        config.applicationDescription.applicationUri = UA_String_fromChars(kApplicationUri);
        // Security is added only on top of a configuration that was set up without error. When the
        // setup itself failed, the shared check below reports the status instead.
        if (rc == UA_STATUSCODE_GOOD && !configure_security(config, options, identity, error)) {
            UA_ServerConfig_clean(&config);
            return false;
        }
    }
    if (rc != UA_STATUSCODE_GOOD) {
        UA_ServerConfig_clean(&config);
        error = "server configuration failed: " + status_text(rc);
        return false;
    }
    // Lets a restart on the same port bind at once, despite connections of the previous
    // run in TIME_WAIT. The stack sets SO_REUSEPORT with it, which would let two servers
    // share a port, so start() first makes sure that no one else listens there.
    config.tcpReuseAddr = true;
    config.shutdownDelay = 0;

    // Operation limits. The stack enforces them and serves the OperationLimits variables
    // from these same fields at every read, so they are announced as they are enforced.
    if (options.max_nodes_per_read >= 0) config.maxNodesPerRead = static_cast<UA_UInt32>(options.max_nodes_per_read);
    if (options.max_monitored_items_per_call >= 0)
        config.maxMonitoredItemsPerCall = static_cast<UA_UInt32>(options.max_monitored_items_per_call);
    if (options.max_monitored_items_per_subscription >= 0)
        config.maxMonitoredItemsPerSubscription = static_cast<UA_UInt32>(options.max_monitored_items_per_subscription);

    // Listen on the given address only (the stack's default is every interface).
    std::string url = url_of(listen_host, listen_port);
    // Frees the default list before replacing it. The size follows the pointer, so a failed
    // allocation leaves an empty list and not a size of 1 over a null pointer.
    UA_Array_delete(config.serverUrls, config.serverUrlsSize, &UA_TYPES[UA_TYPES_STRING]);
    config.serverUrls = static_cast<UA_String*>(UA_Array_new(1, &UA_TYPES[UA_TYPES_STRING]));
    config.serverUrlsSize = config.serverUrls ? 1 : 0;
    if (config.serverUrls) config.serverUrls[0] = UA_String_fromChars(url.c_str());

    // The configuration moves into the server here. From now on `config` must be neither cleaned
    // nor changed; later settings go through UA_Server_getConfig().
    server.reset(UA_Server_newWithConfig(&config));
    if (!server) {
        error = "cannot create the server";
        return false;
    }
    if (service_level >= 0 && !set_service_level(error)) return false;
    // Set once namespace 0 is built: building it browses with the same limit, and fails
    // under a small one.
    if (options.max_references_per_node > 0) {
        UA_Server_getConfig(server.get())->maxReferencesPerNode = static_cast<UA_UInt32>(options.max_references_per_node);
    }
    return announce_limits(error);
}

namespace {

// Serves the announced MaxNodesPerRead (the node context) instead of the enforced one.
UA_StatusCode read_announced(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* node_context,
                             UA_Boolean, const UA_NumericRange* range, UA_DataValue* value) {
    if (range) return UA_STATUSCODE_BADINDEXRANGEINVALID;
    // The context is the number itself, stored in the pointer's bits, and not an address. It must
    // not be dereferenced, and there is nothing to free.
    UA_UInt32 announced = static_cast<UA_UInt32>(reinterpret_cast<uintptr_t>(node_context));
    UA_StatusCode rc = UA_Variant_setScalarCopy(&value->value, &announced, &UA_TYPES[UA_TYPES_UINT32]);
    value->hasValue = rc == UA_STATUSCODE_GOOD;
    return rc;
}

}  // namespace

namespace {

// ServiceLevel as a data source of its own: the stack's is read-only.
UA_StatusCode read_level(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* context, UA_Boolean,
                         const UA_NumericRange*, UA_DataValue* value) {
    // Copies the byte out of Simulator::level, whose address is the node context, so a read
    // returns what the last accepted write stored.
    UA_StatusCode rc = UA_Variant_setScalarCopy(&value->value, static_cast<UA_Byte*>(context), &UA_TYPES[UA_TYPES_BYTE]);
    if (rc == UA_STATUSCODE_GOOD) value->hasValue = true;
    return rc;
}

// Accepts a scalar Byte only; an array, another integer type or a missing value gets
// BadTypeMismatch and leaves the level as it was. The type check has to come before the cast that
// reads the data.
UA_StatusCode write_level(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* context, const UA_NumericRange*,
                          const UA_DataValue* value) {
    if (!value->hasValue || !UA_Variant_hasScalarType(&value->value, &UA_TYPES[UA_TYPES_BYTE])) {
        return UA_STATUSCODE_BADTYPEMISMATCH;
    }
    *static_cast<UA_Byte*>(context) = *static_cast<const UA_Byte*>(value->value.data);
    return UA_STATUSCODE_GOOD;
}

}  // namespace

bool Simulator::set_service_level(std::string& error) {
    const UA_NodeId node = UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_SERVICELEVEL);
    // The narrowing keeps the low eight bits, so the option has to lie within 0..255. `level` is
    // the live value from here on, while service_level stays the configured one.
    level = static_cast<UA_Byte>(service_level);
    UA_DataSource source;
    source.read = read_level;
    source.write = write_level;
    // The context goes in before the data source because both callbacks dereference it. It points
    // into this Simulator, so the object must stay at its address while the server lives.
    UA_StatusCode rc = UA_Server_setNodeContext(server.get(), node, &level);
    if (rc == UA_STATUSCODE_GOOD) rc = UA_Server_setVariableNode_dataSource(server.get(), node, source);
    if (rc == UA_STATUSCODE_GOOD) {
        // The callback alone is not enough: the access level is checked before a write reaches it,
        // and the standard node allows reading only.
        rc = UA_Server_writeAccessLevel(server.get(), node, UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE);
    }
    if (rc != UA_STATUSCODE_GOOD) {
        error = "cannot set the ServiceLevel: " + status_text(rc);
        return false;
    }
    return true;
}

bool Simulator::announce_limits(std::string& error) {
    // Only a negative value means that nothing is announced. 0 is a real announcement and is
    // stored as a null context, which read_announced turns back into 0.
    if (announced_max_nodes_per_read < 0) return true;
    // The stack's own variable reads the live configuration and refuses writes, so an
    // announcement that differs from the enforced limit needs a data source of its own.
    UA_NodeId node = UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_SERVERCAPABILITIES_OPERATIONLIMITS_MAXNODESPERREAD);
    UA_DataSource source{read_announced, nullptr};
    void* context = reinterpret_cast<void*>(static_cast<uintptr_t>(announced_max_nodes_per_read));
    UA_StatusCode rc = UA_Server_setNodeContext(server.get(), node, context);
    if (rc == UA_STATUSCODE_GOOD) rc = UA_Server_setVariableNode_dataSource(server.get(), node, source);
    if (rc != UA_STATUSCODE_GOOD) {
        error = "cannot announce MaxNodesPerRead: " + status_text(rc);
        return false;
    }
    return true;
}

// On a fresh server {"a", "b"} gets the indexes 2 and 3; with `reverse` "b" gets 2 and "a" gets 3.
// URIs added before a failure stay in the server.
bool Simulator::add_namespace_uris(const std::vector<std::string>& uris, bool reverse, std::string& error) {
    std::vector<std::string> order = uris;
    if (reverse) std::reverse(order.begin(), order.end());
    for (const auto& uri : order) {
        UA_UInt16 index = UA_Server_addNamespace(server.get(), uri.c_str());
        // The stack returns the existing index for a URI it already knows. A repeated URI
        // therefore shows up as an index below namespace_count, which is the next free one.
        if (index != namespace_count) {
            error = "namespace " + uri + " got index " + std::to_string(index) + " (repeated?)";
            return false;
        }
        ++namespace_count;
    }
    return true;
}

bool Simulator::ensure_namespaces(int last, std::string& error) {
    // With namespace_count at 2 and `last` at 4 this adds 2, 3 and 4 and leaves the count at 5. If
    // `last` is already covered the loop does nothing. The count moves only after a success, so it
    // still matches the server when an index is wrong.
    for (int k = namespace_count; k <= last; ++k, ++namespace_count) {
        std::string uri = "urn:uaferry:sim:ns" + std::to_string(k);
        UA_UInt16 index = UA_Server_addNamespace(server.get(), uri.c_str());
        if (index != k) {
            error = "namespace " + std::to_string(k) + " got index " + std::to_string(index);
            return false;
        }
    }
    return true;
}

bool Simulator::ensure_folder(uint16_t ns, UA_UInt32 folder, std::string& error) {
    // Makes the call cheap to repeat: add_node asks for the folder with each variable, and a
    // second attempt to add the same node id would fail in the server.
    if (std::find(folders.begin(), folders.end(), std::make_pair(ns, folder)) != folders.end()) return true;
    std::string name = folder == kBulkFolder ? "Bulk" : "Simulation";
    UA_ObjectAttributes attr = UA_ObjectAttributes_default;
    attr.displayName = UA_LOCALIZEDTEXT(chars(""), chars(name));
    UA_StatusCode rc = UA_Server_addObjectNode(server.get(), UA_NODEID_NUMERIC(ns, folder),
                                               UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                                               UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                               UA_QUALIFIEDNAME(ns, chars(name)),
                                               UA_NODEID_NUMERIC(0, UA_NS0ID_FOLDERTYPE), attr, nullptr, nullptr);
    if (rc != UA_STATUSCODE_GOOD) {
        error = "folder " + name + " in namespace " + std::to_string(ns) + ": " + status_text(rc);
        return false;
    }
    folders.emplace_back(ns, folder);
    return true;
}

// Shared by the default, bulk and declared variables. The caller chooses node id, parent and
// access; scalar or array follows from the value. Text, value and length are borrowed and need to
// last only until the server has copied them.
UA_StatusCode Simulator::add_variable_node(const UA_NodeId& node, const UA_NodeId& parent, const UA_NodeId& reference,
                                           const std::string& name, const UA_Variant& value, UA_Byte access,
                                           const UA_NodeId& data_type, bool known_length) {
    const uint16_t ns = node.namespaceIndex;
    UA_VariableAttributes attr = UA_VariableAttributes_default;
    attr.value = value;  // shallow: the server copies the attributes
    attr.dataType = data_type;
    // The default set announces its arrays without a length (0: any), declared ones with it.
    UA_UInt32 length = known_length ? static_cast<UA_UInt32>(value.arrayLength) : 0;
    if (UA_Variant_isScalar(&value)) {
        attr.valueRank = UA_VALUERANK_SCALAR;
    } else {
        attr.valueRank = UA_VALUERANK_ONE_DIMENSION;
        attr.arrayDimensionsSize = 1;
        attr.arrayDimensions = &length;
    }
    attr.accessLevel = access;
    attr.userAccessLevel = access;
    attr.displayName = UA_LOCALIZEDTEXT(chars(""), chars(name));
    UA_StatusCode rc = UA_Server_addVariableNode(server.get(), node, parent, reference, UA_QUALIFIEDNAME(ns, chars(name)),
                                                 UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attr, nullptr,
                                                 nullptr);
    // Node attributes hold a bare value with no room for a timestamp, so it is written again as a
    // data value once the node exists. Variables without read access are skipped. If this write
    // fails, the failure is returned although the node has been added.
    if (rc == UA_STATUSCODE_GOOD && source_time != 0 && (access & UA_ACCESSLEVELMASK_READ) != 0) {
        UA_DataValue stamped;
        UA_DataValue_init(&stamped);
        stamped.value = value;  // shallow: the server copies it
        stamped.hasValue = true;
        stamped.sourceTimestamp = source_time;
        stamped.hasSourceTimestamp = true;
        rc = UA_Server_writeDataValue(server.get(), node, stamped);
    }
    return rc;
}

bool Simulator::add_node(uint16_t ns, const std::string& id, const UA_Variant& value, bool read_only,
                         UA_UInt32 folder, std::string& error) {
    if (!ensure_folder(ns, folder, error)) return false;
    const UA_Byte access = read_only ? UA_ACCESSLEVELMASK_READ : UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE;
    const UA_StatusCode rc =
        add_variable_node(UA_NODEID_STRING(ns, chars(id)), UA_NODEID_NUMERIC(ns, folder),
                          UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES), id, value, access, value.type->typeId, false);
    if (rc != UA_STATUSCODE_GOOD) {
        error = "variable ns=" + std::to_string(ns) + ";s=" + id + ": " + status_text(rc);
        return false;
    }
    return true;
}

// Walks the path from the outside in and creates the objects that are not there yet. Each object's
// string id is its whole prefix: "A/B" gives "A" and then "A/B", with browse names "A" and "B".
// Two objects called "B" under different parents thus keep distinct ids.
bool Simulator::ensure_objects(uint16_t ns, const std::string& path, UA_NodeId& innermost, std::string& error) {
    UA_NodeId parent = UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER);
    UA_NodeId reference = UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES);
    size_t start = 0;
    std::string prefix;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        const std::string name = path.substr(start, slash - start);
        prefix = path.substr(0, slash);
        // Variables with a common path share its objects. A prefix is recorded only after the
        // server took the node, so an entry in `objects` stands for an object that exists.
        if (std::find(objects.begin(), objects.end(), std::make_pair(ns, prefix)) == objects.end()) {
            UA_ObjectAttributes attr = UA_ObjectAttributes_default;
            attr.displayName = UA_LOCALIZEDTEXT(chars(""), chars(name));
            UA_StatusCode rc = UA_Server_addObjectNode(server.get(), UA_NODEID_STRING(ns, chars(prefix)), parent,
                                                       reference, UA_QUALIFIEDNAME(ns, chars(name)),
                                                       UA_NODEID_NUMERIC(0, UA_NS0ID_BASEOBJECTTYPE), attr, nullptr,
                                                       nullptr);
            if (rc != UA_STATUSCODE_GOOD) {
                error = "object " + prefix + " in namespace " + std::to_string(ns) + ": " + status_text(rc);
                return false;
            }
            objects.emplace_back(ns, prefix);
        }
        // Borrows the text of the entry in `objects`, which lives as long as the server.
        const auto& kept = *std::find(objects.begin(), objects.end(), std::make_pair(ns, prefix));
        parent = UA_NODEID_STRING(ns, chars(kept.second));
        // The first object hangs under the Objects folder by Organizes; deeper objects are
        // components of the one before.
        reference = UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT);
        // Steps past the slash. For the last part `slash` is the path's length, so `start` ends
        // one beyond it and the loop stops.
        start = slash + 1;
    }
    innermost = parent;
    return true;
}

bool Simulator::add_declared(uint16_t ns, const VarDecl& decl, std::string& error) {
    UA_NodeId parent = UA_NODEID_NUMERIC(ns, kVariablesFolder);
    UA_NodeId reference = UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES);
    if (decl.path.empty()) {
        if (!ensure_folder(ns, kVariablesFolder, error)) return false;
    } else {
        if (!ensure_objects(ns, decl.path, parent, error)) return false;
        reference = UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT);
    }
    UA_NodeId node;
    // A view of the declaration's text without a copy, so it must not be cleared. The parsed node
    // id owns its own memory and is cleared once the node has been added.
    const UA_String text{decl.node.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(decl.node.data()))};
    if (UA_NodeId_parse(&node, text) != UA_STATUSCODE_GOOD) {
        error = "variable " + decl.node + ": not a node id";
        return false;
    }
    // Text such as "s=Pump" parses into namespace 0, so the namespace the caller resolved is put
    // in afterwards. It also replaces one given in the text.
    node.namespaceIndex = ns;
    UA_Byte access = decl.read_only ? UA_ACCESSLEVELMASK_READ : UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE;
    // Read is bit 1 and write is bit 2: no_read turns 3 into 2, and together with read_only it
    // leaves 0, a variable that clients can neither read nor write.
    if (decl.no_read) access = static_cast<UA_Byte>(access & ~UA_ACCESSLEVELMASK_READ);
    // Only the declared data type changes for an enumeration. ServerState is a standard
    // enumeration type in namespace 0; the value itself is stored as it came.
    const UA_NodeId data_type = decl.is_enum ? UA_NODEID_NUMERIC(0, UA_NS0ID_SERVERSTATE) : (*decl.value).type->typeId;
    const UA_StatusCode rc = add_variable_node(node, parent, reference, decl.name, *decl.value, access, data_type, true);
    UA_NodeId_clear(&node);
    if (rc != UA_STATUSCODE_GOOD) {
        error = "variable ns=" + std::to_string(ns) + ";" + decl.node + ": " + status_text(rc);
        return false;
    }
    return true;
}

// Needs the variable to be in the server already, since it swaps the stored value of an existing
// node for a data source. add_variable therefore calls it last.
bool Simulator::refuse_writes(uint16_t ns, const VarDecl& decl, std::string& error) {
    const std::string text = decl.node.empty() ? "s=" + decl.id : decl.node;
    UA_NodeId node;
    if (UA_NodeId_parse(&node, UA_String{text.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(text.data()))}) !=
        UA_STATUSCODE_GOOD) {
        error = "variable " + text + ": not a node id";
        return false;
    }
    node.namespaceIndex = ns;
    // The entry keeps its own copy of the value, because the callbacks run long after the
    // declaration may be gone. Adding to the end of a deque does not move earlier entries, so
    // contexts handed out before remain valid.
    Refusing& r = refusing.emplace_back();
    UA_Variant_copy(&*decl.value, r.value.get());
    r.status = decl.refuse_write;
    UA_DataSource source;
    // The callbacks are plain function pointers and cannot capture anything, so the entry reaches
    // them through the node context. An index range is applied here because the stack hands it on
    // to the data source.
    source.read = [](UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* context, UA_Boolean,
                     const UA_NumericRange* range, UA_DataValue* out) -> UA_StatusCode {
        const auto* refused = static_cast<const Refusing*>(context);
        const UA_StatusCode rc = range ? UA_Variant_copyRange(&*refused->value, &out->value, *range)
                                       : UA_Variant_copy(&*refused->value, &out->value);
        out->hasValue = rc == UA_STATUSCODE_GOOD;
        return rc;
    };
    source.write = [](UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* context, const UA_NumericRange*,
                      const UA_DataValue*) -> UA_StatusCode { return static_cast<const Refusing*>(context)->status; };
    // The context comes first, as in set_service_level: a read through the new data source would
    // dereference it.
    UA_StatusCode rc = UA_Server_setNodeContext(server.get(), node, &r);
    if (rc == UA_STATUSCODE_GOOD) rc = UA_Server_setVariableNode_dataSource(server.get(), node, source);
    UA_NodeId_clear(&node);
    if (rc != UA_STATUSCODE_GOOD) {
        error = "variable " + text + ": cannot refuse writes: " + status_text(rc);
        return false;
    }
    return true;
}

bool Simulator::add_variable(const VarDecl& decl, std::string& error) {
    uint16_t ns = decl.ns;
    if (!decl.nsu.empty()) {
        size_t index = 0;
        const UA_String uri{decl.nsu.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(decl.nsu.data()))};
        // The lookup finds only namespaces that are already registered, so add_namespace_uris has
        // to run before variables that name their namespace by URI.
        if (UA_Server_getNamespaceByName(server.get(), uri, &index) != UA_STATUSCODE_GOOD) {
            error = "variable " + decl.id + ": namespace " + decl.nsu + " is not in \"namespace_uris\"";
            return false;
        }
        ns = static_cast<uint16_t>(index);
    }
    // Plain declarations go through add_node, which announces arrays without a length. One special
    // property is enough to send a variable to add_declared, which announces the length.
    const bool plain = decl.nsu.empty() && decl.node.empty() && decl.path.empty() && decl.name == decl.id &&
                       !decl.no_read && !decl.is_enum && decl.type != &UA_TYPES[UA_TYPES_RANGE];
    if (!plain) {
        if (!decl.node.empty()) {
            return add_declared(ns, decl, error) && (decl.refuse_write == 0 || refuse_writes(ns, decl, error));
        }
        // With id "T1" and name "Temp" this yields node "s=T1" shown as "Temp". Access, path and
        // value carry over, while refuse_write and change are handled below from the original
        // declaration.
        VarDecl as_node;  // the same with its string id in the notation
        as_node.node = "s=" + decl.id;
        as_node.id = decl.id;
        as_node.path = decl.path;
        as_node.name = decl.name;
        as_node.no_read = decl.no_read;
        as_node.is_enum = decl.is_enum;
        as_node.read_only = decl.read_only;
        UA_Variant_copy(&*decl.value, as_node.value.get());
        if (!add_declared(ns, as_node, error)) return false;
        if (decl.refuse_write != 0 && !refuse_writes(ns, decl, error)) return false;
        // The id is enough for change_tick to find the node again, as it is a string id in either
        // route. It is queued after the node was added, so the list holds no variable that failed.
        if (decl.change) changing.push_back({ns, decl.id});
        return true;
    }
    if (!add_node(decl.ns, decl.id, *decl.value, decl.read_only, kVariablesFolder, error)) return false;
    if (decl.refuse_write != 0 && !refuse_writes(decl.ns, decl, error)) return false;
    if (decl.change) changing.push_back({decl.ns, decl.id});
    return true;
}

bool Simulator::add_bulk(uint16_t ns, long count, bool change, std::string& error) {
    for (long k = 1; k <= count; ++k) {
        std::string id = "Bulk." + std::to_string(k);
        UA_Double d = static_cast<UA_Double>(k);
        UA_Variant value;
        // `d` and `value` live for one pass of the loop, which suffices because add_node returns
        // only after the server has its copy. A count of 0 adds nothing, not even the folder.
        UA_Variant_setScalar(&value, &d, &UA_TYPES[UA_TYPES_DOUBLE]);  // borrowed; the server copies
        if (!add_node(ns, id, value, false, kBulkFolder, error)) return false;
        // The id may be moved away because the node has already been created from it.
        if (change) changing.push_back({ns, std::move(id)});
    }
    return true;
}

bool Simulator::start(int& port, std::string& error) {
    // Must come before the startup, or the probe would hit the server's own socket. With a latency
    // it checks the public port that the relay is about to take. Port 0 needs no check, as the
    // system picks a free one.
    if (requested_port != 0 && port_taken(host, requested_port)) {
        error = "port " + std::to_string(requested_port) + " on " + host + " is in use";
        return false;
    }
    UA_StatusCode rc = UA_Server_run_startup(server.get());
    if (rc != UA_STATUSCODE_GOOD) {
        error = "server start failed: " + status_text(rc);
        return false;
    }
    // Set before the checks below, so that a failure in them still leads to a shutdown in the
    // destructor.
    started = true;
    std::vector<int> ports = listening_ports();
    // A good startup status is not taken as proof of a listening socket. A fixed port must appear
    // among the listeners; with port 0 or a latency the number is not known in advance, so a
    // listener of some kind is enough.
    bool found = requested_port == 0 || latency_ms > 0
                     ? !ports.empty()
                     : std::find(ports.begin(), ports.end(), requested_port) != ports.end();
    if (!found) {
        error = "cannot listen on " + host + ":" + std::to_string(requested_port);
        return false;
    }
    port = requested_port == 0 ? ports.front() : requested_port;
    if (latency_ms > 0) {
        // The server has the only listening socket so far: its internal port.
        if (ports.size() != 1 || !relay.start(host, requested_port, ports.front(), latency_ms, error)) {
            if (error.empty()) error = "cannot find the server's internal port";
            return false;
        }
        port = relay.port();
        // The server announces the address it listens on as its discovery URL; clients
        // must see the relay's instead (endpoint URLs mirror what the client asked for).
        UA_ApplicationDescription& app = UA_Server_getConfig(server.get())->applicationDescription;
        UA_Array_delete(app.discoveryUrls, app.discoveryUrlsSize, &UA_TYPES[UA_TYPES_STRING]);
        app.discoveryUrls = static_cast<UA_String*>(UA_Array_new(1, &UA_TYPES[UA_TYPES_STRING]));
        app.discoveryUrlsSize = app.discoveryUrls ? 1 : 0;
        if (app.discoveryUrls) app.discoveryUrls[0] = UA_String_fromChars(url_of(host, port).c_str());
    }
    if (change_ms > 0 && !changing.empty()) {
        // The server keeps `this` for the callback, so the Simulator must stay in place. Ticks
        // fire from within UA_Server_run_iterate, on the thread of run(), and so need no lock.
        rc = UA_Server_addRepeatedCallback(server.get(), change_tick, this, static_cast<UA_Double>(change_ms),
                                           nullptr);
        if (rc != UA_STATUSCODE_GOOD) {
            error = "cannot schedule the value changes: " + status_text(rc);
            return false;
        }
    }
    return true;
}

void Simulator::change_tick(UA_Server* server, void* self_ptr) {
    Simulator& self = *static_cast<Simulator*>(self_ptr);
    size_t total = self.changing.size();
    if (total == 0) return;
    // This tick's share, plus what earlier ticks could not change as a whole variable;
    // with a share of 100 % that is exactly every variable, from the same start each time.
    double due = self.carry + self.share * static_cast<double>(total);
    // With a share of 0.25 and 10 variables, 2.5 are due: the first tick changes 2 and carries
    // 0.5, the next has 3.0 due and changes 3. The limit keeps a variable from being stepped twice
    // in one tick.
    size_t count = std::min(total, static_cast<size_t>(std::floor(due)));
    self.carry = count == total ? 0.0 : due - static_cast<double>(count);
    for (size_t k = 0; k < count; ++k) {
        const Changing& c = self.changing[(self.next_change + k) % total];
        // Read, step and write back, so a value a client wrote goes on from there.
        UA_NodeId id = UA_NODEID_STRING(c.ns, chars(c.id));
        Variant value;
        // A failed read skips the variable, but its turn is used up: next_change moves on by the
        // full count below, so one bad node cannot hold up the ring.
        if (UA_Server_readValue(server, id, value.get()) != UA_STATUSCODE_GOOD) continue;
        advance(*value.get());
        UA_Server_writeValue(server, id, *value);
    }
    // With 10 variables, a start at 8 and a count of 3, this tick takes 8, 9 and 0 and the next
    // begins at 1.
    self.next_change = (self.next_change + count) % total;
}

void Simulator::run(const volatile std::sig_atomic_t& stop) {
    // Waits in the network layer (at most 200 ms); a signal ends the wait at once.
    while (!stop) UA_Server_run_iterate(server.get(), true);
    // The relay stops first so that it no longer forwards to a server that is closing. Clearing
    // `started` afterwards tells the destructor that the shutdown is done.
    relay.stop();
    UA_Server_run_shutdown(server.get());
    started = false;
}

}  // namespace tarn::sim
