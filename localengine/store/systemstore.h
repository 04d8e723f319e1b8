#pragma once
// The Systems database: one row per system in an SQLite file (ZBCLIENT.DBS), one column per
// record field, with an in-memory index of what the trees ask for most (name, address,
// serial number, assigned profile) so listings never touch the file.

#include "engine/records.h"
#include "localengine/store/sqlitedb.h"

#include <QHash>
#include <QStringList>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace kes {

class SystemStore {
public:
    struct Summary {
        QString name;
        QString address;
        QString serial;
        std::int32_t profile = -1;
    };

    static std::int32_t createEmpty(const QString& path);

    std::int32_t open(const QString& path);
    std::int32_t save() { return db_.save(); }
    std::int32_t close();
    bool isOpen() const { return db_.isOpen(); }
    // The open database, for tables kept beside the systems (localengine/store/agentrecords.h).
    SqliteDb& database() { return db_; }

    bool contains(std::int32_t key) const { return summaries_.count(key) != 0; }
    const Summary* summary(std::int32_t key) const;
    std::size_t size() const { return summaries_.size(); }
    const std::map<std::int32_t, Summary>& all() const { return summaries_; }

    // Reads a whole record; 2 when the key is unknown or the row cannot be read.
    std::int32_t read(std::int32_t key, SystemRecord& out);
    // Reads every system in key order; stops at the first failure and answers its code.
    std::int32_t forEachRecord(const std::function<void(std::int32_t, const SystemRecord&)>& fn);
    // One text column of a system (contact, location, comments: not kept in memory).
    std::int32_t readText(std::int32_t key, const QString& column, QString& out);
    // Adds a system; the new key comes back. 17, 18: name or address in use.
    std::int32_t insert(const SystemRecord& record, std::int32_t& key);
    // Replaces a stored system. 17, 18: name or address in use by another system.
    std::int32_t update(std::int32_t key, const SystemRecord& record);
    // The same, given the system as stored: only the fields that differ are written.
    std::int32_t update(std::int32_t key, const SystemRecord& record, const SystemRecord& stored);
    std::int32_t remove(std::int32_t key);
    std::int32_t setProfile(std::int32_t key, std::int32_t profile);
    // Marks every system of a profile for a new processing run (status 3).
    std::int32_t markProfileForUpdate(std::int32_t profile);

    // The next key after the cursor among the systems of a profile (-1: unassigned), 0 at
    // the end.
    std::int32_t nextOfProfile(std::int32_t cursor, std::int32_t profile) const;
    std::vector<std::int32_t> systemsOfProfile(std::int32_t profile) const;

    bool nameInUse(const QString& name, std::int32_t exceptKey) const;
    bool addressInUse(const QString& address, std::int32_t exceptKey) const;
    std::int32_t keyOfAddress(const QString& address) const;
    // The base followed by the lowest free number: four digits first, more digits only once
    // those are used up and the name still fits in 11 characters.
    std::optional<QString> freeName(const QString& base) const;

    // Systems matching keywords as substrings (ASCII case ignored) of name, address, serial
    // number, model, location, contact or comment, or assigned to one of the profiles listed
    // for the keyword. all: every keyword must match, else any.
    std::int32_t search(const QStringList& keywords,
                        const std::vector<std::vector<std::int32_t>>& profilesPerKeyword,
                        bool all, std::set<std::int32_t>& out);
    std::int32_t setStatus(std::int32_t key, std::uint8_t status);

private:
    std::int32_t write(std::int32_t& key, const SystemRecord& record, bool isNew);
    void indexSummary(std::int32_t key, const Summary& s);
    void unindex(std::int32_t key);

    SqliteDb db_;
    std::map<std::string, std::string> partialUpdates_; // changed columns -> statement text
    mutable QHash<QString, std::pair<int, int>> nameHints_; // base -> lowest digits, number
    std::optional<std::pair<std::int32_t, SystemRecord>> lastRead_; // the last record read
    std::map<std::int32_t, Summary> summaries_;
    std::map<std::int32_t, std::set<std::int32_t>> byProfile_;
    QHash<QString, std::int32_t> byName_;    // upper-cased
    QHash<QString, std::int32_t> byAddress_; // upper-cased, non-empty only
};

} // namespace kes
