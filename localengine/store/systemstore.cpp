#include "localengine/store/systemstore.h"

#include "engine/engine.h"
#include "localengine/store/fieldtable.h"

#include <sqlite3.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace kes {
namespace {

constexpr std::uint32_t kSystemsApplicationId = 0x4B534331; // "KSC1"

const char* columnType(FieldKind k) {
    switch (k) {
    case FieldKind::Text:
        return "TEXT NOT NULL DEFAULT ''";
    case FieldKind::U8:
    case FieldKind::I16:
    case FieldKind::I32:
        return "INTEGER NOT NULL DEFAULT 0";
    case FieldKind::Bytes:
    case FieldKind::Engine:
        return "BLOB";
    }
    return "";
}

struct Sql {
    std::string schema, select, insert, update;
    int nameColumn = -1, addressColumn = -1, serialColumn = -1, profileColumn = -1;
};

const Sql& sql() {
    static const Sql s = [] {
        Sql q;
        std::string cols, params, sets, defs;
        const auto& fields = systemFields();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const std::string c = fields[i].column.toStdString();
            cols += (i ? ", " : "") + c;
            params += i ? ", ?" : "?";
            sets += (i ? ", " : "") + c + " = ?";
            defs += ", " + c + " " + columnType(fields[i].kind);
            if (c == "Name")
                q.nameColumn = int(i);
            else if (c == "Address")
                q.addressColumn = int(i);
            else if (c == "SerialNumber")
                q.serialColumn = int(i);
            else if (c == "ProfileIndex")
                q.profileColumn = int(i);
        }
        q.schema = "CREATE TABLE systems (key INTEGER PRIMARY KEY" + defs +
                   "); CREATE INDEX systems_profile ON systems(ProfileIndex)";
        q.select = "SELECT " + cols + " FROM systems WHERE key = ?";
        q.insert = "INSERT INTO systems (" + cols + ") VALUES (" + params + ")";
        q.update = "UPDATE systems SET " + sets + " WHERE key = ?";
        return q;
    }();
    return s;
}

void bindValue(SqliteStatement& st, int index, const QVariant& v, FieldKind kind) {
    switch (kind) {
    case FieldKind::Text:
        st.bind(index, v.toString());
        break;
    case FieldKind::Bytes:
    case FieldKind::Engine:
        if (v.toByteArray().isEmpty())
            st.bindNull(index);
        else
            st.bind(index, v.toByteArray());
        break;
    default:
        st.bind(index, std::int64_t(v.toLongLong()));
    }
}

bool isAscii(const unsigned char* p, int n) {
    for (int i = 0; i < n; ++i)
        if (p[i] >= 0x80)
            return false;
    return true;
}

// Writes one column of a row straight into the field's bytes of an image.
void columnIntoImage(const FieldDesc& f, sqlite3_stmt* st, int column, SystemRecord& rec) {
    switch (f.kind) {
    case FieldKind::Text: {
        const auto* p = sqlite3_column_text(st, column);
        const int n = sqlite3_column_bytes(st, column);
        if (p && isAscii(p, n)) { // ASCII is the same in UTF-8 and Windows-1252
            rec.overwrite(f.offset, fixedFieldBytes(QByteArrayView(p, n), f.width));
        } else {
            rec.overwrite(f.offset,
                          fixedField(QString::fromUtf8(reinterpret_cast<const char*>(p), n),
                                     f.width));
        }
        break;
    }
    case FieldKind::Bytes:
    case FieldKind::Engine: {
        QByteArray raw(f.width, '\0');
        const void* p = sqlite3_column_blob(st, column);
        if (p)
            std::memcpy(raw.data(), p,
                        std::min<std::size_t>(f.width, std::size_t(sqlite3_column_bytes(st, column))));
        rec.overwrite(f.offset, raw);
        break;
    }
    default:
        rec.overwrite(f.offset, fieldImage(f, qint64(sqlite3_column_int64(st, column))));
    }
}

// A record from a row whose field columns start at the given column.
SystemRecord recordFromRow(const SqliteStatement& st, int firstColumn) {
    SystemRecord rec;
    const auto& fields = systemFields();
    for (std::size_t i = 0; i < fields.size(); ++i)
        columnIntoImage(fields[i], st.handle(), firstColumn + int(i), rec);
    return rec;
}

// Binds one field of an image as its column value.
void bindField(SqliteStatement& st, int index, const FieldDesc& f, QByteArrayView image) {
    if (f.kind == FieldKind::Text) {
        QByteArrayView raw = image.sliced(f.offset, f.width);
        const qsizetype nul = raw.indexOf('\0');
        if (nul >= 0)
            raw = raw.first(nul);
        if (isAscii(reinterpret_cast<const unsigned char*>(raw.data()), int(raw.size())))
            sqlite3_bind_text(st.handle(), index, raw.data(), int(raw.size()), SQLITE_TRANSIENT);
        else
            st.bind(index, fieldText(raw));
        return;
    }
    bindValue(st, index, fieldValue(f, image), f.kind);
}

QString upper(const QString& s) { return s.toUpper(); }

} // namespace

std::int32_t SystemStore::createEmpty(const QString& path) {
    return SqliteDb::create(path, kSystemsApplicationId, sql().schema.c_str());
}

std::int32_t SystemStore::open(const QString& path) {
    close();
    std::int32_t rc = db_.open(path, kSystemsApplicationId);
    if (rc != EngineCode::Ok)
        return rc;
    auto& st = db_.statement("SELECT key, Name, Address, SerialNumber, ProfileIndex FROM systems");
    int r;
    while ((r = st.step()) == SQLITE_ROW) {
        Summary s{st.text(1), st.text(2), st.text(3), std::int32_t(st.integer(4))};
        indexSummary(std::int32_t(st.integer(0)), s);
    }
    st.reset();
    if (r != SQLITE_DONE) {
        const std::int32_t code = engineCodeForSqlite(r == SQLITE_MISUSE ? SQLITE_CORRUPT : r);
        close();
        return code == EngineCode::Ok ? EngineCode::DatabaseDamaged : code;
    }
    return EngineCode::Ok;
}

std::int32_t SystemStore::close() {
    nameHints_.clear();
    lastRead_.reset();
    summaries_.clear();
    byProfile_.clear();
    byName_.clear();
    byAddress_.clear();
    return db_.close();
}

const SystemStore::Summary* SystemStore::summary(std::int32_t key) const {
    auto it = summaries_.find(key);
    return it == summaries_.end() ? nullptr : &it->second;
}

void SystemStore::indexSummary(std::int32_t key, const Summary& s) {
    summaries_[key] = s;
    byProfile_[s.profile].insert(key);
    byName_.insert(upper(s.name), key);
    if (!s.address.isEmpty())
        byAddress_.insert(upper(s.address), key);
}

void SystemStore::unindex(std::int32_t key) {
    nameHints_.clear();
    lastRead_.reset();
    auto it = summaries_.find(key);
    if (it == summaries_.end())
        return;
    const Summary& s = it->second;
    auto p = byProfile_.find(s.profile);
    if (p != byProfile_.end()) {
        p->second.erase(key);
        if (p->second.empty())
            byProfile_.erase(p);
    }
    if (byName_.value(upper(s.name)) == key)
        byName_.remove(upper(s.name));
    if (byAddress_.value(upper(s.address)) == key)
        byAddress_.remove(upper(s.address));
    summaries_.erase(it);
}

std::int32_t SystemStore::read(std::int32_t key, SystemRecord& out) {
    if (!contains(key))
        return EngineCode::DatabaseDamaged;
    if (lastRead_ && lastRead_->first == key) {
        out = lastRead_->second;
        return EngineCode::Ok;
    }
    auto& st = db_.statement(sql().select.c_str());
    st.bind(1, std::int64_t(key));
    const int r = st.step();
    if (r != SQLITE_ROW) {
        st.reset();
        return r == SQLITE_DONE ? EngineCode::DatabaseDamaged : engineCodeForSqlite(r);
    }
    out = recordFromRow(st, 0);
    st.reset();
    lastRead_.emplace(key, out);
    return EngineCode::Ok;
}

std::int32_t SystemStore::forEachRecord(
    const std::function<void(std::int32_t, const SystemRecord&)>& fn) {
    static const std::string q = [] {
        std::string s = sql().select;
        s = s.substr(0, s.find(" WHERE"));
        return s.replace(s.find("SELECT "), 7, "SELECT key, ") + " ORDER BY key";
    }();
    auto& st = db_.statement(q.c_str());
    int r;
    while ((r = st.step()) == SQLITE_ROW)
        fn(std::int32_t(st.integer(0)), recordFromRow(st, 1));
    st.reset();
    return r == SQLITE_DONE ? EngineCode::Ok : engineCodeForSqlite(r);
}

std::int32_t SystemStore::search(const QStringList& keywords,
                                 const std::vector<std::vector<std::int32_t>>& profilesPerKeyword,
                                 bool all, std::set<std::int32_t>& out) {
    out.clear();
    if (keywords.isEmpty())
        return EngineCode::Ok;
    // Every keyword reaches SQL only as a bound value.
    QString where;
    for (int i = 0; i < keywords.size(); ++i) {
        const QString p = QStringLiteral("?%1").arg(2 * i + 1);
        const QString j = QStringLiteral("?%1").arg(2 * i + 2);
        QString clause = QStringLiteral("(");
        for (const char* c : {"Name", "Address", "SerialNumber", "Model", "Location", "Contact",
                              "Comment"})
            clause += QStringLiteral("%1 LIKE %2 ESCAPE '\\' OR ").arg(QLatin1String(c), p);
        clause += QStringLiteral("ProfileIndex IN (SELECT value FROM json_each(%1)))").arg(j);
        if (i)
            where += all ? QStringLiteral(" AND ") : QStringLiteral(" OR ");
        where += clause;
    }
    const QByteArray q = (QStringLiteral("SELECT key FROM systems WHERE ") + where).toUtf8();
    sqlite3_stmt* raw = nullptr;
    int r = sqlite3_prepare_v2(db_.handle(), q.constData(), -1, &raw, nullptr);
    if (r != SQLITE_OK)
        return engineCodeForSqlite(r);
    SqliteStatement st(raw);
    for (int i = 0; i < keywords.size(); ++i) {
        QString pattern = keywords[i];
        pattern.replace(u'\\', QStringLiteral("\\\\"))
            .replace(u'%', QStringLiteral("\\%"))
            .replace(u'_', QStringLiteral("\\_"));
        st.bind(2 * i + 1, QStringLiteral("%") + pattern + QStringLiteral("%"));
        QStringList handles;
        if (std::size_t(i) < profilesPerKeyword.size())
            for (std::int32_t h : profilesPerKeyword[std::size_t(i)])
                handles << QString::number(h);
        st.bind(2 * i + 2, QStringLiteral("[") + handles.join(u',') + QStringLiteral("]"));
    }
    while ((r = st.step()) == SQLITE_ROW)
        out.insert(std::int32_t(st.integer(0)));
    sqlite3_finalize(raw);
    return r == SQLITE_DONE ? EngineCode::Ok : engineCodeForSqlite(r);
}

std::int32_t SystemStore::setStatus(std::int32_t key, std::uint8_t status) {
    lastRead_.reset();
    if (!contains(key))
        return EngineCode::DatabaseDamaged;
    auto& st = db_.statement("UPDATE systems SET Status = ? WHERE key = ?");
    st.bind(1, std::int64_t(status)).bind(2, std::int64_t(key));
    return st.execute();
}

std::int32_t SystemStore::readText(std::int32_t key, const QString& column, QString& out) {
    static const QStringList allowed = {QStringLiteral("Contact"), QStringLiteral("Location"),
                                        QStringLiteral("Comment"), QStringLiteral("Model")};
    if (!allowed.contains(column) || !contains(key))
        return EngineCode::DatabaseDamaged;
    // The column name comes from the fixed list above, never from outside.
    const std::string q = "SELECT " + column.toStdString() + " FROM systems WHERE key = ?";
    auto& st = db_.statement(q.c_str()); // prepared once: the connection caches it by its text
    st.bind(1, std::int64_t(key));
    const int r = st.step();
    if (r == SQLITE_ROW)
        out = st.text(0);
    st.reset();
    return r == SQLITE_ROW ? EngineCode::Ok : engineCodeForSqlite(r);
}

bool SystemStore::nameInUse(const QString& name, std::int32_t exceptKey) const {
    auto it = byName_.constFind(upper(name));
    return it != byName_.constEnd() && it.value() != exceptKey;
}

bool SystemStore::addressInUse(const QString& address, std::int32_t exceptKey) const {
    if (address.isEmpty())
        return false;
    auto it = byAddress_.constFind(upper(address));
    return it != byAddress_.constEnd() && it.value() != exceptKey;
}

std::int32_t SystemStore::keyOfAddress(const QString& address) const {
    return address.isEmpty() ? 0 : byAddress_.value(upper(address), 0);
}

std::optional<QString> SystemStore::freeName(const QString& base) const {
    constexpr int kMaxName = 11;
    // Numbers below the hint are known to be taken: adding names never frees one, and every
    // removal or rename forgets the hints.
    auto hint = nameHints_.value(upper(base), {4, 1});
    for (int digits = hint.first; base.size() + digits <= kMaxName && digits <= 9; ++digits) {
        const int first = digits == hint.first ? hint.second
                          : digits == 4         ? 1
                                                : int(std::pow(10, digits - 1));
        const int last = int(std::pow(10, digits)) - 1;
        for (int n = first; n <= last; ++n) {
            const QString name = base + QStringLiteral("%1").arg(n, digits, 10, QChar(u'0'));
            if (!byName_.contains(upper(name))) {
                nameHints_.insert(upper(base), {digits, n});
                return name;
            }
        }
    }
    return std::nullopt;
}

std::int32_t SystemStore::write(std::int32_t& key, const SystemRecord& record, bool isNew) {
    lastRead_.reset();
    const QString name = record.Name().trimmed();
    const QString address = record.Address().trimmed();
    if (nameInUse(name, isNew ? 0 : key))
        return EngineCode::DuplicateSystemName;
    if (addressInUse(address, isNew ? 0 : key))
        return EngineCode::DuplicateAddress;
    auto& st = db_.statement(isNew ? sql().insert.c_str() : sql().update.c_str());
    const auto& fields = systemFields();
    const QByteArrayView image = record.bytes();
    for (std::size_t i = 0; i < fields.size(); ++i)
        bindField(st, int(i) + 1, fields[i], image);
    if (!isNew)
        st.bind(int(fields.size()) + 1, std::int64_t(key));
    if (const std::int32_t rc = st.execute(); rc != EngineCode::Ok)
        return rc;
    if (isNew) {
        key = db_.insertedKey();
        if (key == 0)
            return EngineCode::DatabaseDamaged;
    } else {
        unindex(key);
    }
    indexSummary(key, Summary{record.Name(), record.Address(), record.SerialNumber(),
                              record.ProfileIndex()});
    return EngineCode::Ok;
}

std::int32_t SystemStore::insert(const SystemRecord& record, std::int32_t& key) {
    std::int32_t newKey = 0;
    const std::int32_t rc = write(newKey, record, true);
    if (rc == EngineCode::Ok)
        key = newKey;
    return rc;
}

std::int32_t SystemStore::update(std::int32_t key, const SystemRecord& record) {
    if (!contains(key))
        return EngineCode::DatabaseDamaged;
    std::int32_t k = key;
    return write(k, record, false);
}

std::int32_t SystemStore::update(std::int32_t key, const SystemRecord& record,
                                 const SystemRecord& stored) {
    lastRead_.reset();
    if (!contains(key))
        return EngineCode::DatabaseDamaged;
    const auto& fields = systemFields();
    const QByteArrayView now = record.bytes();
    const QByteArrayView before = stored.bytes();
    std::vector<std::size_t> changed;
    std::string signature;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& f = fields[i];
        if (now.sliced(f.offset, f.width) != before.sliced(f.offset, f.width)) {
            changed.push_back(i);
            signature += std::to_string(i) + ',';
        }
    }
    if (changed.empty())
        return EngineCode::Ok;
    const Summary next{record.Name(), record.Address(), record.SerialNumber(),
                       record.ProfileIndex()};
    if (nameInUse(next.name.trimmed(), key))
        return EngineCode::DuplicateSystemName;
    if (addressInUse(next.address.trimmed(), key))
        return EngineCode::DuplicateAddress;
    // One statement per set of changed columns, prepared once.
    auto& text = partialUpdates_[signature];
    if (text.empty()) {
        text = "UPDATE systems SET ";
        for (std::size_t n = 0; n < changed.size(); ++n)
            text += (n ? ", " : "") + fields[changed[n]].column.toStdString() + " = ?";
        text += " WHERE key = ?";
    }
    auto& st = db_.statement(text.c_str());
    for (std::size_t n = 0; n < changed.size(); ++n)
        bindField(st, int(n) + 1, fields[changed[n]], now);
    st.bind(int(changed.size()) + 1, std::int64_t(key));
    if (const std::int32_t rc = st.execute(); rc != EngineCode::Ok)
        return rc;
    const Summary& old = summaries_[key];
    if (old.name != next.name || old.address != next.address || old.serial != next.serial ||
        old.profile != next.profile) {
        unindex(key);
        indexSummary(key, next);
    }
    return EngineCode::Ok;
}

std::int32_t SystemStore::remove(std::int32_t key) {
    lastRead_.reset();
    if (!contains(key))
        return EngineCode::DatabaseDamaged;
    auto& st = db_.statement("DELETE FROM systems WHERE key = ?");
    st.bind(1, std::int64_t(key));
    if (const std::int32_t rc = st.execute(); rc != EngineCode::Ok)
        return rc;
    unindex(key);
    return EngineCode::Ok;
}

std::int32_t SystemStore::setProfile(std::int32_t key, std::int32_t profile) {
    lastRead_.reset();
    if (!contains(key))
        return EngineCode::DatabaseDamaged;
    auto& st = db_.statement("UPDATE systems SET ProfileIndex = ? WHERE key = ?");
    st.bind(1, std::int64_t(profile)).bind(2, std::int64_t(key));
    if (const std::int32_t rc = st.execute(); rc != EngineCode::Ok)
        return rc;
    Summary s = summaries_[key];
    unindex(key);
    s.profile = profile;
    indexSummary(key, s);
    return EngineCode::Ok;
}

std::int32_t SystemStore::markProfileForUpdate(std::int32_t profile) {
    lastRead_.reset();
    auto& st = db_.statement("UPDATE systems SET Status = 3 WHERE ProfileIndex = ? AND "
                             "Status NOT IN (4, 9)");
    st.bind(1, std::int64_t(profile));
    return st.execute();
}

std::int32_t SystemStore::nextOfProfile(std::int32_t cursor, std::int32_t profile) const {
    auto p = byProfile_.find(profile);
    if (p == byProfile_.end())
        return 0;
    auto it = p->second.upper_bound(cursor);
    return it == p->second.end() ? 0 : *it;
}

std::vector<std::int32_t> SystemStore::systemsOfProfile(std::int32_t profile) const {
    auto p = byProfile_.find(profile);
    if (p == byProfile_.end())
        return {};
    return {p->second.begin(), p->second.end()};
}

} // namespace kes
