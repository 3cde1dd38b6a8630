// The buffer's bounds: which records the size bound drops and how they are counted.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mqtt/spool.h"
#include "support/process.h"

namespace tarn::test {
namespace {

// 1,024 records of 1,024 bytes (topic and payload) fill max_mb 1 exactly.
constexpr size_t kRecordBytes = 1024;
const std::string kTopic = "/devices/t_2/controls/x";

std::vector<std::pair<std::string, std::string>> records(size_t n) {
    return std::vector<std::pair<std::string, std::string>>(
        n, {kTopic, std::string(kRecordBytes - kTopic.size(), 'v')});
}

std::vector<int64_t> ids(Spool& spool) {
    std::vector<int64_t> out;
    for (const auto& r : spool.next(0, 10000)) out.push_back(r.id);
    return out;
}

TEST(Spool, TheSizeBoundDropsTheOldestNotYetHandedOver) {
    struct Case {
        const char* name;
        size_t first, second;   // records appended, in two batches
        int64_t handed;         // records up to this id are with the MQTT library after the first
        int64_t delivered;      // records up to this id are acknowledged (not flushed) after the first
        uint64_t expired;       // dropped by the bound
        std::vector<std::pair<int64_t, int64_t>> kept;  // id ranges left, in order
    };
    const std::vector<Case> cases = {
        {"the oldest go", 600, 900, 0, 0, 476, {{477, 1500}}},
        {"records with the library stay", 600, 900, 100, 0, 476, {{1, 100}, {577, 1500}}},
        {"acknowledged records leave as delivered, not dropped", 1000, 500, 600, 600, 0, {{601, 1500}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        BufferConfig config;
        config.enabled = true;
        config.dir = dir.path().string();
        config.max_mb = 1;
        Spool spool(config, "bounds");
        ASSERT_TRUE(spool.usable());
        ASSERT_EQ(spool.append(records(c.first)), c.first);
        spool.handed_over(c.handed);
        for (int64_t id = 1; id <= c.delivered; ++id) spool.delivered(id, kRecordBytes);
        ASSERT_EQ(spool.append(records(c.second)), c.second);

        EXPECT_EQ(spool.expired(), c.expired);
        std::vector<int64_t> expected;
        for (const auto& [from, to] : c.kept) {
            for (int64_t id = from; id <= to; ++id) expected.push_back(id);
        }
        EXPECT_EQ(ids(spool), expected);
        EXPECT_EQ(spool.count(), expected.size());
    }
}

}  // namespace
}  // namespace tarn::test
