#include "mqtt/spool.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include "core/shown.h"

namespace tarn {

namespace fs = std::filesystem;

namespace {

constexpr double min_free_share = 0.05;
constexpr auto warning_period = std::chrono::minutes(1);
constexpr auto age_check_period = std::chrono::seconds(10);
// Records looked at per step when the oldest are dropped for the size bound.
constexpr int drop_step = 1000;
// The write-ahead log's size between checkpoints, and the room kept for deletes: what a
// checkpoint of the log adds to the database, and the log of one small step of deletes.
constexpr uint64_t log_bytes = 256 * 1024;
constexpr uint64_t reserve_bytes = 2 * log_bytes;
// Records deleted per transaction on a full file system.
constexpr size_t full_disk_step = 64;

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void SqliteCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }
void StatementFinalizer::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

Spool::Spool(const BufferConfig& config_, const std::string& name) : config(config_) {
    std::error_code ec;
    fs::create_directories(config.dir, ec);
    file = (fs::path(config.dir) / (name + ".db")).string();
    reserve_file = file + ".reserve";
    if (ec) {
        spdlog::error("Spool: cannot make the buffer folder {}: {}; values are not buffered", shown(config.dir),
                      ec.message());
        return;
    }
    int code = open_file();
    if (code == SQLITE_OK) {
        keep_reserve();
        return;
    }
    if (failed_step != SQLITE_OK) code = failed_step;
    const std::string why = db ? sqlite3_errmsg(db.get()) : "cannot open it";
    // Only a file that is there and is no buffer (garbage, torn) is moved aside; a folder
    // the service may not write, or a full file system, is said as it is.
    if (code != SQLITE_NOTADB && code != SQLITE_CORRUPT) {
        spdlog::error("Spool: cannot open the buffer {}: {}; values are not buffered", shown(file), shown(why));
        close();
        return;
    }
    // A file that is no buffer never stops the service: keep it for a look and start afresh.
    if (!move_aside(why) || open_file() != SQLITE_OK) {
        spdlog::error("Spool: cannot start a new buffer {}: {}; values are not buffered", shown(file),
                      db ? sqlite3_errmsg(db.get()) : "cannot open it");
        close();
        return;
    }
    keep_reserve();
}

Spool::~Spool() {
    try {
        if (!flush()) {
            spdlog::error("Spool: {} delivered values could not be deleted from {}; the next start sends them again",
                          done_count(), shown(file));
        }
    } catch (...) {
    }
    close();
}

void Spool::close() {
    insert_statement.reset();
    select_statement.reset();
    delete_statement.reset();
    db.reset();
}

bool Spool::exec(const char* sql) { return sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

int Spool::open_file() {
    close();
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    db.reset(raw);  // a handle comes back even on failure and must be closed
    if (rc != SQLITE_OK) return rc;
    sqlite3_busy_timeout(db.get(), 1000);
    // WAL with NORMAL sync: a crash of the process loses nothing committed; one sync per
    // checkpoint, not per transaction.
    // The log is checkpointed at 256 KiB and cut back to that size afterwards (SQLite's
    // default lets it grow to 4 MiB and keeps it there): the files stay near max_mb, and a
    // full file system needs little room to empty the log into the database.
    const std::string log_pragmas = "PRAGMA wal_autocheckpoint=" + std::to_string(log_bytes / 4096) +
                                    "; PRAGMA journal_size_limit=" + std::to_string(log_bytes);
    if (!exec("PRAGMA journal_mode=WAL") || !exec("PRAGMA synchronous=NORMAL") || !exec(log_pragmas.c_str()) ||
        !exec("CREATE TABLE IF NOT EXISTS spool(id INTEGER PRIMARY KEY, at INTEGER NOT NULL, topic TEXT NOT NULL, "
              "payload BLOB NOT NULL)") ||
        !prepare()) {
        return sqlite3_errcode(db.get()) != SQLITE_OK ? sqlite3_errcode(db.get()) : SQLITE_ERROR;
    }
    return SQLITE_OK;
}

bool Spool::prepare() {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), "INSERT INTO spool(id, at, topic, payload) VALUES(?, ?, ?, ?)", -1, &raw, nullptr) !=
        SQLITE_OK) {
        return false;
    }
    insert_statement.reset(raw);
    if (sqlite3_prepare_v2(db.get(), "SELECT id, topic, payload FROM spool WHERE id > ? ORDER BY id LIMIT ?", -1, &raw,
                           nullptr) != SQLITE_OK) {
        return false;
    }
    select_statement.reset(raw);
    if (sqlite3_prepare_v2(db.get(), "DELETE FROM spool WHERE id BETWEEN ? AND ?", -1, &raw, nullptr) != SQLITE_OK) {
        return false;
    }
    delete_statement.reset(raw);
    // Reading every record once also finds a file that is torn in the middle.
    Statement totals;
    if (sqlite3_prepare_v2(db.get(),
                           "SELECT COUNT(*), TOTAL(length(topic) + length(payload)), IFNULL(MAX(id), 0) FROM spool", -1,
                           &raw, nullptr) != SQLITE_OK) {
        return false;
    }
    totals.reset(raw);
    const int rc = sqlite3_step(totals.get());
    if (rc != SQLITE_ROW) {
        // The statement's own code: the connection's may already be overwritten on return.
        failed_step = rc;
        return false;
    }
    records = static_cast<uint64_t>(sqlite3_column_int64(totals.get(), 0));
    bytes = static_cast<uint64_t>(sqlite3_column_double(totals.get(), 1));
    last_id = std::max<int64_t>(last_id, sqlite3_column_int64(totals.get(), 2));
    if (records > 0) spdlog::info("Spool: {} holds {} values from before; they are delivered first", shown(file), records);
    return true;
}

int64_t Spool::oldest_at() {
    if (!db || records == 0) return 0;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), "SELECT at FROM spool ORDER BY id LIMIT 1", -1, &raw, nullptr) != SQLITE_OK) return 0;
    Statement first(raw);
    return sqlite3_step(raw) == SQLITE_ROW ? sqlite3_column_int64(raw, 0) : 0;
}

bool Spool::move_aside(const std::string& why) {
    close();
    const std::string aside = file + ".corrupt-" + std::to_string(now_ms());
    std::error_code ec;
    fs::rename(file, aside, ec);
    if (ec) {
        spdlog::error("Spool: the buffer {} is not usable ({}) and cannot be moved aside: {}", shown(file), shown(why),
                      ec.message());
        return false;
    }
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(file + suffix, ec);
    spdlog::error("Spool: the buffer {} is not usable ({}); moved aside as {}, a new one is started", shown(file),
                  shown(why), shown(aside));
    return true;
}

void Spool::keep_reserve() {
    std::error_code ec;
    if (fs::exists(reserve_file, ec) || disk_nearly_full()) return;
    // Real blocks, not a hole: the point is that they are taken now and free later.
    std::ofstream out(reserve_file, std::ios::binary | std::ios::trunc);
    const std::string block(64 * 1024, '\0');
    for (uint64_t written = 0; out && written < reserve_bytes; written += block.size()) {
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    out.close();
    if (!out) fs::remove(reserve_file, ec);
}

void Spool::release_reserve() {
    std::error_code ec;
    fs::remove(reserve_file, ec);
}

bool Spool::disk_nearly_full() const {
    struct statvfs fsinfo {};
    if (statvfs(config.dir.c_str(), &fsinfo) != 0 || fsinfo.f_blocks == 0) return false;
    return static_cast<double>(fsinfo.f_bavail) < min_free_share * static_cast<double>(fsinfo.f_blocks);
}

size_t Spool::append(const std::vector<std::pair<std::string, std::string>>& messages, std::vector<int64_t>* ids) {
    if (!db || messages.empty()) return 0;
    if (disk_nearly_full()) {
        refused_for_disk += messages.size();
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_disk_warning) {
            next_disk_warning = now + warning_period;
            spdlog::warn("Spool: the file system of {} has less than 5 % free; {} values not buffered ({} in all)",
                         shown(config.dir), messages.size(), refused_for_disk);
        }
        return 0;
    }
    const int64_t at = now_ms();
    size_t stored = 0;
    uint64_t stored_bytes = 0;
    exec("BEGIN");
    for (const auto& [topic, payload] : messages) {
        sqlite3_stmt* st = insert_statement.get();
        sqlite3_reset(st);
        sqlite3_bind_int64(st, 1, last_id + 1 + static_cast<int64_t>(stored));
        sqlite3_bind_int64(st, 2, at);
        sqlite3_bind_text(st, 3, topic.data(), static_cast<int>(topic.size()), SQLITE_STATIC);
        sqlite3_bind_blob(st, 4, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
        if (sqlite3_step(st) != SQLITE_DONE) break;
        ++stored;
        stored_bytes += topic.size() + payload.size();
    }
    if (!exec("COMMIT")) {
        exec("ROLLBACK");
        spdlog::error("Spool: cannot store values in {}: {}", shown(file), sqlite3_errmsg(db.get()));
        return 0;
    }
    if (ids != nullptr) {
        for (size_t k = 1; k <= stored; ++k) ids->push_back(last_id + static_cast<int64_t>(k));
    }
    last_id += static_cast<int64_t>(stored);
    records += stored;
    bytes += stored_bytes;
    enforce_bounds();
    return stored;
}

std::vector<Spool::Record> Spool::next(int64_t after, size_t limit) {
    std::vector<Record> out;
    if (!db || limit == 0) return out;
    sqlite3_stmt* st = select_statement.get();
    sqlite3_reset(st);
    sqlite3_bind_int64(st, 1, after);
    sqlite3_bind_int64(st, 2, static_cast<int64_t>(limit));
    while (sqlite3_step(st) == SQLITE_ROW) {
        Record r;
        r.id = sqlite3_column_int64(st, 0);
        r.topic.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), sqlite3_column_bytes(st, 1));
        const void* blob = sqlite3_column_blob(st, 2);
        r.payload.assign(blob ? static_cast<const char*>(blob) : "", sqlite3_column_bytes(st, 2));
        out.push_back(std::move(r));
    }
    return out;
}

void Spool::delivered(int64_t id, size_t size) { done.emplace_back(id, size); }

bool Spool::flush() {
    if (!db || done.empty()) return true;
    int code = delete_done(done.size());
    if (code == SQLITE_OK) {
        if (delete_failures > 0) {
            spdlog::info("Spool: delivered values are deleted from {} again", shown(file));
            delete_failures = 0;
        }
        keep_reserve();
        return true;
    }
    const std::string why = sqlite3_errstr(code);
    // Out of space: the reserve makes room for this delete, done in small steps (and is taken
    // again once there is room).
    if (code == SQLITE_FULL) {
        release_reserve();
        exec("PRAGMA wal_checkpoint(TRUNCATE)");
        code = delete_done(full_disk_step);
        if (code == SQLITE_OK) {
            spdlog::error("Spool: deleting delivered values from {} failed ({}); done with the room kept for it",
                          shown(file), shown(why));
            delete_failures = 0;
            return true;
        }
    }
    ++delete_failures;
    const auto now = std::chrono::steady_clock::now();
    if (delete_failures == 1 || now >= next_delete_error) {
        next_delete_error = now + warning_period;
        spdlog::error("Spool: cannot delete {} delivered values from {}: {}; tried again (they are not sent again "
                      "while this process runs)",
                      done.size(), shown(file), shown(why));
    }
    return false;
}

int Spool::delete_done(size_t step) {
    // Acknowledgements come mostly in order: delete runs of consecutive ids at once.
    std::sort(done.begin(), done.end());
    size_t begin = 0;
    int rc = SQLITE_OK;
    while (begin < done.size() && rc == SQLITE_OK) {
        const size_t end = done.size() - begin > step ? begin + step : done.size();
        rc = delete_range(begin, end);
        if (rc != SQLITE_OK) break;
        // In small steps each is checkpointed and the log emptied, so that the next one
        // writes into the room this one gave back.
        if (step < done.size()) exec("PRAGMA wal_checkpoint(TRUNCATE)");
        begin = end;
    }
    done.erase(done.begin(), done.begin() + static_cast<std::ptrdiff_t>(begin));
    return rc;
}

int Spool::delete_range(size_t begin, size_t end) {
    if (!exec("BEGIN")) return sqlite3_errcode(db.get());
    uint64_t deleted = 0;
    uint64_t freed = 0;
    for (size_t first = begin; first < end;) {
        size_t last = first;
        uint64_t size = done[first].second;
        while (last + 1 < end && done[last + 1].first <= done[last].first + 1) size += done[++last].second;
        sqlite3_stmt* st = delete_statement.get();
        sqlite3_reset(st);
        sqlite3_bind_int64(st, 1, done[first].first);
        sqlite3_bind_int64(st, 2, done[last].first);
        const int rc = sqlite3_step(st);
        if (rc != SQLITE_DONE) {
            sqlite3_reset(st);
            exec("ROLLBACK");
            return rc;
        }
        const auto changes = static_cast<uint64_t>(sqlite3_changes(db.get()));
        deleted += changes;
        // Records the bounds dropped meanwhile are gone already; count only what went now.
        if (changes == last - first + 1) freed += size;
        first = last + 1;
    }
    if (!exec("COMMIT")) {
        const int rc = sqlite3_errcode(db.get());
        exec("ROLLBACK");
        return rc;
    }
    records -= std::min(records, deleted);
    bytes -= std::min(bytes, freed);
    return SQLITE_OK;
}

void Spool::enforce_bounds() {
    flush();  // delivered records leave first, so that they are not counted as dropped
    const uint64_t before = dropped_by_bounds;
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_age_check) {
        next_age_check = now + age_check_period;
        const int64_t oldest = now_ms() - static_cast<int64_t>(config.max_age_h) * 3600 * 1000;
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db.get(),
                               "SELECT COUNT(*), TOTAL(length(topic) + length(payload)) FROM spool WHERE at < ? AND id > ?",
                               -1, &raw, nullptr) == SQLITE_OK) {
            Statement old(raw);
            sqlite3_bind_int64(raw, 1, oldest);
            sqlite3_bind_int64(raw, 2, handed_through);
            if (sqlite3_step(raw) == SQLITE_ROW && sqlite3_column_int64(raw, 0) > 0) {
                const auto n = static_cast<uint64_t>(sqlite3_column_int64(raw, 0));
                const auto size = static_cast<uint64_t>(sqlite3_column_double(raw, 1));
                old.reset();
                const std::string sql = "DELETE FROM spool WHERE at < " + std::to_string(oldest) + " AND id > " +
                                        std::to_string(handed_through);
                if (exec(sql.c_str())) {
                    records -= std::min(records, n);
                    bytes -= std::min(bytes, size);
                    dropped_by_bounds += n;
                }
            }
        }
    }
    const uint64_t limit = config.max_mb << 20;
    while (bytes > limit && records > 0) {
        // The oldest first, a step at a time, until the rest fits.
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db.get(),
                               "SELECT id, length(topic) + length(payload) FROM spool WHERE id > ? ORDER BY id LIMIT ?",
                               -1, &raw, nullptr) != SQLITE_OK) {
            break;
        }
        Statement oldest(raw);
        sqlite3_bind_int64(raw, 1, handed_through);
        sqlite3_bind_int(raw, 2, drop_step);
        int64_t last = -1;
        uint64_t n = 0;
        uint64_t size = 0;
        while (size < bytes && bytes - size > limit && sqlite3_step(raw) == SQLITE_ROW) {
            last = sqlite3_column_int64(raw, 0);
            size += static_cast<uint64_t>(sqlite3_column_int64(raw, 1));
            ++n;
        }
        oldest.reset();
        if (last < 0) break;
        const std::string sql =
            "DELETE FROM spool WHERE id > " + std::to_string(handed_through) + " AND id <= " + std::to_string(last);
        if (!exec(sql.c_str())) break;
        records -= std::min(records, n);
        bytes -= std::min(bytes, size);
        dropped_by_bounds += n;
    }
    if (dropped_by_bounds != before && now >= next_expiry_warning) {
        next_expiry_warning = now + warning_period;
        spdlog::warn("Spool: the buffer {} is at its bounds (max_mb {}, max_age_h {}); the oldest values are dropped "
                     "({} so far)",
                     shown(file), config.max_mb, config.max_age_h, dropped_by_bounds);
    }
}

}  // namespace tarn
