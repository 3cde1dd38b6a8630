// The "redundancy" key: what a member needs, and that a file that cannot be followed is
// refused rather than run alone beside its partner.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/redundancy_config.h"
#include "support/log_capture.h"

namespace tarn::test {
namespace {

// The expected fields are also compared for refused documents, so a row records what a refusal
// leaves in the config. A bad priority leaves the group "g" already stored and the priority at 0.
// A missing instance leaves both "line-1" and 1, with enabled still false.
struct Case {
    const char* title;
    const char* document;
    const char* instance;
    bool accepted;
    bool enabled;
    const char* group;
    int64_t priority;
    const char* error;  // part of the error line, nullptr for none
};

TEST(RedundancyConfig, Reading) {
    const Case cases[] = {
        {"absent", R"({})", "", true, false, "", 0, nullptr},
        {"null", R"({"redundancy": null})", "", true, false, "", 0, nullptr},
        {"a pair member", R"({"redundancy": {"group": "line-1", "priority": 2}})", "gw-a", true, true, "line-1", 2,
         nullptr},
        {"priority left out", R"({"redundancy": {"group": "line_1"}})", "gw-a", true, true, "line_1", 0, nullptr},
        {"no instance", R"({"redundancy": {"group": "line-1", "priority": 1}})", "", false, false, "line-1", 1,
         "redundancy needs an \"instance\""},
        {"not an object", R"({"redundancy": "line-1"})", "gw-a", false, false, "", 0, "is not an object"},
        {"no group", R"({"redundancy": {"priority": 1}})", "gw-a", false, false, "", 0, "group (missing)"},
        {"a group with a topic wildcard", R"({"redundancy": {"group": "line/#"}})", "gw-a", false, false, "", 0,
         "is not a text of letters"},
        {"an empty group", R"({"redundancy": {"group": ""}})", "gw-a", false, false, "", 0, "is not a text of"},
        {"a negative priority", R"({"redundancy": {"group": "g", "priority": -1}})", "gw-a", false, false, "g", 0,
         "priority -1 is not a whole number"},
        {"a fractional priority", R"({"redundancy": {"group": "g", "priority": 1.5}})", "gw-a", false, false, "g", 0,
         "priority 1.5 is not"},
        {"a priority as text", R"({"redundancy": {"group": "g", "priority": "1"}})", "gw-a", false, false, "g", 0,
         "priority \"1\" is not"},
    };
    // Each row gets its own log capture and config, so a value or line left by one row cannot
    // satisfy the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        LogCapture log;
        RedundancyConfig config;
        EXPECT_EQ(read_redundancy(nlohmann::json::parse(c.document), c.instance, config), c.accepted);
        EXPECT_EQ(config.enabled, c.enabled);
        EXPECT_EQ(config.group, c.group);
        EXPECT_EQ(config.priority, c.priority);
        // An accepted row has to stay silent: the count of 0 fails on a warning as well as on an
        // error. A refused row needs just a fragment of its line, so the wording around it may
        // change.
        if (c.error != nullptr) {
            EXPECT_TRUE(log.has_containing(c.error)) << log.dump();
        } else {
            EXPECT_EQ(log.lines().size(), 0u) << log.dump();
        }
    }
    // The group name becomes the last level of the root topic, which is why the rows above refuse
    // a group like "line/#".
    EXPECT_EQ(redundancy_root("line-1"), "/uaferry/redundancy/line-1");
}

}  // namespace
}  // namespace tarn::test
