// The "node" key of a channel: the full node id notation as a table of texts (every kind
// of identifier, ns= and nsu=, no namespace part, an element), the texts that are refused
// with the line that says why, and the keys node_id and node together or both missing.
#include <gtest/gtest.h>

#include <string>

#include "config/node_text.h"
#include "config/opc_config.h"
#include "config_files.h"

namespace tarn::test {
namespace {

using spdlog::level::err;

// One notation and the fields that OpcParam::fill() derives from it. With nsu= the URI is kept as
// text and the namespace index stays 0, so the ns column is 0 in those rows.
struct NotationCase {
    std::string text;
    uint16_t ns;              // the channel's namespace (sid 7 without a namespace part)
    std::string ns_uri;
    UA_NodeIdType kind;
    std::string shown;        // OpcParam::node_text()
    bool elem;
    // Counted from 0 while the text counts from 1: [16] is index 15. Not compared when elem is
    // false.
    int64_t index;
    bool literal;             // the element may be a node "Name[k]" of its own
};

TEST(NodeKey, EveryNotationIsRead) {
    const NotationCase cases[] = {
        {"ns=3;i=1001", 3, "", UA_NODEIDTYPE_NUMERIC, "ns=3;i=1001", false, 0, false},
        {"ns=2;s=Line.Speed", 2, "", UA_NODEIDTYPE_STRING, "ns=2;s=Line.Speed", false, 0, false},
        {"ns=2;g=09087e75-8e5e-499b-954f-f2a9603db28a", 2, "", UA_NODEIDTYPE_GUID,
         "ns=2;g=09087e75-8e5e-499b-954f-f2a9603db28a", false, 0, false},
        {"ns=2;b=M/RC4w==", 2, "", UA_NODEIDTYPE_BYTESTRING, "ns=2;b=M/RC4w==", false, 0, false},
        {"nsu=urn:plant:line;i=7", 0, "urn:plant:line", UA_NODEIDTYPE_NUMERIC, "nsu=urn:plant:line;i=7", false, 0,
         false},
        {"nsu=http://x.org/UA/;s=A;B", 0, "http://x.org/UA/", UA_NODEIDTYPE_STRING, "nsu=http://x.org/UA/;s=A;B", false,
         0, false},
        {"i=1001", 7, "", UA_NODEIDTYPE_NUMERIC, "ns=7;i=1001", false, 0, false},
        {"s=Pump.Speed", 7, "", UA_NODEIDTYPE_STRING, "ns=7;s=Pump.Speed", false, 0, false},
        {"ns=0;i=2258", 0, "", UA_NODEIDTYPE_NUMERIC, "ns=0;i=2258", false, 0, false},
        {"ns=3;i=1002[2]", 3, "", UA_NODEIDTYPE_NUMERIC, "ns=3;i=1002[2]", true, 1, false},
        {"s=Tank.Levels[1]", 7, "", UA_NODEIDTYPE_STRING, "ns=7;s=Tank.Levels[1]", true, 0, true},
        {"nsu=urn:a;g=09087e75-8e5e-499b-954f-f2a9603db28a[16]", 0, "urn:a", UA_NODEIDTYPE_GUID,
         "nsu=urn:a;g=09087e75-8e5e-499b-954f-f2a9603db28a[16]", true, 15, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        OpcParam p;
        // The 7 is the namespace for texts without a namespace part, such as i=1001; ns=0 given in
        // the text is kept as 0 and not replaced by it.
        ASSERT_TRUE(p.fill(json{{"name", "x"}, {"value_type", "INT32"}, {"node", c.text}}, 7)) << log.dump();
        EXPECT_TRUE(log.lines().empty()) << log.dump();
        EXPECT_TRUE(p.full_node);
        // node_id keeps the text as configured, while node_text() below gives the form with the
        // namespace filled in: i=1001 becomes ns=7;i=1001.
        EXPECT_EQ(p.node_id, c.text);
        EXPECT_EQ(p.ns_uri, c.ns_uri);
        EXPECT_EQ(p.node_text(), c.shown);
        EXPECT_EQ(p.is_arr_elem, c.elem);
        EXPECT_EQ(p.element_literal, c.literal);
        // For an element the node to compare is the array without its [k]; otherwise it is the
        // channel's own node.
        const UA_NodeId& node = c.elem ? p.arr_ua_node_id.get() : p.ua_node_id.get();
        EXPECT_EQ(node.identifierType, c.kind);
        EXPECT_EQ(node.namespaceIndex, c.ns);
        if (c.elem) {
            EXPECT_EQ(p.arr_index, c.index);
            // An element of a string node is tried as the literal node "Name[k]" first.
            if (c.literal) {
                // The text is fixed because the table has a single literal row; another one would
                // need a column for it.
                EXPECT_EQ(node_id_text(p.ua_node_id), "ns=7;s=Tank.Levels[1]");
            }
        }
    }
}

struct BadCase {
    std::string text;
    std::string why;
};

// Limits are tried just outside the range: 4294967296 is one more than 32 bits hold, and 70000
// does not fit a 16-bit namespace index. Elements count from 1, so [0] is refused here, unlike in
// the node_id key, where A[0] is accepted.
TEST(NodeKey, BadNotationsDropTheChannelWithTheReason) {
    const BadCase cases[] = {
        {"", "empty node id"},
        {"ns=2;x=5", "unknown identifier kind x="},
        {"ns=2;1001", "no identifier"},
        {"ns=70000;i=1", "ns= needs a namespace index from 0 to 65535"},
        {"ns=two;i=1", "ns= needs a namespace index"},
        {"ns=2", "ns= needs a namespace index"},
        {"ns=2;i=4294967296", "is not a number from 0 to 4294967295"},
        {"ns=2;i=-1", "is not a number"},
        {"ns=2;g=not-a-guid", "is not a GUID"},
        {"ns=2;b=***", "is not base64"},
        {"ns=2;s=", "s= without a text"},
        {"nsu=;i=1", "nsu= without a namespace URI"},
        {"nsu=urn:a", "no identifier after nsu="},
        {"ns=2;i=5[0]", "element [0] is not a number from 1 on"},
        {"ns=2;i=5[x]", "element [x] is not a number from 1 on"},
        {"ns=2;i=5[]", "element [] is not a number from 1 on"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        OpcParam p;
        EXPECT_FALSE(p.fill(json{{"name", "x"}, {"value_type", "INT32"}, {"node", c.text}}, 2));
        // Three parts of the message are checked: which channel, why, and that it was dropped.
        EXPECT_TRUE(has_at(log, err, "OpcParam::fill channel x: node")) << log.dump();
        EXPECT_TRUE(has_at(log, err, c.why)) << log.dump();
        EXPECT_TRUE(has_at(log, err, "channel dropped")) << log.dump();
    }
}

// Each faulty channel is dropped alone: the file still loads and the device keeps "good". A number
// under node fails on another path than a bad text, through the exception of the type conversion,
// hence the different line for "bad".
TEST(NodeKey, BothKeysOrNeitherAreAnErrorOfTheChannel) {
    ConfigFile file(document_with(json::array({json::parse(R"({
        "connection": {"type": "opc.ua", "name": "p1", "tcp": {"url": "opc.tcp://127.0.0.1", "port": 4840}},
        "parameters": [{"cname": "pump", "config": {"channels": [
            {"name": "both", "value_type": "INT32", "node_id": "A", "node": "i=1"},
            {"name": "neither", "value_type": "INT32"},
            {"name": "bad", "value_type": "INT32", "node": 5},
            {"name": "good", "value_type": "INT32", "node": "i=1"}]}}],
        "devices": [{"sid": 2, "name": "pump A", "cname": "pump"}]
    })")})));
    LogCapture log;
    ASSERT_TRUE(file.read());
    const auto& params = file.config->ports.at(0).devices.at(0).params;
    ASSERT_EQ(params.size(), 1u);
    EXPECT_EQ(params[0].name, "good");
    EXPECT_TRUE(has_at(log, err, "OpcParam::fill channel both: both node_id and node given")) << log.dump();
    EXPECT_TRUE(has_at(log, err, "OpcParam::fill missed mandatory attr node_id")) << log.dump();
    EXPECT_TRUE(has_at(log, err, "OpcParam::fill excepiton: ")) << log.dump();
}

// Calls the parser without a channel, so no sid takes part and only the identifier is written
// back. The numeric texts are the two ends of the 32-bit range, and the string holds a blank and a
// slash that must come back unescaped.
TEST(NodeKey, IdentifierTextRoundTrips) {
    for (const char* text : {"i=0", "i=4294967295", "s=a b/c", "g=09087e75-8e5e-499b-954f-f2a9603db28a", "b=AAEC"}) {
        NodeText parsed;
        std::string error;
        ASSERT_TRUE(parse_node_text(text, parsed, error)) << text << ": " << error;
        EXPECT_EQ(identifier_text(parsed.id), text);
    }
}

}  // namespace
}  // namespace tarn::test
