#pragma once
// A small wrapper over one SQLite database file as the engine holds it.
//
// The file is held exclusively from open to close: the connection uses the exclusive
// locking mode and keeps a write transaction open, so a second engine (in this process or
// another) gets EngineCode::DatabaseLocked when it opens the file. Every change made in
// between is visible at once through this connection and becomes durable at save(), which
// commits and opens the next transaction. close() without save() rolls back, so the file
// keeps its last saved state; so does a crash or a kill at any moment (write-ahead log with
// full sync).
//
// SQLite result codes map onto the console's table: a missing file 1, a damaged file or one
// that is not ours 2, locked 3, out of memory 4, disk full 6, read-only 7, other I/O 8.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace kes {

std::int32_t engineCodeForSqlite(int sqliteResult);

class SqliteStatement {
public:
    SqliteStatement() = default;
    explicit SqliteStatement(sqlite3_stmt* stmt) : stmt_(stmt) {}

    SqliteStatement& bind(int index, std::int64_t value);
    SqliteStatement& bind(int index, const QString& text);
    SqliteStatement& bind(int index, const QByteArray& blob);
    SqliteStatement& bindNull(int index);

    // Runs one step: SQLITE_ROW, SQLITE_DONE or an error code.
    int step();
    // Runs a statement that returns no rows and resets it: 0, or the mapped failure.
    std::int32_t execute();
    void reset();

    std::int64_t integer(int column) const;
    QString text(int column) const;
    QByteArray blob(int column) const;
    bool isNull(int column) const;

    sqlite3_stmt* handle() const { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

class SqliteDb {
public:
    SqliteDb() = default;
    ~SqliteDb();
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;

    // Creates a new, empty database file readable by its owner only, with the schema. Fails
    // when the file exists.
    static std::int32_t create(const QString& path, std::uint32_t applicationId,
                               const char* schemaSql);

    // Opens an existing file and takes it. The file must carry the application id: its
    // header is read first, straight from the file, and a file that is not an SQLite
    // database of whole pages with this id (empty, foreign, cut short, text) answers 2 with
    // not one byte written into it and no journal left beside it.
    std::int32_t open(const QString& path, std::uint32_t applicationId);
    // Right after open, pages are read through a memory map of the file: a first read of the
    // whole table copies nothing into the page cache and allocates nothing per page. The map
    // is let go here, once that read is done: reads inside a long write transaction (and
    // the page cache they fill) cost less without it on a large file.
    void endBulkRead();
    std::int32_t save();
    // Rolls back what was not saved and lets the file go.
    std::int32_t close();
    bool isOpen() const { return db_ != nullptr; }

    // A prepared statement, cached by its text for the life of the connection; the
    // statement comes back reset with its bindings cleared.
    SqliteStatement& statement(const char* sql);
    sqlite3* handle() const { return db_; }
    std::int64_t lastInsertRowId() const;
    // The key of the row just inserted, 0 when it does not fit a positive 32-bit key.
    std::int32_t insertedKey() const;

private:
    void finalizeAll();

    sqlite3* db_ = nullptr;
    std::map<std::string, SqliteStatement, std::less<>> statements_; // found without a copy
    SqliteStatement failed_;
};

} // namespace kes
