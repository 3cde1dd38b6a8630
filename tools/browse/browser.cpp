/*
 * Walks the address space breadth first and gathers variables and methods into a WalkResult. run
 * resolves the --ns items and the root, then takes batches off a first-in, first-out queue;
 * browse_batch asks the server about a batch and hands the references to take, which records a
 * variable or method or queues an object for a later batch. Once the queue is empty,
 * read_attributes completes the recorded variables. The kept list must be filled before the first
 * reference is filtered. A step that fails sets result.error and returns false, which ends the
 * walk.
 */
#include "browser.h"

#include <fnmatch.h>

#include <deque>
#include <unordered_set>

#include <open62541/client_highlevel.h>

#include "config/node_text.h"
#include "opc/node_survey.h"

namespace tarn::browse {

namespace {

// Upper bound for one Browse request; a smaller batch goes out when the queue holds fewer nodes.
constexpr size_t kNodesPerBrowse = 100;
constexpr uint32_t kReadChunkCap = 10000;
constexpr int kBrowseNextRounds = 1000000;  // bounds the BrowseNext loop of one request

// An object waiting to be browsed. The root has depth 0 and an empty path, so paths begin with the
// names of its children.
struct Pending {
    UaNodeId node;
    std::string name;
    std::string path;
    long depth;
};

// A UA_String carries a length and no terminating zero, so the length has to be passed on.
std::string text_of(const UA_String& s) { return std::string(reinterpret_cast<const char*>(s.data), s.length); }

class Walker {
public:
    Walker(UA_Client* client, const BrowseOptions& options, WalkResult& result)
        : client(client), options(options), result(result) {}

    bool run();

private:
    bool keeps_namespace(uint16_t ns) const;
    void take(const Pending& from, const UA_ReferenceDescription& ref);
    bool browse_batch(std::vector<Pending>& batch);
    bool read_attributes();

    UA_Client* client;
    const BrowseOptions& options;
    WalkResult& result;
    std::vector<uint16_t> kept;  // from --ns; empty: all but 0
    std::deque<Pending> queue;
    std::unordered_set<std::string> seen;
};

bool Walker::keeps_namespace(uint16_t ns) const {
    if (options.namespaces.empty()) return ns != 0;
    for (uint16_t k : kept) {
        if (k == ns) return true;
    }
    return false;
}

void Walker::take(const Pending& from, const UA_ReferenceDescription& ref) {
    if (ref.nodeId.serverIndex != 0) return;  // a node of another server
    const UA_NodeId& id = ref.nodeId.nodeId;
    // The first reference to reach a node settles its parent and path, and cycles end here. The
    // queue is worked in order of depth, so that path is one of the shortest the walk can take.
    // The id is entered before the filters below, so a node they drop is not looked at again.
    if (!seen.insert(node_id_text(id)).second) return;  // never the same node twice
    ++result.nodes_visited;
    const std::string name = text_of(ref.browseName.name);
    const std::string path = from.path.empty() ? name : from.path + "/" + name;
    // Apart from namespace 0, objects are walked whatever their namespace, because --ns selects
    // variables and methods: with --ns 2 an object of namespace 3 is still searched for variables
    // of namespace 2.
    if (ref.nodeClass == UA_NODECLASS_OBJECT) {
        // The server's own objects (namespace 0) are only walked when asked for.
        const bool walk_it = id.namespaceIndex != 0 || (!options.namespaces.empty() && keeps_namespace(0));
        // With --depth 2 an object right below the root is queued, as 0 + 1 < 2, and gets depth 1.
        // An object below that one is not, as 1 + 1 < 2 is false, but variables next to it are
        // still recorded.
        if (walk_it && (options.depth < 0 || from.depth + 1 < options.depth)) {
            UaNodeId copy;
            // The id belongs to the Browse response, which is gone before a later batch uses the
            // queue entry, so it is copied deeply.
            UA_NodeId_copy(&id, &copy);
            queue.push_back(Pending{std::move(copy), name, path, from.depth + 1});
        }
        return;
    }
    // --match and --max do not apply to methods.
    if (ref.nodeClass == UA_NODECLASS_METHOD && options.methods && keeps_namespace(id.namespaceIndex)) {
        FoundMethod m;
        UA_NodeId_copy(&id, &m.node);
        m.parent = from.node;
        m.parent_name = from.name;
        m.parent_path = from.path;
        m.name = name;
        result.methods.push_back(std::move(m));
        return;
    }
    if (ref.nodeClass != UA_NODECLASS_VARIABLE || !keeps_namespace(id.namespaceIndex)) return;
    if (!options.match.empty() && fnmatch(options.match.c_str(), path.c_str(), FNM_PATHNAME) != 0) return;
    // This test comes after the other filters, so the flag means that one more wanted variable
    // turned up. With --max 5 and exactly five matches it stays false.
    if (options.max_variables >= 0 && static_cast<long>(result.variables.size()) >= options.max_variables) {
        result.stopped_at_max = true;
        return;
    }
    FoundVariable v;
    UA_NodeId_copy(&id, &v.node);
    v.parent = from.node;
    v.parent_name = from.name;
    v.parent_path = from.path;
    v.name = name;
    v.path = path;
    result.variables.push_back(std::move(v));
}

bool Walker::browse_batch(std::vector<Pending>& batch) {
    std::vector<UA_BrowseDescription> descriptions(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
        UA_BrowseDescription& d = descriptions[i];
        UA_BrowseDescription_init(&d);
        d.nodeId = batch[i].node;  // shallow: the pending entry owns it
        d.browseDirection = UA_BROWSEDIRECTION_FORWARD;
        d.referenceTypeId = UA_NODEID_NUMERIC(0, UA_NS0ID_HIERARCHICALREFERENCES);
        d.includeSubtypes = true;
        // The server filters by node class, so methods are not even sent unless they were asked
        // for.
        d.nodeClassMask = UA_NODECLASS_OBJECT | UA_NODECLASS_VARIABLE | (options.methods ? UA_NODECLASS_METHOD : 0);
        // take reads just these two fields besides the node id; using another one there needs its
        // bit here.
        d.resultMask = UA_BROWSERESULTMASK_BROWSENAME | UA_BROWSERESULTMASK_NODECLASS;
    }
    UA_BrowseRequest request;
    // The request points into descriptions and batch, so it must not be passed to
    // UA_BrowseRequest_clear, which would free memory it does not own.
    UA_BrowseRequest_init(&request);
    request.nodesToBrowse = descriptions.data();  // borrowed
    request.nodesToBrowseSize = descriptions.size();
    const UaBrowseResponse response(UA_Client_Service_browse(client, request));
    ++result.browse_requests;
    const UA_StatusCode status = response->responseHeader.serviceResult;
    // Results are matched to nodes by position, so their number has to equal the batch before
    // results[i] is read.
    if (status != UA_STATUSCODE_GOOD || response->resultsSize != batch.size()) {
        result.error = std::string("Browse refused: ") + UA_StatusCode_name(status);
        return false;
    }
    for (size_t i = 0; i < batch.size(); ++i) {
        const UA_BrowseResult& r = response->results[i];
        for (size_t k = 0; k < r.referencesSize; ++k) take(batch[i], r.references[k]);
        // The rest of this node's references, one BrowseNext after the other.
        UaByteString point;
        // A copy is needed because the loop replaces the point with the one from each further
        // answer. An empty point means that the node has no more references.
        UA_ByteString_copy(&r.continuationPoint, point.get());
        for (int round = 0; point->length > 0 && round < kBrowseNextRounds; ++round) {
            UA_BrowseNextRequest next;
            UA_BrowseNextRequest_init(&next);
            next.continuationPoints = point.get();  // borrowed
            next.continuationPointsSize = 1;
            const UaBrowseNextResponse more(UA_Client_Service_browseNext(client, next));
            ++result.browse_requests;
            // UA_ByteString_copy overwrites its target without freeing it, so the used point is
            // released before the next one is stored.
            point.clear();
            if (more->responseHeader.serviceResult != UA_STATUSCODE_GOOD || more->resultsSize != 1) {
                result.error = std::string("BrowseNext refused: ") + UA_StatusCode_name(more->responseHeader.serviceResult);
                return false;
            }
            for (size_t k = 0; k < more->results[0].referencesSize; ++k) take(batch[i], more->results[0].references[k]);
            UA_ByteString_copy(&more->results[0].continuationPoint, point.get());
        }
    }
    return true;
}

// Reads one attribute at a time for all variables. Position i in each answer list belongs to
// result.variables[i].
bool Walker::read_attributes() {
    NodeSurvey survey(client, NodeSurvey::read_chunk(client, kReadChunkCap));
    std::vector<const UA_NodeId*> nodes;
    nodes.reserve(result.variables.size());
    // These pointers lead into result.variables, so the vector must not grow or be reordered until
    // the reads are done.
    for (const auto& v : result.variables) nodes.push_back(&v.node.get());
    UaDataValues types, ranks, dims, access;
    // The first failed read skips the others, and ok then keeps the loop below from indexing lists
    // that were not filled.
    bool ok = survey.read(nodes, UA_ATTRIBUTEID_DATATYPE, types) &&
              survey.read(nodes, UA_ATTRIBUTEID_VALUERANK, ranks) &&
              survey.read(nodes, UA_ATTRIBUTEID_ARRAYDIMENSIONS, dims) &&
              survey.read(nodes, UA_ATTRIBUTEID_ACCESSLEVEL, access);
    for (size_t i = 0; ok && i < result.variables.size(); ++i) {
        FoundVariable& v = result.variables[i];
        // A bad status stays with its variable and does not fail the walk. A data value without a
        // status counts as Good in OPC UA.
        v.status = types[i].hasStatus ? types[i].status : UA_STATUSCODE_GOOD;
        if (v.status == UA_STATUSCODE_GOOD && UA_Variant_hasScalarType(&types[i].value, &UA_TYPES[UA_TYPES_NODEID])) {
            const UA_NodeId& type = *static_cast<const UA_NodeId*>(types[i].value.data);
            v.builtin = survey.builtin_of(type);
            v.type_name = builtin_name(v.builtin);
        } else if (v.status == UA_STATUSCODE_GOOD) {
            v.status = UA_STATUSCODE_BADATTRIBUTEIDINVALID;
        }
        if (UA_Variant_hasScalarType(&ranks[i].value, &UA_TYPES[UA_TYPES_INT32])) {
            v.value_rank = *static_cast<const UA_Int32*>(ranks[i].value.data);
        }
        // An empty dimensions array is no scalar and has length 0, so it leaves dimensions empty.
        if (dims[i].hasValue && dims[i].value.type == &UA_TYPES[UA_TYPES_UINT32] && !UA_Variant_isScalar(&dims[i].value)) {
            const auto* d = static_cast<const UA_UInt32*>(dims[i].value.data);
            v.dimensions.assign(d, d + dims[i].value.arrayLength);
        }
        if (UA_Variant_hasScalarType(&access[i].value, &UA_TYPES[UA_TYPES_BYTE])) {
            v.access = *static_cast<const UA_Byte*>(access[i].value.data);
        }
    }
    if (!ok) result.error = std::string("reading attributes failed: ") + UA_StatusCode_name(survey.failure());
    result.read_requests += survey.requests();
    return ok;
}

bool Walker::run() {
    // The namespace table: for --ns URIs, and for the written file.
    {
        UaVariant array;
        // A failed read is tolerated: the table stays empty, numeric --ns items still work and
        // URIs are reported as not found.
        if (UA_Client_readValueAttribute(client, UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_NAMESPACEARRAY), array.get()) ==
                UA_STATUSCODE_GOOD &&
            array->type == &UA_TYPES[UA_TYPES_STRING]) {
            for (size_t i = 0; i < array->arrayLength; ++i) {
                result.namespaces.push_back(text_of(static_cast<const UA_String*>(array->data)[i]));
            }
        }
    }
    ++result.read_requests;
    for (const auto& item : options.namespaces) {
        uint16_t ns = 0;
        bool found = false;
        // Up to five digits are taken as an index, which keeps std::stoul from overflowing: "2"
        // gives 2, and "70000" is not found because it exceeds 65535. Other text is looked up as a
        // URI, whose position in the table is its index.
        if (!item.empty() && item.find_first_not_of("0123456789") == std::string::npos && item.size() < 6) {
            const unsigned long n = std::stoul(item);
            found = n <= 0xFFFF;
            ns = static_cast<uint16_t>(n);
        } else {
            for (size_t i = 0; i < result.namespaces.size() && !found; ++i) {
                found = result.namespaces[i] == item;
                ns = static_cast<uint16_t>(i);
            }
        }
        if (!found) {
            result.error = "--ns: the server has no namespace " + item;
            return false;
        }
        kept.push_back(ns);
    }
    Pending root{UaNodeId::adopt(UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER)), "Objects", "", 0};
    if (!options.root.empty()) {
        NodeText parsed;
        std::string why;
        // Only a node id with a namespace index is accepted; a namespace URI or an element is
        // refused.
        if (!parse_node_text(options.root, parsed, why) || parsed.is_elem || !parsed.ns_uri.empty()) {
            result.error = "--root " + options.root + ": " + (why.empty() ? "give ns=INDEX;... without an element" : why);
            return false;
        }
        root.node = std::move(parsed.id);
        // Its browse name names the device of the variables right below it.
        UaQualifiedName name;
        const UA_StatusCode status = UA_Client_readBrowseNameAttribute(client, root.node, name.get());
        ++result.read_requests;
        if (status != UA_STATUSCODE_GOOD) {
            result.error = "--root " + options.root + ": " + UA_StatusCode_name(status);
            return false;
        }
        root.name = text_of(name->name);
    }
    // The root is marked before the move empties it, so a reference back to it does not queue it
    // again.
    seen.insert(node_id_text(root.node));
    queue.push_back(std::move(root));
    std::vector<Pending> batch;
    while (!queue.empty()) {
        batch.clear();
        // Entries are moved out of the queue first, because take appends to it while browse_batch
        // still refers to them.
        while (!queue.empty() && batch.size() < kNodesPerBrowse) {
            batch.push_back(std::move(queue.front()));
            queue.pop_front();
        }
        if (!browse_batch(batch)) return false;
    }
    return read_attributes();
}

}  // namespace

WalkResult walk(UA_Client* client, const BrowseOptions& options) {
    WalkResult result;
    // The bool can be dropped because each failing path has set result.error, which the caller
    // tests.
    Walker(client, options, result).run();
    return result;
}

}  // namespace tarn::browse
