// The buffer's bounds: which records the size bound drops and how they are counted; ids
// that only rise, deletes that fail and are tried again, a full and a read-only file system.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "mqtt/spool.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/small_fs.h"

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

BufferConfig buffer_in(const std::filesystem::path& dir, uint64_t max_mb = 1024) {
    BufferConfig config;
    config.enabled = true;
    config.dir = dir.string();
    config.max_mb = max_mb;
    return config;
}

void deliver_all(Spool& spool) {
    for (const auto& r : spool.next(0, 100000)) spool.delivered(r.id, r.topic.size() + r.payload.size());
}

// Replay asks for the records above the last id it sent; once the buffer was delivered and
// emptied, the records of the next outage must still lie above it.
TEST(Spool, IdsKeepRisingAfterTheBufferEmptied) {
    TempDir dir;
    Spool spool(buffer_in(dir.path()), "ids");
    ASSERT_TRUE(spool.usable());
    ASSERT_EQ(spool.append(records(10)), 10u);
    const int64_t last_sent = spool.next(0, 100).back().id;
    deliver_all(spool);
    ASSERT_TRUE(spool.flush());
    ASSERT_EQ(spool.count(), 0u);

    std::vector<int64_t> given;
    ASSERT_EQ(spool.append(records(5), &given), 5u);
    const auto second_outage = spool.next(last_sent, 100);
    ASSERT_EQ(second_outage.size(), 5u) << "records of the second outage below the cursor";
    std::vector<int64_t> read;
    for (const auto& r : second_outage) read.push_back(r.id);
    EXPECT_EQ(read, given);
}

// A delete that fails (here: another connection holds the write lock) is an error line; the
// records stay counted and marked, and the next flush deletes them.
TEST(Spool, AFailedDeleteIsLoggedKeptAndTriedAgain) {
    TempDir dir;
    LogCapture log;
    Spool spool(buffer_in(dir.path()), "locked");
    ASSERT_TRUE(spool.usable());
    ASSERT_EQ(spool.append(records(100)), 100u);
    deliver_all(spool);

    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(spool.path().c_str(), &raw), SQLITE_OK);
    SqliteHandle other(raw);
    ASSERT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_FALSE(spool.flush());
    EXPECT_TRUE(spool.deletes_failing());
    EXPECT_EQ(spool.count(), 100u) << "a record not deleted is still held";
    EXPECT_EQ(log.count_containing("cannot delete 100 delivered values from"), 1u) << log.dump();

    ASSERT_EQ(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_TRUE(spool.flush());
    EXPECT_FALSE(spool.deletes_failing());
    EXPECT_EQ(spool.count(), 0u);
    EXPECT_TRUE(spool.next(0, 1000).empty());
}

// A file system filled up by someone else: delivered records are still deleted (the room
// kept for it is given up), so the next start finds nothing to send again.
TEST(Spool, DeliveredRecordsLeaveAFullFileSystem) {
    SmallFileSystem small(8u << 20);
    if (!small.mounted()) GTEST_SKIP() << small.error();
    LogCapture log;
    const auto dir = small.path() / "buffer";
    {
        Spool spool(buffer_in(dir, 4), "full");
        ASSERT_TRUE(spool.usable());
        for (int batch = 0; batch < 10; ++batch) ASSERT_EQ(spool.append(records(100)), 100u);
        ASSERT_GT(small.fill("filler"), 0u);
        deliver_all(spool);
        EXPECT_TRUE(spool.flush()) << log.dump();
        EXPECT_EQ(spool.count(), 0u);
        EXPECT_EQ(log.count_containing("done with the room kept for it"), 1u) << log.dump();
    }
    Spool again(buffer_in(dir, 4), "full");
    ASSERT_TRUE(again.usable());
    EXPECT_EQ(again.count(), 0u) << "delivered records would be sent twice";
}

// The files of a small buffer stay near max_mb: the database holds the records, the
// write-ahead log is cut back after its checkpoints.
TEST(Spool, TheFilesStayNearTheBound) {
    TempDir dir;
    Spool spool(buffer_in(dir.path(), 1), "small");
    ASSERT_TRUE(spool.usable());
    for (int batch = 0; batch < 60; ++batch) ASSERT_EQ(spool.append(records(100)), 100u);
    EXPECT_GT(spool.expired(), 0u);
    uintmax_t total = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) total += entry.file_size();
    EXPECT_LE(total, uintmax_t{5} << 19) << "2.5 MiB for max_mb 1";
}

// A folder the service cannot write (a read-only mount) is said as it is: nothing is
// moved aside, and the file already there is left alone.
TEST(Spool, AReadOnlyFolderIsNotMovedAside) {
    SmallFileSystem small(1u << 20);
    if (!small.mounted()) GTEST_SKIP() << small.error();
    const auto dir = small.path() / "buffer";
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(small.set_read_only(true));
    LogCapture log;
    Spool spool(buffer_in(dir), "ro");
    EXPECT_FALSE(spool.usable());
    EXPECT_EQ(log.count_containing("moved aside"), 0u) << log.dump();
    EXPECT_EQ(log.count_containing("cannot open the buffer"), 1u) << log.dump();
    EXPECT_TRUE(small.set_read_only(false));
}

}  // namespace
}  // namespace tarn::test
