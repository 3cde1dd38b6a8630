#include "mqtt/spool.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>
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
    if (ec) {
        spdlog::error("Spool: cannot make the buffer folder {}: {}; values are not buffered", shown(config.dir),
                      ec.message());
        return;
    }
    if (open_file()) return;
    // A file that is no buffer (garbage, torn) never stops the service: keep it for a look
    // and start afresh.
    move_aside(db ? sqlite3_errmsg(db.get()) : "cannot open it");
    if (!open_file()) {
        spdlog::error("Spool: cannot start a new buffer {}: {}; values are not buffered", shown(file),
                      db ? sqlite3_errmsg(db.get()) : "cannot open it");
        insert_statement.reset();
        select_statement.reset();
        delete_statement.reset();
        db.reset();
    }
}

Spool::~Spool() {
    try {
        flush();
    } catch (...) {
    }
    insert_statement.reset();
    select_statement.reset();
    delete_statement.reset();
    db.reset();
}

bool Spool::exec(const char* sql) { return sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool Spool::open_file() {
    insert_statement.reset();
    select_statement.reset();
    delete_statement.reset();
    db.reset();
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    db.reset(raw);  // a handle comes back even on failure and must be closed
    if (rc != SQLITE_OK) return false;
    sqlite3_busy_timeout(db.get(), 1000);
    // WAL with NORMAL sync: a crash of the process loses nothing committed; one sync per
    // checkpoint, not per transaction.
    if (!exec("PRAGMA journal_mode=WAL") || !exec("PRAGMA synchronous=NORMAL") ||
        !exec("CREATE TABLE IF NOT EXISTS spool(id INTEGER PRIMARY KEY, at INTEGER NOT NULL, topic TEXT NOT NULL, "
              "payload BLOB NOT NULL)")) {
        return false;
    }
    return prepare();
}

bool Spool::prepare() {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), "INSERT INTO spool(at, topic, payload) VALUES(?, ?, ?)", -1, &raw, nullptr) !=
        SQLITE_OK) {
        return false;
    }
    insert_statement.reset(raw);
    if (sqlite3_prepare_v2(db.get(), "SELECT id, topic, payload FROM spool WHERE id > ? ORDER BY id LIMIT ?", -1, &raw,
                           nullptr) != SQLITE_OK) {
        return false;
    }
    select_statement.reset(raw);
    if (sqlite3_prepare_v2(db.get(), "DELETE FROM spool WHERE id = ?", -1, &raw, nullptr) != SQLITE_OK) return false;
    delete_statement.reset(raw);
    // Reading every record once also finds a file that is torn in the middle.
    Statement totals;
    if (sqlite3_prepare_v2(db.get(), "SELECT COUNT(*), TOTAL(length(topic) + length(payload)) FROM spool", -1, &raw,
                           nullptr) != SQLITE_OK) {
        return false;
    }
    totals.reset(raw);
    if (sqlite3_step(totals.get()) != SQLITE_ROW) return false;
    records = static_cast<uint64_t>(sqlite3_column_int64(totals.get(), 0));
    bytes = static_cast<uint64_t>(sqlite3_column_double(totals.get(), 1));
    if (records > 0) spdlog::info("Spool: {} holds {} values from before; they are delivered first", shown(file), records);
    return true;
}

void Spool::move_aside(const std::string& why) {
    insert_statement.reset();
    select_statement.reset();
    delete_statement.reset();
    db.reset();
    const std::string aside = file + ".corrupt-" + std::to_string(now_ms());
    std::error_code ec;
    fs::rename(file, aside, ec);
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(file + suffix, ec);
    spdlog::error("Spool: the buffer {} is not usable ({}); moved aside as {}, a new one is started", shown(file),
                  shown(why), shown(aside));
}

bool Spool::disk_nearly_full() const {
    struct statvfs fsinfo {};
    if (statvfs(config.dir.c_str(), &fsinfo) != 0 || fsinfo.f_blocks == 0) return false;
    return static_cast<double>(fsinfo.f_bavail) < min_free_share * static_cast<double>(fsinfo.f_blocks);
}

size_t Spool::append(const std::vector<std::pair<std::string, std::string>>& messages) {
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
    exec("BEGIN");
    for (const auto& [topic, payload] : messages) {
        sqlite3_stmt* st = insert_statement.get();
        sqlite3_reset(st);
        sqlite3_bind_int64(st, 1, at);
        sqlite3_bind_text(st, 2, topic.data(), static_cast<int>(topic.size()), SQLITE_STATIC);
        sqlite3_bind_blob(st, 3, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
        if (sqlite3_step(st) != SQLITE_DONE) break;
        ++stored;
        bytes += topic.size() + payload.size();
    }
    if (!exec("COMMIT")) {
        exec("ROLLBACK");
        spdlog::error("Spool: cannot store values in {}: {}", shown(file), sqlite3_errmsg(db.get()));
        return 0;
    }
    records += stored;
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

void Spool::flush() {
    if (!db || done.empty()) return;
    exec("BEGIN");
    for (const auto& [id, size] : done) {
        sqlite3_stmt* st = delete_statement.get();
        sqlite3_reset(st);
        sqlite3_bind_int64(st, 1, id);
        if (sqlite3_step(st) == SQLITE_DONE && sqlite3_changes(db.get()) > 0) {
            --records;
            bytes -= std::min<uint64_t>(bytes, size);
        }
    }
    if (!exec("COMMIT")) exec("ROLLBACK");
    done.clear();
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
