/*
 * Keeps profiles in an SQLite table whose columns come from the profile field table plus a Params
 * blob, with an in-memory map by handle mirroring the rows. open loads every row into the map,
 * turning each column into record bytes through fieldImage. put and remove run their SQL first and
 * change the map only once it succeeds, so the map never holds a change the database refused.
 * Column i of the generated SQL is field i, Params follows the fields and handle follows Params;
 * reading and binding both rely on this order.
 */
#include "localengine/store/profilestore.h"

#include "engine/engine.h"
#include "localengine/store/fieldtable.h"

#include <QDataStream>
#include <QIODevice>

#include <sqlite3.h>

#include <limits>

namespace kes {
namespace {

constexpr std::uint32_t kProfilesApplicationId = 0x4B535031; // "KSP1"

struct Sql {
    std::string schema, selectAll, insert, update;
};

const Sql& sql() {
    // Built once. For n fields, selectAll returns Params as column n and handle as column n + 1,
    // insert takes n + 1 parameters, and update takes n + 2 with the handle last.
    static const Sql s = [] {
        Sql q;
        std::string cols, params, sets, defs;
        const auto& fields = profileFields();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const std::string c = fields[i].column.toStdString();
            cols += c + ", ";
            params += "?, ";
            sets += c + " = ?, ";
            // Text columns default to '' and number columns to 0. Byte columns stay nullable
            // because put stores an empty byte field as NULL.
            defs += ", " + c +
                    (fields[i].kind == FieldKind::Text    ? " TEXT NOT NULL DEFAULT ''"
                     : fields[i].kind == FieldKind::Bytes ? " BLOB"
                                                          : " INTEGER NOT NULL DEFAULT 0");
        }
        q.schema = "CREATE TABLE profiles (handle INTEGER PRIMARY KEY" + defs + ", Params BLOB)";
        q.selectAll = "SELECT " + cols + "Params, handle FROM profiles ORDER BY handle";
        q.insert = "INSERT INTO profiles (" + cols + "Params) VALUES (" + params + "?)";
        q.update = "UPDATE profiles SET " + sets + "Params = ? WHERE handle = ?";
        return q;
    }();
    return s;
}

} // namespace

std::int32_t ProfileStore::createEmpty(const QString& path) {
    return SqliteDb::create(path, kProfilesApplicationId, sql().schema.c_str());
}

QByteArray ProfileStore::packParams(const ProfileRecord& record) {
    QByteArray blob;
    QDataStream out(&blob, QIODevice::WriteOnly);
    bool any = false;
    // All 6 × ParamCount strings are written in array-then-index order, even empty ones, so
    // unpackParams can read them back by position.
    for (int a = 0; a < 6; ++a)
        for (int i = 0; i < ProfileRecord::ParamCount; ++i) {
            const QByteArray s = record.paramBytes(ParamArray(a), i);
            any = any || !s.isEmpty();
            out << s;
        }
    // When every string is empty the blob is dropped, and put stores NULL instead.
    return any ? blob : QByteArray();
}

bool ProfileStore::unpackParams(const QByteArray& blob, ProfileRecord& record) {
    // An empty blob leaves the record's parameters untouched.
    if (blob.isEmpty())
        return true;
    QDataStream in(blob);
    for (int a = 0; a < 6; ++a)
        for (int i = 0; i < ProfileRecord::ParamCount; ++i) {
            QByteArray s;
            in >> s;
            // A stream error (including a blob cut short) or a string longer than 1024 bytes
            // rejects the blob. open then discards everything it loaded.
            if (in.status() != QDataStream::Ok || s.size() > 1024)
                return false;
            record.setParamBytes(ParamArray(a), i, s);
        }
    return true;
}

std::int32_t ProfileStore::open(const QString& path) {
    // Closing first drops the profiles of an earlier file, so the map holds only this file's rows.
    close();
    std::int32_t rc = db_.open(path, kProfilesApplicationId);
    if (rc != EngineCode::Ok)
        return rc;
    const auto& fields = profileFields();
    auto& st = db_.statement(sql().selectAll.c_str());
    int r;
    while ((r = st.step()) == SQLITE_ROW) {
        ProfileRecord rec;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const auto& f = fields[i];
            QVariant v = f.kind == FieldKind::Text    ? QVariant(st.text(int(i)))
                         : f.kind == FieldKind::Bytes ? QVariant(st.blob(int(i)))
                                                      : QVariant(qint64(st.integer(int(i))));
            // Each column value becomes record bytes as fieldImage writes them. For example, an
            // empty byte column becomes zeros.
            rec.overwrite(f.offset, fieldImage(f, v));
        }
        if (!unpackParams(st.blob(int(fields.size())), rec)) {
            // A bad Params blob ends the read as if SQLite had reported corruption.
            r = SQLITE_CORRUPT;
            break;
        }
        profiles_[std::int32_t(st.integer(int(fields.size()) + 1))] = rec;
    }
    st.reset();
    // Any result other than SQLITE_DONE, whether a step error or the forced corruption, closes the
    // store. A code that maps to Ok is returned as DatabaseDamaged, so a failed open never reports
    // success.
    if (r != SQLITE_DONE) {
        const std::int32_t code = engineCodeForSqlite(r);
        close();
        return code == EngineCode::Ok ? EngineCode::DatabaseDamaged : code;
    }
    return EngineCode::Ok;
}

std::int32_t ProfileStore::close() {
    profiles_.clear();
    return db_.close();
}

const ProfileRecord* ProfileStore::find(std::int32_t handle) const {
    auto it = profiles_.find(handle);
    return it == profiles_.end() ? nullptr : &it->second;
}

std::int32_t ProfileStore::handleOfName(const QString& name) const {
    // Names are compared trimmed and case-insensitively, so " Lab " matches "LAB". The first match
    // in ascending handle order wins.
    const QString wanted = name.trimmed();
    for (const auto& [h, p] : profiles_)
        if (p.ProfileName().trimmed().compare(wanted, Qt::CaseInsensitive) == 0)
            return h;
    return 0;
}

std::int32_t ProfileStore::next(std::int32_t handle) const {
    // upper_bound yields the first handle strictly greater than the one given. next(0) therefore
    // starts a walk at the smallest positive handle, and 0 ends it.
    auto it = profiles_.upper_bound(handle);
    return it == profiles_.end() ? 0 : it->first;
}

std::int32_t ProfileStore::put(std::int32_t& handle, const ProfileRecord& record) {
    // Handle 0 asks for a new row; any other handle must already be loaded.
    const bool isNew = handle == 0;
    if (!isNew && !find(handle))
        return EngineCode::DatabaseDamaged;
    const std::int32_t other = handleOfName(record.ProfileName());
    // A profile may keep its own name; only a different profile holding the name blocks the write.
    if (other != 0 && other != handle)
        return EngineCode::DuplicateProfileName;
    auto& st = db_.statement(isNew ? sql().insert.c_str() : sql().update.c_str());
    const auto& fields = profileFields();
    const QByteArrayView image = record.bytes();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const QVariant v = fieldValue(fields[i], image);
        // Field i binds to parameter i + 1. An all-zero byte field reads back as empty and is
        // stored as NULL, matching the nullable column.
        if (fields[i].kind == FieldKind::Text)
            st.bind(int(i) + 1, v.toString());
        else if (fields[i].kind == FieldKind::Bytes)
            v.toByteArray().isEmpty() ? st.bindNull(int(i) + 1)
                                      : st.bind(int(i) + 1, v.toByteArray());
        else
            st.bind(int(i) + 1, std::int64_t(v.toLongLong()));
    }
    const QByteArray params = packParams(record);
    params.isEmpty() ? st.bindNull(int(fields.size()) + 1)
                     : st.bind(int(fields.size()) + 1, params);
    // Only update has a handle parameter, at position n + 2.
    if (!isNew)
        st.bind(int(fields.size()) + 2, std::int64_t(handle));
    if (const std::int32_t rc = st.execute(); rc != EngineCode::Ok)
        return rc;
    if (isNew) {
        // The new row's key becomes the caller's handle. 0 is treated as failure, since 0 means
        // "no profile" throughout this class.
        handle = db_.insertedKey();
        if (handle == 0)
            return EngineCode::DatabaseDamaged;
    }
    // The map is changed only after the SQL has succeeded.
    profiles_[handle] = record;
    return EngineCode::Ok;
}

std::int32_t ProfileStore::remove(std::int32_t handle) {
    // An unknown handle is reported as DatabaseDamaged without touching the file.
    if (!find(handle))
        return EngineCode::DatabaseDamaged;
    auto& st = db_.statement("DELETE FROM profiles WHERE handle = ?");
    st.bind(1, std::int64_t(handle));
    if (const std::int32_t rc = st.execute(); rc != EngineCode::Ok)
        return rc;
    profiles_.erase(handle);
    return EngineCode::Ok;
}

} // namespace kes
