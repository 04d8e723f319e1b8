#include "localengine/store/searchindex.h"

#include "localengine/store/sqlitedb.h"

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <string>

namespace kes {
namespace {

constexpr int kFormat = 1;
// The format number while every entry waits to be written again from the systems: a batch
// that changes more of the site than a fold would change one by one says so once instead of
// noting each key.
constexpr int kStale = -1;

// The joined text of a systems row (alias s) as search_text holds it.
const std::string& joinedText() {
    static const std::string s = [] {
        std::string out;
        for (const char* c : SearchIndex::kColumns)
            out +=
                (out.empty() ? "" : " || char(31) || ") + std::string("coalesce(s.") + c + ", '')";
        return out;
    }();
    return s;
}

const std::string& schema() {
    static const std::string s = [] {
        std::string cols;
        for (const char* c : SearchIndex::kColumns)
            cols += (cols.empty() ? "" : ", ") + std::string(c);
        return "CREATE TABLE search_text (key INTEGER PRIMARY KEY, text TEXT NOT NULL);"
               "CREATE VIRTUAL TABLE search_index USING fts5(text, content='search_text', "
               "content_rowid='key', tokenize='trigram', detail=none, columnsize=0);"
               "CREATE TABLE search_pending (key INTEGER PRIMARY KEY);"
               "CREATE TABLE search_state (format INTEGER NOT NULL);"
               "INSERT INTO search_state VALUES (" +
               std::to_string(kFormat) +
               ");"
               "CREATE TRIGGER search_note_insert AFTER INSERT ON systems BEGIN "
               "INSERT OR IGNORE INTO search_pending VALUES (new.key); END;"
               "CREATE TRIGGER search_note_delete AFTER DELETE ON systems BEGIN "
               "INSERT OR IGNORE INTO search_pending VALUES (old.key); END;"
               "CREATE TRIGGER search_note_update AFTER UPDATE OF " +
               cols +
               " ON systems BEGIN INSERT OR IGNORE INTO search_pending VALUES (new.key); END;";
    }();
    return s;
}

constexpr const char* kDropAll = "DROP TRIGGER IF EXISTS search_note_insert;"
                                 "DROP TRIGGER IF EXISTS search_note_delete;"
                                 "DROP TRIGGER IF EXISTS search_note_update;"
                                 "DROP TABLE IF EXISTS search_index;"
                                 "DROP TABLE IF EXISTS search_text;"
                                 "DROP TABLE IF EXISTS search_pending;"
                                 "DROP TABLE IF EXISTS search_state;";

// One integer from a statement prepared for this call (the tables may not exist).
std::optional<std::int64_t> queryInt(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        return std::nullopt;
    }
    std::optional<std::int64_t> out;
    if (sqlite3_step(st) == SQLITE_ROW) out = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return out;
}

bool exec(sqlite3* db, const std::string& sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Runs the statements inside a savepoint: all of them, or none.
bool atomically(sqlite3* db, const std::string& sql) {
    if (!exec(db, "SAVEPOINT search_index_work")) return false;
    if (exec(db, sql)) return exec(db, "RELEASE search_index_work");
    exec(db, "ROLLBACK TO search_index_work");
    exec(db, "RELEASE search_index_work");
    return false;
}

} // namespace

SearchIndex::Trust SearchIndex::trust() const {
    sqlite3* db = db_.handle();
    const auto objects = queryInt(
        db, "SELECT count(*) FROM sqlite_master WHERE name IN ('search_text', 'search_index', "
            "'search_pending', 'search_state', 'search_note_insert', 'search_note_delete', "
            "'search_note_update')");
    if (objects != 7) return Trust::None;
    if (queryInt(db, "SELECT count(*) FROM search_state") != 1) return Trust::None;
    const auto format = queryInt(db, "SELECT format FROM search_state");
    if (format != kFormat && format != kStale) return Trust::None;
    // As many trusted entries as trusted systems (none to count when all are to be written
    // again). Each table is counted whole (SQLite counts the cells of its pages without
    // reading a row) and its pending keys, few as a rule, are taken off by lookup (CROSS
    // JOIN keeps them the outer loop).
    if (format == kFormat) {
        const auto difference = queryInt(
            db, "SELECT ((SELECT count(*) FROM search_text) - (SELECT count(*) FROM "
                "search_pending p CROSS JOIN search_text t ON t.key = p.key)) - ((SELECT "
                "count(*) FROM systems) - (SELECT count(*) FROM search_pending p CROSS JOIN "
                "systems s ON s.key = p.key))");
        if (difference != 0) return Trust::None;
    }
    // The FTS5 table reads its own structure for any query: one that fails is damaged.
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT rowid FROM search_index WHERE search_index MATCH 'abc' "
                           "LIMIT 1",
                           -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        return Trust::None;
    }
    const int r = sqlite3_step(st);
    sqlite3_finalize(st);
    if (r != SQLITE_ROW && r != SQLITE_DONE) return Trust::None;
    return format == kStale ? Trust::Stale : Trust::Entries;
}

bool SearchIndex::stale() const {
    auto& st = db_.statement("SELECT format FROM search_state");
    const bool out = st.step() == SQLITE_ROW && st.integer(0) == kStale;
    st.reset();
    return out;
}

bool SearchIndex::refill() {
    ++rebuilds_;
    return atomically(
        db_.handle(),
        "DELETE FROM search_text; INSERT INTO search_text (key, text) SELECT s.key, " +
            joinedText() +
            " FROM systems s; INSERT INTO search_index(search_index) "
            "VALUES ('rebuild'); DELETE FROM search_pending; UPDATE search_state SET format "
            "= " + std::to_string(kFormat) + ";");
}

// Takes out an FTS5 table too damaged to be opened (DROP TABLE needs to open it): its
// schema row goes, the schema is read again, and its shadow tables are dropped as tables.
static bool removeUnopenableIndex(sqlite3* db) {
    const auto version = queryInt(db, "PRAGMA schema_version");
    if (!version) return false;
    return atomically(db,
                      "PRAGMA writable_schema=ON;"
                      "DELETE FROM sqlite_master WHERE type = 'table' AND name = 'search_index';"
                      "PRAGMA writable_schema=OFF;"
                      "PRAGMA schema_version=" +
                          std::to_string(*version + 1) +
                          ";"
                          "DROP TABLE IF EXISTS search_index_data;"
                          "DROP TABLE IF EXISTS search_index_idx;"
                          "DROP TABLE IF EXISTS search_index_config;"
                          "DROP TABLE IF EXISTS search_index_docsize;"
                          "DROP TABLE IF EXISTS search_index_content;");
}

bool SearchIndex::rebuild() {
    sqlite3* db = db_.handle();
    const std::string anew = std::string(kDropAll) + schema();
    usable_ =
        (atomically(db, anew) || (removeUnopenableIndex(db) && atomically(db, anew))) && refill();
    return usable_;
}

void SearchIndex::open(bool commit) {
    usable_ = trust() != Trust::None || rebuild();
    if (commit) db_.save();
}

void SearchIndex::close() {
    usable_ = false;
    updatesNoted_ = 0;
    updateTrigger_.clear();
    notes_.clear();
}

// Below this many searched updates in a transaction the trigger notes them: setting it aside
// and back costs two schema changes, more than a few trigger runs.
constexpr std::size_t kNotesAfter = 128;

void SearchIndex::noteUpdate(std::int32_t key) {
    if (updateTrigger_.empty()) {
        if (++updatesNoted_ != kNotesAfter) return; // tried once per transaction
        sqlite3* db = db_.handle();
        sqlite3_stmt* st = nullptr;
        std::string text;
        if (sqlite3_prepare_v2(db,
                               "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = "
                               "'search_note_update'",
                               -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
            text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        // No trigger (a file from before the index, or one damaged): nothing to set aside,
        // the check at first use finds it.
        if (text.empty() || !exec(db, "DROP TRIGGER search_note_update")) return;
        updateTrigger_ = std::move(text);
    }
    notes_.push_back(key);
}

void SearchIndex::writeNotes(std::size_t systems) {
    updatesNoted_ = 0;
    if (updateTrigger_.empty()) return;
    std::sort(notes_.begin(), notes_.end());
    notes_.erase(std::unique(notes_.begin(), notes_.end()), notes_.end());
    sqlite3* db = db_.handle();
    // As many as a fold would rebuild the index for: every entry is marked instead (an index
    // marked already needs no notes).
    bool marked = stale();
    if (!marked && notes_.size() * kRefillShare > systems)
        marked = exec(db, "UPDATE search_state SET format = " + std::to_string(kStale));
    if (!marked) {
        auto& st = db_.statement("INSERT OR IGNORE INTO search_pending VALUES (?)");
        for (std::int32_t key : notes_)
            st.bind(1, std::int64_t(key)).execute();
    }
    // A rollback to a savepoint may have brought the trigger back already.
    if (queryInt(db, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name = "
                     "'search_note_update'") == 0)
        exec(db, updateTrigger_);
    updateTrigger_.clear();
    notes_.clear();
}

std::int64_t SearchIndex::pendingCount() const {
    if (!usable_) return 0;
    auto& st = db_.statement("SELECT count(*) FROM search_pending");
    const std::int64_t n = st.step() == SQLITE_ROW ? st.integer(0) : 0;
    st.reset();
    return n;
}

std::vector<std::int32_t> SearchIndex::pendingKeys() const {
    std::vector<std::int32_t> keys;
    if (!usable_) return keys;
    auto& st = db_.statement("SELECT key FROM search_pending ORDER BY key");
    while (st.step() == SQLITE_ROW)
        keys.push_back(std::int32_t(st.integer(0)));
    st.reset();
    return keys;
}

void SearchIndex::fold(std::size_t systems) {
    if (!usable_) return;
    const bool all = stale();
    const std::int64_t pending = all ? std::int64_t(systems) : pendingCount();
    if (pending == 0 && !all) return;
    bool ok;
    if (all || std::size_t(pending) * kRefillShare > systems) {
        ok = refill(); // rebuilding beats that many single changes
    } else {
        // Statements prepared once and kept: a save usually brings one or two entries.
        static const std::string steps[] = {
            "INSERT INTO search_index(search_index, rowid, text) SELECT 'delete', key, text "
            "FROM search_text WHERE key IN (SELECT key FROM search_pending)",
            "DELETE FROM search_text WHERE key IN (SELECT key FROM search_pending)",
            "INSERT INTO search_text (key, text) SELECT s.key, " + joinedText() +
                " FROM systems s WHERE s.key IN (SELECT key FROM search_pending)",
            "INSERT INTO search_index(rowid, text) SELECT key, text FROM search_text WHERE key "
            "IN (SELECT key FROM search_pending)",
            "DELETE FROM search_pending"};
        sqlite3* db = db_.handle();
        ok = exec(db, "SAVEPOINT search_index_work");
        for (const std::string& step : steps)
            ok = ok && db_.statement(step.c_str()).execute() == 0;
        if (ok) {
            ok = exec(db, "RELEASE search_index_work");
        } else {
            exec(db, "ROLLBACK TO search_index_work");
            exec(db, "RELEASE search_index_work");
        }
    }
    if (!ok) rebuild();
}

bool SearchIndex::runMatch(const QString& query, std::vector<std::int32_t>& keys) const {
    keys.clear();
    auto& st = db_.statement("SELECT rowid FROM search_index WHERE search_index MATCH ?");
    st.bind(1, query);
    int r;
    while ((r = st.step()) == SQLITE_ROW)
        keys.push_back(std::int32_t(st.integer(0)));
    st.reset();
    return r == SQLITE_DONE;
}

bool SearchIndex::match(const QString& query, std::vector<std::int32_t>& keys) {
    if (!usable_) return false;
    ++queries_;
    if (runMatch(query, keys)) return true;
    return rebuild() && runMatch(query, keys);
}

bool SearchIndex::verify() const {
    if (!usable_) return false;
    const Trust t = trust();
    if (t == Trust::None) return false;
    sqlite3* db = db_.handle();
    if (!exec(db, "INSERT INTO search_index(search_index, rank) VALUES ('integrity-check', 1)"))
        return false;
    if (t == Trust::Stale) return true; // no entry is trusted: nothing to compare
    const auto wrong = queryInt(
        db, ("SELECT count(*) FROM systems s LEFT JOIN search_text t ON t.key = s.key WHERE "
             "s.key NOT IN (SELECT key FROM search_pending) AND (t.key IS NULL OR t.text IS NOT " +
             joinedText() + ")")
                .c_str());
    const auto extra = queryInt(
        db, "SELECT count(*) FROM search_text WHERE key NOT IN (SELECT key FROM search_pending) "
            "AND key NOT IN (SELECT key FROM systems)");
    return wrong == 0 && extra == 0;
}

} // namespace kes
