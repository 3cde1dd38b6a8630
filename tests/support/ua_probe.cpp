/*
 * Implements the blocking OPC UA client that tests use to look at and change a server's values.
 * Each connect attempt first drops the old session, fills a configuration, and stores the client
 * only once the session is open, so the owned pointer doubles as the connected flag that session
 * calls check first. Two small templates link C++ types to the library: one picks the type
 * descriptor, the other converts to and from the C storage. Typed writes copy the value into an
 * owned variant and hand it to the raw write, and typed reads pass through the raw read plus a
 * check of type and shape.
 */
#include "support/ua_probe.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <type_traits>

#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/client_subscriptions.h>
#include <open62541/plugin/create_certificate.h>
#include <open62541/plugin/log_stdout.h>
#include <open62541/plugin/pki_default.h>
#include <spdlog/spdlog.h>

#include "opc/client_config.h"

namespace tarn::test {

namespace {

// Picks the descriptor at compile time. The result must be the entry in UA_TYPES itself, because
// read_as() compares descriptors by address.
template <typename T>
const UA_DataType* ua_type() {
    if constexpr (std::is_same_v<T, bool>) return &UA_TYPES[UA_TYPES_BOOLEAN];
    else if constexpr (std::is_same_v<T, int8_t>) return &UA_TYPES[UA_TYPES_SBYTE];
    else if constexpr (std::is_same_v<T, uint8_t>) return &UA_TYPES[UA_TYPES_BYTE];
    else if constexpr (std::is_same_v<T, int16_t>) return &UA_TYPES[UA_TYPES_INT16];
    else if constexpr (std::is_same_v<T, uint16_t>) return &UA_TYPES[UA_TYPES_UINT16];
    else if constexpr (std::is_same_v<T, int32_t>) return &UA_TYPES[UA_TYPES_INT32];
    else if constexpr (std::is_same_v<T, uint32_t>) return &UA_TYPES[UA_TYPES_UINT32];
    else if constexpr (std::is_same_v<T, int64_t>) return &UA_TYPES[UA_TYPES_INT64];
    else if constexpr (std::is_same_v<T, uint64_t>) return &UA_TYPES[UA_TYPES_UINT64];
    else if constexpr (std::is_same_v<T, float>) return &UA_TYPES[UA_TYPES_FLOAT];
    else if constexpr (std::is_same_v<T, double>) return &UA_TYPES[UA_TYPES_DOUBLE];
    else {
        // The condition depends on T, so it is evaluated only when this branch is instantiated:
        // std::string passes and an unlisted type stops the build.
        static_assert(std::is_same_v<T, std::string>, "no OPC UA type for T");
        return &UA_TYPES[UA_TYPES_STRING];
    }
}

// The C type open62541 stores a T in, and the conversions both ways. Numbers and bool
// are stored as they are.
template <typename T>
struct Stored {
    using C = T;
    static C to(const T& v) { return v; }
    static T from(const C& c) { return c; }
};

// Strings need their own version because the library stores a length and a pointer, not the
// characters themselves.
template <>
struct Stored<std::string> {
    using C = UA_String;
    // Borrows the text's bytes (embedded NULs included); callers copy before it dies.
    static C to(const std::string& s) {
        // UA_String has no const form, hence the cast. Nothing may write or free through the
        // result, since the bytes still belong to `s`.
        return UA_String{s.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(s.data()))};
    }
    static std::string from(const C& c) {
        // Copies by length, so a string with a NUL inside arrives whole. Null and zero-length
        // strings both become an empty std::string, without their pointer being read.
        return c.data && c.length ? std::string(reinterpret_cast<const char*>(c.data), c.length) : std::string();
    }
};

UA_NodeId string_id(uint16_t ns, const std::string& id) {
    // UA_NODEID_STRING measures the text up to the first NUL, and the node id points into `id`, so
    // `id` must outlive the use of the result.
    return UA_NODEID_STRING(ns, const_cast<char*>(id.c_str()));  // borrowed for one call
}

// Goes into both the generated certificate and the client description, so the two name the same
// application when the shared identity is used.
const char* const kProbeUri = "urn:uaferry:test:probe";
// Policies are named by their short form in tests: "Basic256Sha256" is appended here to get the
// full URI, and policy_name() goes the other way.
const char* const kPolicyPrefix = "http://opcfoundation.org/UA/SecurityPolicy#";

// Borrows the bytes of `s` for one call.
UA_ByteString bytes_of(const std::string& s) {
    return UA_ByteString{s.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(s.data()))};
}

// A file that cannot be opened gives an empty string, because the iterator on a failed stream
// equals the end iterator at once. Binary mode keeps DER bytes unchanged.
std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A self-signed certificate and key (DER) for `uri`; false when the library fails.
bool make_identity(const std::string& uri, std::string& cert, std::string& key) {
    // The counts 3 and 2 passed to UA_CreateCertificate() are the lengths of this array and of
    // alt_names, so they must change together with them.
    UA_String subject[] = {UA_STRING_STATIC("C=DE"), UA_STRING_STATIC("O=uaferry tests"),
                           UA_STRING_STATIC("CN=uaferry test client")};
    // Kept in a named variable because alt_names only borrows its bytes until the certificate has
    // been made.
    std::string alt = "URI:" + uri;
    UA_String alt_names[] = {UA_STRING_STATIC("DNS:localhost"), bytes_of(alt)};
    UA_KeyValueMap params = UA_KEYVALUEMAP_NULL;
    UA_UInt16 bits = 2048;
    UA_KeyValueMap_setScalar(&params, UA_QUALIFIEDNAME(0, const_cast<char*>("key-size-bits")), &bits,
                             &UA_TYPES[UA_TYPES_UINT16]);
    // Handles that own the library's output, so the buffers are released on success and on failure
    // alike.
    UaByteString der_key, der_cert;
    UA_Logger logger = UA_Log_Stdout_withLevel(UA_LOGLEVEL_ERROR);
    UA_StatusCode rc = UA_CreateCertificate(&logger, subject, 3, alt_names, 2, UA_CERTIFICATEFORMAT_DER, &params,
                                            der_key.get(), der_cert.get());
    UA_KeyValueMap_clear(&params);  // a map has no entry in the library's type table
    // `cert` and `key` are assigned only on success, so after a failure they still hold what the
    // caller passed in.
    if (rc == UA_STATUSCODE_GOOD) {
        cert.assign(reinterpret_cast<const char*>(der_cert->data), der_cert->length);
        key.assign(reinterpret_cast<const char*>(der_key->data), der_key->length);
    }
    if (rc != UA_STATUSCODE_GOOD) spdlog::error("make_identity failed: {}", UA_StatusCode_name(rc));
    return rc == UA_STATUSCODE_GOOD;
}

// The client identity of connect_with() when the test names none: made once per process,
// since making an RSA key takes a while.
const std::pair<std::string, std::string>& shared_identity() {
    // The lambda runs on the first call only, and later calls return a reference to the same pair.
    // The language makes this initialisation safe even when two threads arrive together.
    static const std::pair<std::string, std::string> identity = [] {
        std::pair<std::string, std::string> made;
        make_identity(kProbeUri, made.first, made.second);
        return made;
    }();
    return identity;
}

// Returns the part after the last '#', so a URI ending in "#None" gives "None". Text without a '#'
// comes back whole, which is how an empty token policy URI stays "".
std::string policy_name(const UA_String& uri) {
    std::string text(reinterpret_cast<const char*>(uri.data), uri.length);
    size_t hash = text.rfind('#');
    return hash == std::string::npos ? text : text.substr(hash + 1);
}

// Turns a numeric scalar into a double for read_many(). An empty variant, an array, or a Boolean,
// String or DateTime gives no value.
std::optional<double> number_of(const UA_Variant& v) {
    if (!v.type || !UA_Variant_isScalar(&v)) return std::nullopt;
    const void* p = v.data;
    switch (v.type->typeKind) {
        case UA_DATATYPEKIND_SBYTE: return *static_cast<const UA_SByte*>(p);
        case UA_DATATYPEKIND_BYTE: return *static_cast<const UA_Byte*>(p);
        case UA_DATATYPEKIND_INT16: return *static_cast<const UA_Int16*>(p);
        case UA_DATATYPEKIND_UINT16: return *static_cast<const UA_UInt16*>(p);
        case UA_DATATYPEKIND_INT32: return *static_cast<const UA_Int32*>(p);
        case UA_DATATYPEKIND_UINT32: return *static_cast<const UA_UInt32*>(p);
        // A double holds integers exactly only up to 2^53 in magnitude, so larger 64-bit values
        // may be rounded: 9007199254740993 becomes 9007199254740992.
        case UA_DATATYPEKIND_INT64: return static_cast<double>(*static_cast<const UA_Int64*>(p));
        case UA_DATATYPEKIND_UINT64: return static_cast<double>(*static_cast<const UA_UInt64*>(p));
        case UA_DATATYPEKIND_FLOAT: return *static_cast<const UA_Float*>(p);
        case UA_DATATYPEKIND_DOUBLE: return *static_cast<const UA_Double*>(p);
        default: return std::nullopt;
    }
}

// monitor() registers this for each item, so data changes that arrive are dropped and only the
// creation statuses count.
void ignore_change(UA_Client*, UA_UInt32, void*, UA_UInt32, void*, UA_DataValue*) {}

}  // namespace

bool make_certificate(const std::string& uri, const std::string& cert_path, const std::string& key_path) {
    std::string cert, key;
    if (!make_identity(uri, cert, key)) return false;
    // Each stream is a temporary that is flushed and closed at the end of its statement, so the
    // files are complete before they are read back.
    std::ofstream(cert_path, std::ios::binary) << cert;
    std::ofstream(key_path, std::ios::binary) << key;
    // Comparing the files with the bytes in memory catches a missing folder or a short write
    // without checking the streams.
    return file_text(cert_path) == cert && file_text(key_path) == key;
}

std::optional<std::string> certificate_subject(const std::string& path) {
    std::string der = file_text(path);
    // An unreadable file and an empty one look the same here, and both end as "no subject".
    if (der.empty()) return std::nullopt;
    UA_ByteString cert = bytes_of(der);
    // The trust list plugin parses the certificate; it also knows how to name its subject.
    UA_CertificateVerification cv;
    // A local struct starts with indeterminate contents. Zeroing it makes the function pointers
    // null until the plugin sets them, which the checks below depend on.
    std::memset(&cv, 0, sizeof(cv));
    if (UA_CertificateVerification_Trustlist(&cv, &cert, 1, nullptr, 0, nullptr, 0) != UA_STATUSCODE_GOOD)
        return std::nullopt;
    std::optional<std::string> subject;
    UaString name;
    // The name has to be taken before the plugin is cleared, and it is copied out because `name`
    // frees its buffer on return.
    if (cv.getSubjectName && cv.getSubjectName(name.get(), &cert) == UA_STATUSCODE_GOOD)
        subject = std::string(reinterpret_cast<const char*>(name->data), name->length);
    if (cv.clear) cv.clear(&cv);
    return subject;
}

bool UaProbe::connect(const std::string& endpoint) {
    // Dropping the old session first means a failed attempt leaves the probe disconnected, not
    // still talking to the previous server.
    client.reset();
    UaClientConfig config(UA_Log_Stdout_new(UA_LOGLEVEL_ERROR));
    UaClientPtr c = config.make_client();
    if (!c) {
        spdlog::error("UaProbe::connect cannot create a client");
        return false;
    }
    UA_StatusCode rc = UA_Client_connect(c.get(), endpoint.c_str());
    if (rc != UA_STATUSCODE_GOOD) {
        spdlog::error("UaProbe::connect {} failed: {}", endpoint, UA_StatusCode_name(rc));
        return false;
    }
    // Reached only with an open session, so connected() cannot report a client whose connect
    // failed.
    client = std::move(c);
    return true;
}

// Returns the status so that tests can tell a refused user from a refused certificate. Files are
// read first, then the configuration is filled, and the client is made from it last.
UA_StatusCode UaProbe::connect_with(const std::string& endpoint, const UaSecurity& security) {
    client.reset();
    UaClientConfig owned(UA_Log_Stdout_new(UA_LOGLEVEL_ERROR));
    // Refers into `owned`, so the edits below must be finished before make_client() is called.
    UA_ClientConfig& config = owned.get();
    // The security policies also encrypt a password on a None channel, so a user login
    // needs them too.
    if (security.mode != UA_MESSAGESECURITYMODE_NONE || !security.user.empty()) {
        std::string cert = shared_identity().first, key = shared_identity().second;
        // cert_file alone decides: when it is set, both certificate and key come from the test's
        // files and the shared identity is not mixed in.
        if (!security.cert_file.empty()) {
            cert = file_text(security.cert_file);
            key = file_text(security.key_file);
        }
        // Owns the bytes that trust_list points to. It is filled completely before the second
        // loop, because growing the vector moves its strings and could leave borrowed pointers
        // dangling.
        std::vector<std::string> trusted;
        for (const auto& path : security.trusted) trusted.push_back(file_text(path));
        std::vector<UA_ByteString> trust_list;
        for (const auto& t : trusted) trust_list.push_back(bytes_of(t));  // the library copies
        UA_StatusCode rc = UA_ClientConfig_setDefaultEncryption(&config, bytes_of(cert), bytes_of(key),
                                                                trust_list.data(), trust_list.size(), nullptr, 0);
        if (rc != UA_STATUSCODE_GOOD) {
            spdlog::error("UaProbe::connect_with cannot set up encryption: {}", UA_StatusCode_name(rc));
            return rc;
        }
        if (trust_list.empty()) {
            // Without a trust list the library refuses every server certificate.
            if (config.certificateVerification.clear) config.certificateVerification.clear(&config.certificateVerification);
            // This overwrites the whole plugin struct, so the previous plugin had to release its
            // own data first.
            UA_CertificateVerification_AcceptAll(&config.certificateVerification);
        }
        // The configuration owns this string, so the old one is freed before an allocated copy
        // replaces it.
        UA_String_clear(&config.clientDescription.applicationUri);
        config.clientDescription.applicationUri = UA_String_fromChars(kProbeUri);
    }
    // Assigned outside the branch, so a user login with mode None loads the policies and still
    // asks for an unsecured channel.
    config.securityMode = security.mode;
    if (!security.policy.empty()) {
        UA_String_clear(&config.securityPolicyUri);
        config.securityPolicyUri = UA_String_fromChars((kPolicyPrefix + security.policy).c_str());
    }
    // Without a user name no credentials are set and the session stays anonymous.
    if (!security.user.empty())
        UA_ClientConfig_setAuthenticationUsername(&config, security.user.c_str(), security.password.c_str());
    UaClientPtr c = owned.make_client();
    if (!c) {
        spdlog::error("UaProbe::connect_with cannot create a client");
        return UA_STATUSCODE_BADOUTOFMEMORY;
    }
    UA_StatusCode rc = UA_Client_connect(c.get(), endpoint.c_str());
    // On failure the local client is destroyed on return and the probe stays disconnected. The
    // status goes to the caller without a log line, unlike in connect().
    if (rc == UA_STATUSCODE_GOOD) client = std::move(c);
    return rc;
}

// Static, with a short-lived client of its own, so it neither needs nor disturbs a probe's
// session.
std::optional<std::vector<UaEndpoint>> UaProbe::endpoints(const std::string& endpoint) {
    UaClientConfig config(UA_Log_Stdout_new(UA_LOGLEVEL_ERROR));
    UaClientPtr c = config.make_client();
    size_t count = 0;
    UA_EndpointDescription* found = nullptr;
    if (!c || UA_Client_getEndpoints(c.get(), endpoint.c_str(), &count, &found) != UA_STATUSCODE_GOOD)
        return std::nullopt;
    // Everything is copied into standard types, which allows the library's array to be released
    // before returning.
    std::vector<UaEndpoint> list;
    for (size_t i = 0; i < count; ++i) {
        UaEndpoint e;
        e.policy = policy_name(found[i].securityPolicyUri);
        e.mode = found[i].securityMode;
        for (size_t t = 0; t < found[i].userIdentityTokensSize; ++t) {
            const UA_UserTokenPolicy& token = found[i].userIdentityTokens[t];
            e.tokens.emplace_back(token.tokenType, policy_name(token.securityPolicyUri));
        }
        list.push_back(std::move(e));
    }
    // Needs the count and the element type to free the strings and token arrays nested in each
    // description as well.
    UA_Array_delete(found, count, &UA_TYPES[UA_TYPES_ENDPOINTDESCRIPTION]);
    return list;
}

UA_StatusCode UaProbe::read_many(const std::vector<UA_NodeId>& nodes, std::vector<UaNumber>& values) {
    // Cleared before anything can fail, so results of an earlier call are never mistaken for
    // results of this one.
    values.clear();
    if (!client) return UA_STATUSCODE_BADSERVERNOTCONNECTED;
    std::vector<UA_ReadValueId> ids(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        UA_ReadValueId_init(&ids[i]);
        // These node ids belong to the caller, so neither `ids` nor `request` may be cleared with
        // the library's functions.
        ids[i].nodeId = nodes[i];  // shallow: the request only borrows
        ids[i].attributeId = UA_ATTRIBUTEID_VALUE;
    }
    UA_ReadRequest request;
    UA_ReadRequest_init(&request);
    request.nodesToRead = ids.data();
    request.nodesToReadSize = ids.size();
    const UaReadResponse response(UA_Client_Service_read(client.get(), request));
    // Covers the request as a whole. A server that refuses the Read answers with a bad status
    // here, and `values` then stays empty.
    UA_StatusCode rc = response->responseHeader.serviceResult;
    if (rc == UA_STATUSCODE_GOOD) {
        for (size_t i = 0; i < response->resultsSize; ++i) {
            const UA_DataValue& dv = response->results[i];
            // In OPC UA an absent status means Good. A value that is no numeric scalar keeps its
            // status but has no number.
            values.push_back({dv.hasStatus ? dv.status : UA_STATUSCODE_GOOD,
                              dv.hasValue ? number_of(dv.value) : std::nullopt});
        }
    }
    return rc;
}

uint32_t UaProbe::create_subscription() {
    // 0 can mark failure because it is not a valid subscription id in OPC UA.
    if (!client) return 0;
    UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
    request.requestedPublishingInterval = 100.0;
    const UaCreateSubscriptionResponse response(
        UA_Client_Subscriptions_create(client.get(), request, nullptr, nullptr, nullptr));
    return response->responseHeader.serviceResult == UA_STATUSCODE_GOOD ? response->subscriptionId : 0;
}

UA_StatusCode UaProbe::monitor(uint32_t subscription, const std::vector<UA_NodeId>& nodes,
                               std::vector<UA_StatusCode>& results) {
    results.clear();
    if (!client) return UA_STATUSCODE_BADSERVERNOTCONNECTED;
    std::vector<UA_MonitoredItemCreateRequest> items;
    for (const auto& node : nodes) items.push_back(UA_MonitoredItemCreateRequest_default(node));  // shallow
    UA_CreateMonitoredItemsRequest request;
    UA_CreateMonitoredItemsRequest_init(&request);
    request.subscriptionId = subscription;
    request.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
    request.itemsToCreate = items.data();
    request.itemsToCreateSize = items.size();
    // The library walks these three arrays in step with itemsToCreate, so each needs exactly one
    // entry per node.
    std::vector<void*> contexts(nodes.size(), nullptr);
    std::vector<UA_Client_DataChangeNotificationCallback> callbacks(nodes.size(), ignore_change);
    std::vector<UA_Client_DeleteMonitoredItemCallback> deleted(nodes.size(), nullptr);
    const UaCreateMonitoredItemsResponse response(UA_Client_MonitoredItems_createDataChanges(
        client.get(), request, contexts.data(), callbacks.data(), deleted.data()));
    UA_StatusCode rc = response->responseHeader.serviceResult;
    if (rc == UA_STATUSCODE_GOOD)
        for (size_t i = 0; i < response->resultsSize; ++i) results.push_back(response->results[i].statusCode);
    return rc;
}

UA_StatusCode UaProbe::read(uint16_t ns, const std::string& id, UaValue& out) {
    return read(string_id(ns, id), out);
}

UA_StatusCode UaProbe::read(const UA_NodeId& node, UaValue& out) {
    // Frees what an earlier read left, so a UaValue can be reused and holds no stale value after a
    // failure.
    out.clear();
    if (!client) return UA_STATUSCODE_BADSERVERNOTCONNECTED;
    return UA_Client_readValueAttribute(client.get(), node, out.get());
}

UA_StatusCode UaProbe::read_status(uint16_t ns, const std::string& id) {
    UaValue ignored;
    return read(ns, id, ignored);
}

UA_StatusCode UaProbe::write(uint16_t ns, const std::string& id, const UA_Variant& value) {
    if (!client) return UA_STATUSCODE_BADSERVERNOTCONNECTED;
    return UA_Client_writeValueAttribute(client.get(), string_id(ns, id), &value);
}

UA_StatusCode UaProbe::write(const UA_NodeId& node, const UA_Variant& value) {
    if (!client) return UA_STATUSCODE_BADSERVERNOTCONNECTED;
    return UA_Client_writeValueAttribute(client.get(), node, &value);
}

bool UaProbe::read_as(uint16_t ns, const std::string& id, const UA_DataType* type, bool array, UaValue& out) {
    // Descriptors are compared by address, which tells DateTime from Int64 although both share one
    // C type. A Good read of an empty variant fails too, as its type is null.
    if (read(ns, id, out) != UA_STATUSCODE_GOOD || out->type != type) return false;
    bool scalar = UA_Variant_isScalar(out.get());
    // An empty array has length 0 but a non-null marker pointer, so it counts as an array. A null
    // pointer means there is no value at all.
    return array ? !scalar && out->data != nullptr : scalar;
}

template <typename T>
std::optional<T> UaProbe::read_scalar(uint16_t ns, const std::string& id) {
    UaValue v;
    if (!read_as(ns, id, ua_type<T>(), false, v)) return std::nullopt;
    // The cast is valid only because read_as() has matched the descriptor. The value is converted
    // before `v` frees it.
    return Stored<T>::from(*static_cast<const typename Stored<T>::C*>(v->data));
}

template <typename T>
std::optional<std::vector<T>> UaProbe::read_array(uint16_t ns, const std::string& id) {
    UaValue v;
    if (!read_as(ns, id, ua_type<T>(), true, v)) return std::nullopt;
    const auto* items = static_cast<const typename Stored<T>::C*>(v->data);
    std::vector<T> out;
    out.reserve(v->arrayLength);
    for (size_t i = 0; i < v->arrayLength; ++i) out.push_back(Stored<T>::from(items[i]));
    return out;
}

template <typename T>
UA_StatusCode UaProbe::write_scalar(uint16_t ns, const std::string& id, const T& value) {
    typename Stored<T>::C stored = Stored<T>::to(value);
    UaValue v;
    // The copy gives `v` memory of its own, which it frees later. `stored` may only borrow the
    // caller's text.
    UA_StatusCode rc = UA_Variant_setScalarCopy(v.get(), &stored, ua_type<T>());
    return rc != UA_STATUSCODE_GOOD ? rc : write(ns, id, *v);
}

template <typename T>
UA_StatusCode UaProbe::write_array(uint16_t ns, const std::string& id, const std::vector<T>& values) {
    // A plain buffer, not a vector: std::vector<bool> has no contiguous storage.
    std::unique_ptr<typename Stored<T>::C[]> stored(new typename Stored<T>::C[values.size()]);
    for (size_t i = 0; i < values.size(); ++i) stored[i] = Stored<T>::to(values[i]);
    UaValue v;
    // For an empty vector the buffer pointer is still non-null, so the library builds an empty
    // array and not an empty variant.
    UA_StatusCode rc = UA_Variant_setArrayCopy(v.get(), stored.get(), values.size(), ua_type<T>());
    return rc != UA_STATUSCODE_GOOD ? rc : write(ns, id, *v);
}

std::optional<UA_DateTime> UaProbe::read_datetime(uint16_t ns, const std::string& id) {
    UaValue v;
    // Names the DateTime descriptor explicitly, since ua_type<int64_t>() would ask for Int64 and
    // reject the value.
    if (!read_as(ns, id, &UA_TYPES[UA_TYPES_DATETIME], false, v)) return std::nullopt;
    return *static_cast<const UA_DateTime*>(v->data);
}

UA_StatusCode UaProbe::write_datetime(uint16_t ns, const std::string& id, UA_DateTime value) {
    UaValue v;
    UA_StatusCode rc = UA_Variant_setScalarCopy(v.get(), &value, &UA_TYPES[UA_TYPES_DATETIME]);
    return rc != UA_STATUSCODE_GOOD ? rc : write(ns, id, *v);
}

// The template bodies are visible only here, so other units can link only against the types listed
// below. A new type needs a branch in ua_type(), a Stored version if its C form differs, and a
// line here.
#define UA_PROBE_INSTANTIATE(T)                                                                        \
    template std::optional<T> UaProbe::read_scalar<T>(uint16_t, const std::string&);                   \
    template std::optional<std::vector<T>> UaProbe::read_array<T>(uint16_t, const std::string&);      \
    template UA_StatusCode UaProbe::write_scalar<T>(uint16_t, const std::string&, const T&);           \
    template UA_StatusCode UaProbe::write_array<T>(uint16_t, const std::string&, const std::vector<T>&);

UA_PROBE_INSTANTIATE(bool)
UA_PROBE_INSTANTIATE(int8_t)
UA_PROBE_INSTANTIATE(uint8_t)
UA_PROBE_INSTANTIATE(int16_t)
UA_PROBE_INSTANTIATE(uint16_t)
UA_PROBE_INSTANTIATE(int32_t)
UA_PROBE_INSTANTIATE(uint32_t)
UA_PROBE_INSTANTIATE(int64_t)
UA_PROBE_INSTANTIATE(uint64_t)
UA_PROBE_INSTANTIATE(float)
UA_PROBE_INSTANTIATE(double)
UA_PROBE_INSTANTIATE(std::string)

}  // namespace tarn::test
