#include "localengine/store/sqlitedb.h"

#include "engine/engine.h"

#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kes {

std::int32_t engineCodeForSqlite(int result) {
    switch (result & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
        return EngineCode::Ok;
    case SQLITE_CANTOPEN:
        return EngineCode::DatabaseMissing;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT:
    case SQLITE_SCHEMA:
    case SQLITE_MISMATCH:
        return EngineCode::DatabaseDamaged;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return EngineCode::DatabaseLocked;
    case SQLITE_NOMEM:
    case SQLITE_TOOBIG:
        return 4;
    case SQLITE_FULL:
        return EngineCode::DiskFull;
    case SQLITE_READONLY:
    case SQLITE_PERM:
        return EngineCode::DatabaseReadOnly;
    default:
        return 8;
    }
}

// ---- SqliteStatement -------------------------------------------------------------------

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    sqlite3_bind_text(stmt_, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, const QByteArray& blob) {
    sqlite3_bind_blob(stmt_, index, blob.constData(), int(blob.size()), SQLITE_TRANSIENT);
    return *this;
}

SqliteStatement& SqliteStatement::bindNull(int index) {
    sqlite3_bind_null(stmt_, index);
    return *this;
}

int SqliteStatement::step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_MISUSE; }

std::int32_t SqliteStatement::execute() {
    const int r = step();
    reset();
    return r == SQLITE_DONE ? EngineCode::Ok : engineCodeForSqlite(r);
}

void SqliteStatement::reset() {
    if (!stmt_)
        return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

std::int64_t SqliteStatement::integer(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

QString SqliteStatement::text(int column) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return p ? QString::fromUtf8(p, sqlite3_column_bytes(stmt_, column)) : QString();
}

QByteArray SqliteStatement::blob(int column) const {
    const void* p = sqlite3_column_blob(stmt_, column);
    return p ? QByteArray(static_cast<const char*>(p), sqlite3_column_bytes(stmt_, column))
             : QByteArray();
}

bool SqliteStatement::isNull(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

// ---- SqliteDb --------------------------------------------------------------------------

namespace {

constexpr char kSqliteMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                   'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
constexpr qint64 kHeaderSize = 100;
constexpr qint64 kPageSizeOffset = 16;
constexpr qint64 kApplicationIdOffset = 68;

enum class Recognition { Ours, NotOurs, Unreadable };

// Reads the database header straight from the file, without SQLite: SQLite would happily
// take an empty or foreign file as a database and write its own header into it the moment
// the journal mode is set or a write transaction begins. Ours: the SQLite header, a valid
// page size, a size of whole pages (one at least) and our application id.
Recognition recognise(const QString& path, std::uint32_t applicationId) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Recognition::Unreadable;
    const QByteArray header = file.read(kHeaderSize);
    if (file.error() != QFileDevice::NoError)
        return Recognition::Unreadable;
    if (header.size() < kHeaderSize ||
        !header.startsWith(QByteArrayView(kSqliteMagic, sizeof kSqliteMagic)))
        return Recognition::NotOurs;
    // A database is whole pages, page 1 at least (the page size 1 stands for 65536).
    const qint64 pageSizeField = qint64(std::uint8_t(header[kPageSizeOffset])) << 8 |
                                 std::uint8_t(header[kPageSizeOffset + 1]);
    const qint64 pageSize = pageSizeField == 1 ? 65536 : pageSizeField;
    if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0 || file.size() < pageSize ||
        file.size() % pageSize != 0)
        return Recognition::NotOurs;
    std::uint32_t id = 0;
    for (qint64 i = 0; i < 4; ++i)
        id = id << 8 | std::uint8_t(header[kApplicationIdOffset + i]);
    return id == applicationId ? Recognition::Ours : Recognition::NotOurs;
}

} // namespace

SqliteDb::~SqliteDb() { close(); }

std::int32_t SqliteDb::create(const QString& path, std::uint32_t applicationId,
                              const char* schemaSql) {
    const QByteArray native = QFile::encodeName(path);
    // The owner alone may read the file: it holds passwords.
    const int fd = ::open(native.constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno == ENOSPC ? EngineCode::DiskFull
               : errno == EEXIST ? EngineCode::DatabaseDamaged
                                 : EngineCode::DatabaseReadOnly;
    ::close(fd);

    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(native.constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) {
        const std::string sql = "PRAGMA journal_mode=WAL; PRAGMA application_id=" +
                                std::to_string(applicationId) + "; BEGIN; " + schemaSql +
                                "; COMMIT; PRAGMA wal_checkpoint(TRUNCATE);";
        rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    if (rc != SQLITE_OK) {
        QFile::remove(path);
        return engineCodeForSqlite(rc);
    }
    return EngineCode::Ok;
}

std::int32_t SqliteDb::open(const QString& path, std::uint32_t applicationId) {
    close();
    if (!QFileInfo::exists(path))
        return EngineCode::DatabaseMissing;
    // Nothing is written into a file before it is known to be ours. A file that cannot be
    // read at all is left to SQLite, which answers the same way for it as for any other
    // file it cannot open.
    if (recognise(path, applicationId) == Recognition::NotOurs)
        return EngineCode::DatabaseDamaged;
    const QByteArray native = QFile::encodeName(path);
    // The connection is only ever used under its owner's lock: SQLite's own locking per call
    // is not needed.
    int rc = sqlite3_open_v2(native.constData(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    auto fail = [&](int result) {
        sqlite3_close(db_);
        db_ = nullptr;
        return engineCodeForSqlite(result);
    };
    if (rc != SQLITE_OK)
        return fail(rc);
    sqlite3_extended_result_codes(db_, 0);
    // Exclusive hold before the first read (a write-ahead log then needs no shared-memory
    // file). Setting the locking mode writes nothing.
    rc = sqlite3_exec(db_, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return fail(rc);
    // The application id once more, as SQLite sees page 1 (a write-ahead log included),
    // still before anything is written.
    sqlite3_stmt* s = nullptr;
    rc = sqlite3_prepare_v2(db_, "PRAGMA application_id", -1, &s, nullptr);
    if (rc != SQLITE_OK)
        return fail(rc);
    rc = sqlite3_step(s);
    const bool ours = rc == SQLITE_ROW && std::uint32_t(sqlite3_column_int64(s, 0)) == applicationId;
    sqlite3_finalize(s);
    if (rc != SQLITE_ROW)
        return fail(rc);
    if (!ours)
        return fail(SQLITE_NOTADB);
    // Write-ahead log and full sync, then the write transaction that holds the file. Until
    // endBulkRead() pages are read through a memory map of the file.
    rc = sqlite3_exec(db_,
                      "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON; "
                      "PRAGMA cache_size=-32768; PRAGMA mmap_size=1073741824;",
                      nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return fail(rc);
    rc = sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return fail(rc);
    return EngineCode::Ok;
}

void SqliteDb::endBulkRead() {
    if (db_)
        sqlite3_exec(db_, "PRAGMA mmap_size=0", nullptr, nullptr, nullptr);
}

std::int32_t SqliteDb::save() {
    if (!db_)
        return EngineCode::DatabaseMissing;
    int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return engineCodeForSqlite(rc);
    rc = sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    return engineCodeForSqlite(rc);
}

std::int32_t SqliteDb::close() {
    if (!db_)
        return EngineCode::Ok;
    finalizeAll();
    if (!sqlite3_get_autocommit(db_))
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    const int rc = sqlite3_close(db_);
    db_ = nullptr;
    return engineCodeForSqlite(rc);
}

void SqliteDb::finalizeAll() {
    for (auto& [sql, st] : statements_)
        sqlite3_finalize(st.handle());
    statements_.clear();
}

SqliteStatement& SqliteDb::statement(const char* sql) {
    auto it = statements_.find(std::string_view(sql));
    if (it == statements_.end()) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK ||
            !s) {
            // Not kept: a statement that failed to prepare (a table not made yet) is tried
            // again next time. Stepping the empty one answers an error.
            sqlite3_finalize(s);
            failed_ = SqliteStatement();
            return failed_;
        }
        it = statements_.emplace(sql, SqliteStatement(s)).first;
    }
    it->second.reset();
    return it->second;
}

std::int64_t SqliteDb::lastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }

std::int32_t SqliteDb::insertedKey() const {
    const std::int64_t id = lastInsertRowId();
    return id > 0 && id <= std::numeric_limits<std::int32_t>::max() ? std::int32_t(id) : 0;
}

} // namespace kes
