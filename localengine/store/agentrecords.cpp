/*
 * Keeps per-system JSON texts in one SQLite table, system_agent, with one row per system key and
 * one column each for disks, disposal and firmware. Every public call first runs ensureTable,
 * which creates the table and adds the firmware column to older tables. Each store method upserts
 * only its own column through storeColumn, so an existing row keeps its other two values. Each
 * read goes through column and parses the text back, giving an empty result when nothing usable is
 * stored.
 */
#include "localengine/store/agentrecords.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

#include <sqlite3.h>

namespace kes {

bool AgentRecords::ensureTable() {
    if (!db_.isOpen()) return false;
    if (sqlite3_exec(db_.handle(),
                     "CREATE TABLE IF NOT EXISTS system_agent (key INTEGER PRIMARY KEY, "
                     "disks TEXT, disposal TEXT, firmware TEXT)",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
        return false;
    // Databases made before the firmware column get it.
    sqlite3_stmt* probe = nullptr;
    // Preparing a SELECT of the column fails only when the column is absent; LIMIT 0 means nothing
    // is read.
    const bool has = sqlite3_prepare_v2(db_.handle(), "SELECT firmware FROM system_agent LIMIT 0",
                                        -1, &probe, nullptr) == SQLITE_OK;
    sqlite3_finalize(probe);
    // The ALTER runs only when the probe failed, so an existing firmware column is never added
    // twice.
    return has || sqlite3_exec(db_.handle(), "ALTER TABLE system_agent ADD COLUMN firmware TEXT",
                               nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Returns an empty string when the table cannot be ensured, no row matches, or the value is NULL;
// callers parse that as empty JSON. The reset leaves the statement from db_ ready to step again.
QString AgentRecords::column(std::int32_t key, const char* sql) {
    if (!ensureTable()) return {};
    SqliteStatement& q = db_.statement(sql);
    q.bind(1, std::int64_t(key));
    QString out;
    if (q.step() == SQLITE_ROW && !q.isNull(0)) out = q.text(0);
    q.reset();
    return out;
}

// Binds the key to ?1 and the text to ?2; gives 1 when the table is unavailable, otherwise the
// result of execute().
std::int32_t AgentRecords::storeColumn(std::int32_t key, const char* sql, const QString& value) {
    if (!ensureTable()) return 1;
    SqliteStatement& q = db_.statement(sql);
    q.bind(1, std::int64_t(key)).bind(2, value);
    return q.execute();
}

// Sizes go in as doubles because JSON numbers are doubles, so sizes above 2^53 lose precision. A
// new row gets NULL for disposal and firmware.
std::int32_t AgentRecords::storeDisks(std::int32_t key, const std::vector<DiskInfo>& disks) {
    QJsonArray list;
    for (const DiskInfo& d : disks)
        list.append(QJsonObject{{QStringLiteral("device"), d.device},
                                {QStringLiteral("size"), double(d.size)},
                                {QStringLiteral("model"), d.model},
                                {QStringLiteral("serial"), d.serial}});
    return storeColumn(key,
                       "INSERT INTO system_agent (key, disks) VALUES (?1, ?2) "
                       "ON CONFLICT(key) DO UPDATE SET disks = excluded.disks",
                       QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact)));
}

// Unparseable or empty text yields an empty array, so an empty vector; a missing field reads as an
// empty string or size 0.
std::vector<DiskInfo> AgentRecords::disks(std::int32_t key) {
    const QString text = column(key, "SELECT disks FROM system_agent WHERE key = ?1");
    std::vector<DiskInfo> out;
    for (const QJsonValue& v : QJsonDocument::fromJson(text.toUtf8()).array()) {
        const QJsonObject o = v.toObject();
        out.push_back({o.value(QStringLiteral("device")).toString(),
                       qint64(o.value(QStringLiteral("size")).toDouble()),
                       o.value(QStringLiteral("model")).toString(),
                       o.value(QStringLiteral("serial")).toString()});
    }
    return out;
}

std::int32_t AgentRecords::storeDisposal(std::int32_t key, const QJsonObject& disposal) {
    QJsonObject o = disposal;
    // Replaces any "when" the caller already put in the object.
    o.insert(QStringLiteral("when"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    return storeColumn(key,
                       "INSERT INTO system_agent (key, disposal) VALUES (?1, ?2) "
                       "ON CONFLICT(key) DO UPDATE SET disposal = excluded.disposal",
                       QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
}

// Gives an empty object when nothing is stored or the text is not a JSON object.
QJsonObject AgentRecords::disposal(std::int32_t key) {
    return QJsonDocument::fromJson(
               column(key, "SELECT disposal FROM system_agent WHERE key = ?1").toUtf8())
        .object();
}

std::int32_t AgentRecords::storeFirmware(std::int32_t key, const QJsonObject& firmware) {
    return storeColumn(key,
                       "INSERT INTO system_agent (key, firmware) VALUES (?1, ?2) "
                       "ON CONFLICT(key) DO UPDATE SET firmware = excluded.firmware",
                       QString::fromUtf8(QJsonDocument(firmware).toJson(QJsonDocument::Compact)));
}

QJsonObject AgentRecords::firmware(std::int32_t key) {
    return QJsonDocument::fromJson(
               column(key, "SELECT firmware FROM system_agent WHERE key = ?1").toUtf8())
        .object();
}

// Deletes the whole row, so disks, disposal and firmware all go at once.
std::int32_t AgentRecords::forget(std::int32_t key) {
    if (!ensureTable()) return 1;
    SqliteStatement& q = db_.statement("DELETE FROM system_agent WHERE key = ?1");
    q.bind(1, std::int64_t(key));
    return q.execute();
}

} // namespace kes
