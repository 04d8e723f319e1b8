#pragma once
// What the deployment agents reported about each system, kept in the Systems database beside
// the system records (table system_agent, made on first use): the disk inventory of the
// last HELLO or registration message, the result of the last secure disposal, and the
// firmware facts of an agent's registration (UEFI, Secure Boot). All are JSON texts; the
// system record itself (DiskSize included) is not touched.

#include "localengine/live/registration.h"
#include "localengine/store/sqlitedb.h"

#include <QJsonObject>

#include <vector>

namespace kes {

class AgentRecords {
public:
    explicit AgentRecords(SqliteDb& db) : db_(db) {}

    std::int32_t storeDisks(std::int32_t key, const std::vector<DiskInfo>& disks);
    std::vector<DiskInfo> disks(std::int32_t key);
    // The disposal result as the agent sent it ("method", "passes", "bytes", "verified"),
    // with "when" (UTC, ISO 8601) added.
    std::int32_t storeDisposal(std::int32_t key, const QJsonObject& disposal);
    QJsonObject disposal(std::int32_t key);
    // How the PC started when its agent registered it: {"uefi": bool, "secureBoot": bool}.
    std::int32_t storeFirmware(std::int32_t key, const QJsonObject& firmware);
    QJsonObject firmware(std::int32_t key);
    std::int32_t forget(std::int32_t key);

private:
    bool ensureTable();
    QString column(std::int32_t key, const char* sql);
    std::int32_t storeColumn(std::int32_t key, const char* sql, const QString& value);

    SqliteDb& db_;
};

} // namespace kes
