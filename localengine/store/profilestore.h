#pragma once
// The Profiles database: one row per profile in an SQLite file (ZBPROF.DBS). There are few
// profiles, so every record is also kept in memory; changes are written through at once.

#include "engine/records.h"
#include "localengine/store/sqlitedb.h"

#include <map>

namespace kes {

class ProfileStore {
public:
    static std::int32_t createEmpty(const QString& path);

    std::int32_t open(const QString& path);
    std::int32_t save() { return db_.save(); }
    std::int32_t close();
    bool isOpen() const { return db_.isOpen(); }

    const std::map<std::int32_t, ProfileRecord>& all() const { return profiles_; }
    const ProfileRecord* find(std::int32_t handle) const;
    // The handle of the profile with this name (case ignored), 0 when there is none.
    std::int32_t handleOfName(const QString& name) const;
    // The next handle after this one, 0 at the end.
    std::int32_t next(std::int32_t handle) const;

    // Adds a profile (its handle comes back) or replaces one. 16: the name is in use.
    std::int32_t put(std::int32_t& handle, const ProfileRecord& record);
    std::int32_t remove(std::int32_t handle);

    // The parameter strings of a record in one blob, and back.
    static QByteArray packParams(const ProfileRecord& record);
    static bool unpackParams(const QByteArray& blob, ProfileRecord& record);

private:
    SqliteDb db_;
    std::map<std::int32_t, ProfileRecord> profiles_;
};

} // namespace kes
