// The on-disk buffer of store-and-forward: value messages of buffered ports that could not
// be handed to the broker (it was away) are kept here, oldest first, and delivered when it
// is back. An SQLite database in WAL mode ({dir}/{name}.db, one per instance), so a buffer
// survives an orderly stop, a SIGKILL and a restart, and can be looked at with the sqlite3
// shell:
//   CREATE TABLE spool(id INTEGER PRIMARY KEY, at INTEGER, topic TEXT, payload BLOB)
// `at` is when the record was stored (ms since 1970), for max_age_h; `id` gives the order.
// Ids only rise within a process, also after the buffer emptied (SQLite alone would start
// again at 1 once the table is empty, below the ids replay has already passed).
//
// Bounds: max_mb of topics and payloads and max_age_h; past either the oldest records are
// dropped (counted in `expired()`), except those already handed to the MQTT library
// (`handed_over`): the library delivers them after a reconnection whatever the buffer does.
// A file system with less than 5 % free takes no more records (counted in `refused()`). A
// file that cannot be opened as a buffer (garbage, a torn header) is moved aside as
// {name}.db.corrupt-{time} with an error line, and a new one is started.
//
// Writes are batched: append() stores a whole batch in one transaction; acknowledged
// records are deleted in batches by flush(). Never one sync per value.
//
// Files: the database holds about max_mb (plus SQLite's page and row overhead, a tenth to a
// third), its write-ahead log is checkpointed and cut back at 256 KiB, and
// {name}.db.reserve (512 KiB) keeps room for deletes:
// when a delete of delivered records fails for want of space, the reserve is given up, the
// log checkpointed, and the delete done again at once in small steps, so a full file system
// does not make the next start deliver them twice. A
// delete that still fails is an error line; the records stay marked and the delete is
// tried again at every flush() until it works (deletes_failing() tells the owner to hold
// further replay meanwhile).
//
// Thread contract: a Spool is created, used and destroyed by one thread (the publisher
// worker). Ownership: it owns its SQLite connection and statements (released by the
// destructor).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/buffer_config.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tarn {

struct SqliteCloser {
    void operator()(sqlite3* db) const;
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const;
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

class Spool {
public:
    struct Record {
        int64_t id;
        std::string topic;
        std::string payload;
    };

    // Opens (or makes) the buffer of `name` under config.dir, making the folder when it is
    // missing. usable() tells whether it worked (an error line says why not).
    Spool(const BufferConfig& config, const std::string& name);
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    bool usable() const { return db != nullptr; }
    const std::string& path() const { return file; }

    // Stores the topic and payload of every message in one transaction; how many were
    // stored (none when the file system is nearly full). Then applies the bounds. With `ids`,
    // the ids of the stored records are appended to it, in the order of `messages`.
    size_t append(const std::vector<std::pair<std::string, std::string>>& messages,
                  std::vector<int64_t>* ids = nullptr);
    // Up to `limit` records after `after` (an id), oldest first.
    std::vector<Record> next(int64_t after, size_t limit);
    // Marks a record delivered (`size`: its topic and payload bytes); it is deleted at the
    // next flush().
    void delivered(int64_t id, size_t size);
    // Deletes the delivered records (one transaction). False (with an error line) when the
    // delete failed: the records stay marked and the next flush() tries again.
    bool flush();
    // True while delivered records could not be deleted.
    bool deletes_failing() const { return delete_failures > 0; }
    // Records up to `id` are with the MQTT library (sent, or held for the reconnection); the
    // bounds leave them.
    void handed_over(int64_t id) { handed_through = std::max(handed_through, id); }

    // Records held (delivered ones not yet flushed included).
    uint64_t count() const { return records; }
    // Topic and payload bytes held (as count()).
    uint64_t held_bytes() const { return bytes; }
    // When the oldest record held was stored (ms since 1970); 0 when none is held or the
    // file cannot be read.
    int64_t oldest_at();
    // Records dropped by the bounds, and refused for want of disk space, since start.
    uint64_t expired() const { return dropped_by_bounds; }
    uint64_t refused() const { return refused_for_disk; }

private:
    // SQLITE_OK, or the code of what failed.
    int open_file();
    bool prepare();
    // False (logged) when the file cannot be moved.
    bool move_aside(const std::string& why);
    void close();
    size_t done_count() const { return done.size(); }
    void enforce_bounds();
    bool disk_nearly_full() const;
    bool exec(const char* sql);
    // Deletes what done holds, `step` records to a transaction: SQLITE_OK, or the code of
    // what failed (what was deleted before stays deleted).
    int delete_done(size_t step);
    // One transaction over done[begin, end).
    int delete_range(size_t begin, size_t end);
    void keep_reserve();
    void release_reserve();

    BufferConfig config;
    std::string file;
    std::string reserve_file;
    SqliteHandle db;
    Statement insert_statement;
    Statement select_statement;
    Statement delete_statement;
    uint64_t records = 0;
    uint64_t bytes = 0;  // topics and payloads held
    uint64_t dropped_by_bounds = 0;
    uint64_t refused_for_disk = 0;
    int64_t handed_through = 0;
    int64_t last_id = 0;  // the highest id given in this process (or found at open)
    uint64_t delete_failures = 0;  // failed flushes in a row
    int failed_step = 0;           // SQLITE_OK, or how reading the file through failed
    std::vector<std::pair<int64_t, size_t>> done;  // delivered, to be deleted
    std::chrono::steady_clock::time_point next_expiry_warning{};
    std::chrono::steady_clock::time_point next_disk_warning{};
    std::chrono::steady_clock::time_point next_delete_error{};
    std::chrono::steady_clock::time_point next_age_check{};
};

}  // namespace tarn
