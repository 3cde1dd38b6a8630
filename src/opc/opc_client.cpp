/*
 * Keeps one port's OPC UA session: it picks a server, opens the session, reads channels and turns
 * the results into messages. connect() drops the old session if asked, waits for TCP, opens a
 * client and runs start_session, which must resolve the table's nodes before types are learned and
 * the read mode starts. Read results become messages in a Batch through queue_value or
 * read_failed. A loss clears connected and sets lost_status, which report_outage later uses for
 * the channels, while the client object itself stays until drop_session.
 */
#include "opc/opc_client.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <open62541/client_highlevel.h>
#include <spdlog/spdlog.h>

#include "core/shown.h"
#include "core/stats.h"
#include "core/waits.h"
#include "opc/client_config.h"
#include "opc/node_survey.h"
#include "opc/session_security.h"
#include "opc/tcp_checker.h"
#include "opc/topics.h"
#include "opc/ua_log.h"

namespace tarn {

namespace {
// waitForTcp sleeps the quick pause between rounds until the quick span is over, then the retry
// pause. The retry pause also spaces its error lines, during the quick span too.
constexpr std::chrono::seconds kTcpRetryPause{3};
constexpr std::chrono::milliseconds kTcpQuickPause{250};
constexpr std::chrono::seconds kTcpQuickSpan{10};
// "prefer": "service_level": how often the server in use is asked, and the level below
// which a server with a higher one is taken instead.
constexpr std::chrono::seconds kServiceLevelPeriod{10};
// A standby session is asked for the server's state this often.
constexpr std::chrono::seconds kKeepAlivePeriod{5};
// A server at 200 or above is kept without asking the others, which saves opening sessions to
// them.
constexpr uint8_t kServiceLevelHealthy = 200;
// The most channels whose DataType one request asks for at session start.
constexpr uint32_t kTypeReadChunk = 500;

// A client with the library's defaults, its diagnostics going to the service's log, and
// what the read mode and the event subscriptions ask for.
UaClientPtr new_client(Reader& reader, const EventWatch& events) {
    // Both configure calls have to come before make_client, because the client is built from this
    // config.
    UaClientConfig config;
    reader.configure(config.get());
    events.configure(config.get());
    return config.make_client();
}
}  // namespace

// Members are initialised in the order the class declares them, not the order of this list.
// Whatever make_reader and the constructor of watch use of *this must already be built by then.
OpcClient::OpcClient(const OpcPort& port, std::shared_ptr<ChangedConfig>& run_control, unsigned int port_id,
                     std::string pki_dir)
    : opc_port(port),
      run_control(run_control),
      port_id(port_id),
      pki_dir(std::move(pki_dir)),
      table(port),
      servers(port.tcp),
      format(make_payload_format(port.delivery.payload)),
      mode(make_reader(*this)),
      watch(*this) {
    // The format gets a pointer to the member that learn_structures refills for each session. The
    // flag it returns makes that method ask for the type of every channel instead of the STRUCT
    // ones alone.
    format_uses_structures = format->use_structures(&structures);
}

// Each step has its own try block, so a failure in one does not skip the next and no exception
// leaves the destructor.
OpcClient::~OpcClient() {
    try {
        // The debug lines of the destructor and of connect() keep the steps they always
        // named, though some of those steps are gone: log filters look for them.
        spdlog::debug("OpcClient::dtor");
        spdlog::debug("OpcClient::dtor clear value");
    } catch (...) {
    }
    try {
        if (ua_client) {
            spdlog::debug("OpcClient::dtor client delete 1");
            // Called explicitly so that the read mode and the event watch end while the client
            // still exists.
            drop_session();
            spdlog::debug("OpcClient::dtor client delete 2");
        }
    } catch (...) {
    }
    try {
        stats().port(port_id).connected = 0;
        spdlog::debug("OpcClient::dtor finished");
    } catch (...) {
    }
}

// When building the URL throws, endpoint_url keeps its earlier value and the caller goes on.
void OpcClient::make_connection_string() {
    try {
        endpoint_url = servers.url();
    } catch (const std::exception& e) {
        spdlog::error("Making connection string exception: {}", e.what());
    }
}

// On success the current server is the one that answered and endpoint_url is rebuilt for it, so
// callers must not use a URL taken before this call. False means that a stop was requested or an
// exception was caught.
bool OpcClient::waitForTcp() {
    try {
        const auto stop = [this] { return stop_requested(); };
        // A server that is gone for a moment (a restart) is usually back within seconds:
        // look again soon during the first seconds of the wait, so the port is back soon
        // after it, and at the usual pace after that. The line comes at the usual pace.
        // With alternates every round tries each server once, from the current one on.
        const auto begin = std::chrono::steady_clock::now();
        // Starting at begin makes the first failed round log at once.
        auto next_line = begin;
        for (;;) {
            for (size_t tried = 0; tried < servers.count(); ++tried) {
                const Endpoint& server = servers.current();
                TcpChecker checker(server.url, static_cast<uint16_t>(server.port));
                if (checker.check(stop)) {
                    spdlog::info("TCP connection to OPC server {} OK", server.url);
                    make_connection_string();
                    return true;
                }
                // Leaves before servers.next(), so a stop does not move the position on.
                if (stop_requested()) break;
                if (servers.count() > 1) servers.next();
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= next_line) {
                spdlog::error("TCP connection to OPC server {} lost",
                              servers.count() > 1 ? opc_port.tcp.url + " (and its alternates)" : opc_port.tcp.url);
                next_line = now + kTcpRetryPause;
            }
            if (stop_requested()) return false;
            // If the checks took no time, a server that stays away would be tried about 40 times
            // in the first 10 seconds but logged only about every 3 seconds.
            const auto pause = now - begin < kTcpQuickSpan ? kTcpQuickPause : kTcpRetryPause;
            if (!sleep_unless(pause, stop)) return false;
        }
    } catch (const std::exception& e) {
        spdlog::error("OpcClient:waitForTcp exception: {}", e.what());
        return false;
    }
}

// Gives a client with an open session, or null. On null, status tells the two failures apart:
// empty when the security set-up failed before anything was sent, otherwise the code of the
// refused connect.
UaClientPtr OpcClient::open_session(const std::string& url, std::optional<UA_StatusCode>& status,
                                    std::string& secured) {
    // Cleared first, so a code from an earlier attempt cannot be taken for this one's.
    status.reset();
    UaClientPtr client = new_client(*mode, watch);
    if (!client) throw std::runtime_error("UA_Client_new failed");
    spdlog::debug("OpcClient::connect client created");
    // Security is written into the config of the finished client and must be in place before
    // UA_Client_connect uses it.
    if (opc_port.security.needs_pki() &&
        !prepare_security(*UA_Client_getConfig(client.get()), opc_port, url, pki_dir, secured)) {
        return nullptr;
    }
    status = UA_Client_connect(client.get(), url.c_str());
    if (*status != UA_STATUSCODE_GOOD) return nullptr;
    return client;
}

// No value means the level could not be read or is no Byte. Callers treat that as unknown, not as
// level 0.
std::optional<uint8_t> OpcClient::service_level(UA_Client* client) {
    UaVariant level;
    const UA_StatusCode status = UA_Client_readValueAttribute(
        client, UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_SERVICELEVEL), level.get());
    if (status != UA_STATUSCODE_GOOD || !UA_Variant_hasScalarType(level.get(), &UA_TYPES[UA_TYPES_BYTE])) {
        return std::nullopt;
    }
    return *static_cast<const UA_Byte*>(level.get()->data);
}

// Asks each server except skip for its ServiceLevel through a short session of its own; the
// session in ua_client and the current position in servers are left alone. Servers that do not
// answer or give no level are passed over, and the result is empty when none remains.
std::optional<std::pair<size_t, uint8_t>> OpcClient::best_server(std::optional<size_t> skip) {
    std::optional<std::pair<size_t, uint8_t>> best;
    for (size_t i = 0; i < servers.count(); ++i) {
        // An empty skip equals no index, so then every server is asked. After a stop request the
        // remaining ones are passed over quickly.
        if (i == skip || stop_requested()) continue;
        const std::string url = servers.url(i);
        const auto colon = url.rfind(':');
        TcpChecker checker(url.substr(0, colon), static_cast<uint16_t>(std::stoul(url.substr(colon + 1))));
        if (!checker.check([this] { return stop_requested(); })) continue;
        std::optional<UA_StatusCode> status;
        std::string secured;
        UaClientPtr probe = open_session(url, status, secured);
        if (!probe) continue;
        const auto level = service_level(probe.get());
        UA_Client_disconnect(probe.get());
        spdlog::debug("OpcClient: port {}: server {} ServiceLevel {}", opc_port.name, url,
                      level ? std::to_string(*level) : std::string("unknown"));
        // The comparison is strict, so the earlier server wins a tie: levels 200, 255, 255 give
        // index 1.
        if (level && (!best || *level > best->second)) best = std::make_pair(i, *level);
    }
    return best;
}

// Moves the port to a server with a higher ServiceLevel by ending the session here. It does not
// open the new one: connected is false afterwards, and the caller has to connect again.
void OpcClient::follow_service_level() {
    if (!opc_port.tcp.prefer_service_level || servers.count() < 2 || !connected) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_level_check) return;
    // Set before the server is asked, so an unreadable level also waits a full period before the
    // next try.
    next_level_check = now + kServiceLevelPeriod;
    const auto own = service_level(ua_client.get());
    if (!own || *own >= kServiceLevelHealthy) return;
    const auto best = best_server(servers.current_index());
    // Only a strictly higher level is worth a move. At an own level of 150, another server at 150
    // changes nothing and one at 220 is taken; without this rule two equal servers could send the
    // port back and forth.
    if (!best || best->second <= *own) return;
    spdlog::info("OpcClient: port {}: server {} has ServiceLevel {}, {} offers {}: moving", shown(opc_port.name),
                 shown(servers.url()), *own, shown(servers.url(best->first)), best->second);
    servers.choose(best->first);
    drop_session();
    connected = false;
    stats().port(port_id).connected = 0;
    // No service call failed here, so a status is chosen for report_outage to give the channels.
    lost_status = UA_STATUSCODE_BADSERVERHALTED;
}

// Makes one attempt to open a session and returns false when it fails, leaving further attempts to
// the caller. With reconnect set, the old session is dropped first; without it, nothing is torn
// down.
bool OpcClient::connect(bool reconnect) {
    // A session is up only after this call says so; until then nothing may use it.
    connected = false;
    stats().port(port_id).connected = 0;
    if (reconnect) {
        spdlog::debug("OpcClient::connect: reconnect");
        try {
            spdlog::debug("OpcClient::connect1 client delete 1");
            drop_session();
            spdlog::debug("OpcClient::connect1 client delete 2");
            spdlog::debug("OpcClient::connect1 client delete ");
        } catch (const std::exception&) {
            spdlog::debug("OpcClient::connect1: clear exception");
        }
        servers.lost();
    } else {
        make_connection_string();
    }

    try {
        // Skipped when a server is already chosen, as after follow_service_level, which has just
        // compared the levels itself.
        if (opc_port.tcp.prefer_service_level && servers.count() > 1 && !servers.is_chosen()) {
            // The server with the highest ServiceLevel among those that answer.
            if (const auto best = best_server(std::nullopt)) servers.choose(best->first);
        }
        spdlog::debug("OpcClient::connect: wait for tcp");
        // This may move on to an alternate server and rewrite endpoint_url, so the session below
        // is opened only after it.
        if (!waitForTcp()) {
            spdlog::error("TCP connection to OPC UA server failed");
            return false;
        }
        spdlog::debug("OpcClient::connect tcp connected {}", endpoint_url);

        std::string secured;
        std::optional<UA_StatusCode> opened;
        ua_client = open_session(endpoint_url, opened, secured);
        spdlog::debug("OpcClient::connect ua connected");
        if (!opened) return false;  // the security set-up failed and said why
        const UA_StatusCode status = *opened;
        if (status == UA_STATUSCODE_GOOD) {
            stats().set_server(port_id, servers.connected(opc_port.name));
            // The first level check comes a full period after the session opens.
            next_level_check = std::chrono::steady_clock::now() + kServiceLevelPeriod;
            if (!secured.empty()) spdlog::info("OpcClient: port {}: session with {}", shown(opc_port.name), secured);
            spdlog::debug("OpcClient::connect2 var init");
            // Set before start_session, because setting it afterwards would overwrite a loss that
            // mark_lost recorded in the meantime.
            connected = true;
            start_session();
            // Counts only reconnects that reached a session, not the attempts.
            if (reconnect) ++stats().opc_reconnects;
            return true;
        }
        spdlog::error("The connection failed with status code {}", UA_StatusCode_name(status));
        explain_refusal(opc_port, status);
        spdlog::debug("OpcClient::connect2 client delete 1");
        ua_client.reset();
        spdlog::debug("OpcClient::connect2 client delete 2");
        spdlog::debug("OpcClient::connect2 client delete 3");
        return false;
    } catch (const std::exception& e) {
        spdlog::error("OpcClient::connect exception: {}", e.what());
        return false;
    }
}

// The read mode and the event watch end before the client is freed, so they can still use it.
// connect(true) comes here even when ua_client is null, so both end_session calls have to cope
// with that.
void OpcClient::drop_session() {
    mode->end_session();
    watch.end_session();
    ua_client.reset();
}

// The order matters: the table forgets the old session, then namespace URIs are resolved to this
// server's indexes, since learn_structures needs the resulting node ids. The read mode starts
// last, when nodes and types are ready.
void OpcClient::start_session() {
    session_since = std::chrono::steady_clock::now();
    table.new_session();
    if (table.has_namespace_uris()) table.resolve(namespace_array(), opc_port.name);
    learn_structures();
    stats().port(port_id).connected = 1;
    mode->start_session();
}

// Rebuilds everything the session knows about data types and methods. The old entries go first, so
// nothing learned from an earlier server survives when the client is missing or a node stays
// unresolved.
void OpcClient::learn_structures() {
    structures.clear();
    channel_types.clear();
    std::vector<UA_NodeId> nodes;
    std::vector<const OpcParam*> params;
    for (const Channel& c : table) {
        if (!format_uses_structures && c.param->value_type != "STRUCT") continue;
        const UA_NodeId* node = table.node_of(*c.param, c.param->is_arr_elem);
        if (node == nullptr) continue;  // its namespace is unknown this session
        // nodes and params grow together, so the type found at position i belongs to params[i].
        // The ids are shallow copies whose contents stay with the table.
        nodes.push_back(*node);
        params.push_back(c.param);
    }
    methods.clear();
    if (!ua_client) return;
    if (!nodes.empty()) {
        // No more nodes to a request than the server takes.
        const size_t chunk = std::min<uint32_t>(
            kTypeReadChunk, server_limit(UA_NS0ID_SERVER_SERVERCAPABILITIES_OPERATIONLIMITS_MAXNODESPERREAD, kTypeReadChunk));
        std::vector<UaNodeId> found = structures.learn_nodes(ua_client.get(), nodes, chunk);
        for (size_t i = 0; i < params.size(); ++i) channel_types[params[i]] = std::move(found[i]);
    }
    bool any_method = false;
    // Methods are set up only when at least one device configures one, which spares other ports
    // the work.
    for (const auto& device : opc_port.devices) any_method = any_method || !device.methods.empty();
    if (any_method) methods.start(ua_client.get(), opc_port, structures);
    if (structures.size() != 0) {
        spdlog::info("OpcClient: port {}: {} server-defined data types read", shown(opc_port.name), structures.size());
    }
}

bool OpcClient::struct_value(const OpcParam& param, const nlohmann::json& value, UA_Variant& out, std::string& why) {
    // Channel types are keyed by the address of the parameter, so param must be the configured
    // object itself; an equal copy would not be found.
    const auto it = channel_types.find(&param);
    if (it == channel_types.end() || UA_NodeId_isNull(&it->second)) {
        why = "the data type of its node could not be read";
        return false;
    }
    return structures.to_variant(it->second, value, true, out, why);
}

CallOutcome OpcClient::call_method(const OpcMethod& method, const nlohmann::json& args) {
    return methods.call(ua_client.get(), method, args, structures);
}

// The position of a URI in the result is its namespace index on this server. The list is empty
// when the array cannot be read.
std::vector<std::string> OpcClient::namespace_array() {
    std::vector<std::string> uris;
    UaVariant value;
    const UA_StatusCode status =
        read_value(UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_NAMESPACEARRAY), value.get());
    // The status is tested first, since a failed read leaves no type to look at. A lone string is
    // refused as well, because the loop below relies on arrayLength.
    if (status != UA_STATUSCODE_GOOD || value->type != &UA_TYPES[UA_TYPES_STRING] || UA_Variant_isScalar(&*value)) {
        spdlog::error("OpcClient: port {}: cannot read the server's NamespaceArray: {}", shown(opc_port.name),
                      UA_StatusCode_name(status));
        return uris;
    }
    const auto* texts = static_cast<const UA_String*>(value->data);
    for (size_t i = 0; i < value->arrayLength; ++i) {
        // A UA_String has no terminating zero, so its length has to be passed along.
        uris.emplace_back(reinterpret_cast<const char*>(texts[i].data), texts[i].length);
    }
    return uris;
}

uint32_t OpcClient::server_limit(uint32_t node, uint32_t fallback) {
    return ua_client ? read_server_limit(ua_client.get(), node, fallback) : fallback;
}

// Only records the loss. The client is kept, as callers may still be inside a method that uses it;
// drop_session frees it later.
void OpcClient::mark_lost(UA_StatusCode why) {
    connected = false;
    lost_status = why;
    stats().port(port_id).connected = 0;
}

bool OpcClient::publishes(UA_StatusCode status) const { return format->publishes(status); }

// Handles a failed read of one channel and returns true when the session is lost, which tells the
// caller to stop reading. A new status is logged and, if the format has a payload for it,
// published; the same status again only goes to the digest. With BadNodeIdUnknown twice in a row,
// the first gives an error line and the second a digest entry.
bool OpcClient::read_failed(Channel& c, UA_StatusCode status, Batch<msg>& out) {
    ++stats().read_errors;
    ++stats().port(port_id).read_errors;
    const bool lost = connection_gone(status);
    const bool repeat = c.status == status;
    if (!repeat) {
        spdlog::error("Read param error: {} ({}) port url: {}, dev: {}, par: {}", UA_StatusCode_name(status), status,
                      opc_port.tcp.url, shown(c.device->name), shown(c.param->name));
        // At a loss every channel reports it (report_outage), this one with them.
        if (!lost) c.status = status;
        if (!lost) {
            if (auto payload = format->failure_message(status, UA_DateTime_now())) {
                add_message(c, out).value = std::move(*payload);
            }
        }
        read_digest.failed(false, std::string());
    } else {
        read_digest.failed(true, fmt::format("dev {}, par {}: {}", shown(c.device->name), shown(c.param->name),
                                             UA_StatusCode_name(status)));
        read_digest.report(opc_port.name, table.failing());
    }
    return lost && lost_on(status);
}

// Ordinary failures return false and change nothing. The log line appears once for each loss,
// because mark_lost clears connected.
bool OpcClient::lost_on(UA_StatusCode status) {
    if (!connection_gone(status)) return false;
    if (connected) spdlog::info("Connection lost. Try reconnect");
    mark_lost(status);
    return true;
}

msg& OpcClient::add_message(const Channel& c, Batch<msg>& out) const {
    msg& message = out.add();
    message.topic.assign(table.topic(c));
    message.qos = opc_port.delivery.qos;
    message.retain = opc_port.delivery.retain;
    // Buffering needs both the port's setting and a format whose messages may be replayed.
    message.buffered = opc_port.delivery.buffered && format->replayable();
    return message;
}

// Writes the payload straight into a message already added to the batch, which is why a failure
// has to take that message out again.
void OpcClient::queue_value(Channel& c, const UA_DataValue& data, Batch<msg>& out) {
    msg& message = add_message(c, out);
    const UA_Variant value = channel_value(c, data.value);
    // In OPC UA a value without a status counts as Good.
    const UA_StatusCode status = data.hasStatus ? data.status : UA_STATUSCODE_GOOD;
    try {
        format->write_value(value, data, UA_DateTime_now(), message.value);
    } catch (...) {
        out.pop_back();  // a value that could not be written is not sent half made
        throw;
    }
    // Stored only after the payload was written. It also replaces an earlier failure, so the next
    // failure of this channel is logged as new.
    c.status = status;
    spdlog::debug("Opc got value: {}", shown(message.value));
    spdlog::debug("Sent from {} topic: {}, value: {}", opc_port.tcp.url, shown(message.topic), shown(message.value));
    ++stats().values_read;
    ++stats().port(port_id).values_read;
}

// The value read is thrown away; only the status matters, and only one that means a lost
// connection has an effect. Calls within 5 seconds of the last question return at once.
void OpcClient::keep_alive() {
    const auto now = std::chrono::steady_clock::now();
    if (!connected || now < next_keep_alive) return;
    next_keep_alive = now + kKeepAlivePeriod;
    UaVariant value;
    lost_on(read_value(UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_SERVERSTATUS_STATE), value.get()));
}

// Queues what the format wants to say about a new session, if anything; the number that push_batch
// returns is counted as dropped values.
void OpcClient::announce_session(SyncQueue<msg>& outgoing) {
    std::vector<msg> out;
    format->session_started(table, out);
    if (!out.empty()) stats().values_dropped += outgoing.push_batch(out);
}

void OpcClient::announce_session_end(SyncQueue<msg>& outgoing) {
    std::vector<msg> out;
    format->session_ended(table, out);
    if (!out.empty()) stats().values_dropped += outgoing.push_batch(out);
}

// Tells every channel about the loss with one shared payload, so all messages carry the same time.
// Called again for the same loss it adds nothing, since each channel then already holds
// lost_status.
void OpcClient::report_outage(SyncQueue<msg>& outgoing) {
    const UA_DateTime now = UA_DateTime_now();
    auto payload = format->outage_message(lost_status, now);
    // Without a payload the channel statuses stay as they were.
    if (!payload) return;
    Batch<msg> out;
    for (Channel& c : table) {
        // With three channels of which one already holds lost_status, two messages go out.
        if (c.status == lost_status) continue;
        c.status = lost_status;
        add_message(c, out).value = *payload;
    }
    stats().values_dropped += outgoing.push_batch(out);
}

void OpcClient::summarize_failures() {
    read_digest.report(opc_port.name, table.failing());
}

UA_TimestampsToReturn OpcClient::timestamps() const { return format->timestamps(); }

// Reads the channels from first up to first + count, which must lie within the table. Unresolved
// ones are left out, so results follow read_ids and not the table: for channels 10 to 14 with 12
// unresolved, results[2] belongs to channel 13. The status returned is that of the whole request;
// each result may carry its own.
UA_StatusCode OpcClient::read_channels(size_t first, size_t count, UaReadResponse& response) {
    read_ids.clear();
    for (size_t i = first; i < first + count; ++i) {
        if (!table[i].unresolved) read_ids.push_back(table.read_id(table[i]));
    }
    // Cleared before the early returns, so results of an earlier read cannot be taken for new
    // ones.
    response.clear();
    if (read_ids.empty()) return UA_STATUSCODE_GOOD;  // nothing this session can read
    UA_ReadRequest request;
    UA_ReadRequest_init(&request);
    request.timestampsToReturn = timestamps();
    request.nodesToRead = read_ids.data();  // borrowed: the request is not cleared
    request.nodesToReadSize = read_ids.size();
    if (!ua_client) return UA_STATUSCODE_BADCONNECTIONCLOSED;
    response.reset(UA_Client_Service_read(ua_client.get(), request));
    const UA_StatusCode status = response->responseHeader.serviceResult;
    // Callers match results to channels by position, so a different number of them cannot be used.
    if (status == UA_STATUSCODE_GOOD && response->resultsSize != read_ids.size()) {
        return UA_STATUSCODE_BADUNEXPECTEDERROR;
    }
    return status;
}

UA_StatusCode OpcClient::read_channel(Channel& c, UaReadResponse& response) {
    // Must come first: for an unresolved channel read_channels would return Good without results,
    // and results[0] below would not exist.
    if (c.unresolved) return UA_STATUSCODE_BADNODEIDUNKNOWN;
    UA_StatusCode status = read_channels(table.index_of(c), 1, response);
    if (status == UA_STATUSCODE_GOOD) {
        const UA_DataValue& result = response->results[0];
        // The channel's own status replaces the request's, so the caller has a single status to
        // judge.
        if (result.hasStatus) status = result.status;
    }
    // When settle returns true the channel is read again with what the table now holds; the
    // recursion ends once it returns false.
    if (table.settle(c, status)) return read_channel(c, response);
    return status;
}

UA_StatusCode OpcClient::read_value(const UA_NodeId& node, UA_Variant* out) {
    // Without a client the answer is a code that connection_gone knows, so callers handle a
    // missing session like a lost one.
    if (!ua_client) return UA_STATUSCODE_BADCONNECTIONCLOSED;
    return UA_Client_readValueAttribute(ua_client.get(), node, out);
}

UA_StatusCode OpcClient::write_value_attribute(const UA_NodeId& node, const UA_Variant& value) {
    if (!ua_client) return UA_STATUSCODE_BADCONNECTIONCLOSED;
    return UA_Client_writeValueAttribute(ua_client.get(), node, &value);
}

}  // namespace tarn
