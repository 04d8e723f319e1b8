#pragma once
// The Systems database: one row per system in an SQLite file (ZBCLIENT.DBS), one column per
// record field, with an in-memory index of what the trees and the search ask for (name,
// address, serial number, model, location, contact, comment, assigned profile) so listings
// never touch the file.
//
// The index is flat: one vector of rows in key order (a removed row stays as a gap until
// gaps outnumber rows), the texts of every row in one UTF-8 pool exactly as the file holds
// them, two open-addressing hash tables for the names and addresses (upper-cased, found
// without a copy per row) and one sorted key vector per profile. Opening reads the columns
// it needs with one statement and builds all of it in one pass.
//
// Search goes through an SQLite FTS5 trigram index kept in the same file (searchindex.h)
// when the keywords hold a rare trigram, else reads the texts in memory (textscan.h); every
// candidate the index gives is checked again against the texts in memory with the exact
// rule, and keywords under three characters alone take the LIKE path over the file.

#include "engine/records.h"
#include "localengine/store/searchindex.h"
#include "localengine/store/sqlitedb.h"

#include <QHash>
#include <QStringList>
#include <QString>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kes {

class KeywordScan;

// A system's record image in whole 8-byte words (the words past the record are zero).
using RecordWords = std::array<std::uint64_t, (std::size_t(SystemRecord::Size) + 7) / 8>;

class SystemStore {
public:
    // The texts the index keeps, in their order in a row.
    enum Text : std::uint8_t { Name, Address, Serial, Model, Location, Contact, Comment };
    static constexpr int kTexts = 7;

    struct Row {
        std::int32_t key = 0;
        std::int32_t profile = -1;
        std::uint32_t text = 0; // offset of the row's first text in the pool
        std::array<std::uint16_t, kTexts> length{};
        bool alive = false;
        bool raid = false; // RaidDetected is 1: the one hardware fact most profiles ask about
    };

    static std::int32_t createEmpty(const QString& path);

    std::int32_t open(const QString& path);
    // Brings every pending search entry up to date, then commits.
    std::int32_t save();
    std::int32_t close();
    bool isOpen() const { return db_.isOpen(); }
    // The open database, for tables kept beside the systems (localengine/store/agentrecords.h).
    SqliteDb& database() { return db_; }

    bool contains(std::int32_t key) const { return find(key) != nullptr; }
    // The indexed row of a system, nullptr when the key is unknown.
    const Row* summary(std::int32_t key) const { return find(key); }
    std::string_view textOf(const Row& row, Text which) const;
    QString text(const Row& row, Text which) const;
    std::size_t size() const { return live_; }

    // Reads a whole record; 2 when the key is unknown or the row cannot be read.
    std::int32_t read(std::int32_t key, SystemRecord& out);
    // The same as the image itself (SystemRecord::Size bytes), for a store that follows: no
    // copy when the run read ahead holds it. Good until the store is next called.
    std::int32_t readImage(std::int32_t key, QByteArrayView& out);
    // Reads every system in key order; stops at the first failure and answers its code.
    std::int32_t forEachRecord(const std::function<void(std::int32_t, const SystemRecord&)>& fn);
    // One text column of a system (Contact, Location, Comment, Model), from memory.
    std::int32_t readText(std::int32_t key, const QString& column, QString& out) const;
    // Adds a system; the new key comes back. 17, 18: name or address in use.
    std::int32_t insert(const SystemRecord& record, std::int32_t& key);
    // Replaces a stored system. 17, 18: name or address in use by another system.
    std::int32_t update(std::int32_t key, const SystemRecord& record);
    // The same, given the system as stored: only the fields that differ are written.
    std::int32_t update(std::int32_t key, const SystemRecord& record, QByteArrayView stored);
    std::int32_t remove(std::int32_t key);
    std::int32_t setProfile(std::int32_t key, std::int32_t profile);
    // Marks every system of a profile for a new processing run (status 3).
    std::int32_t markProfileForUpdate(std::int32_t profile);

    // The next key after the cursor among the systems of a profile (-1: unassigned), 0 at
    // the end.
    std::int32_t nextOfProfile(std::int32_t cursor, std::int32_t profile) const;
    // The systems of a profile in key order (empty when it has none).
    std::vector<std::int32_t> systemsOfProfile(std::int32_t profile) const;

    bool nameInUse(const QString& name, std::int32_t exceptKey) const;
    bool addressInUse(const QString& address, std::int32_t exceptKey) const;
    std::int32_t keyOfAddress(const QString& address) const;
    // The base followed by the lowest free number: four digits first, more digits only once
    // those are used up and the name still fits in 11 characters.
    std::optional<QString> freeName(const QString& base) const;

    // Systems matching keywords as substrings (ASCII case ignored) of name, address, serial
    // number, model, location, contact or comment, or assigned to one of the profiles listed
    // for the keyword. all: every keyword must match, else any. out: the keys, ascending.
    std::int32_t search(const QStringList& keywords,
                        const std::vector<std::vector<std::int32_t>>& profilesPerKeyword,
                        bool all, std::vector<std::int32_t>& out);
    std::int32_t setStatus(std::int32_t key, std::uint8_t status);

    // Whether the search index, brought up to date as the next save would bring it, agrees
    // with the systems (see SearchIndex::verify).
    bool searchIndexAgrees() {
        SearchIndex& index = searchReady();
        index.fold(live_);
        return index.verify();
    }
    const SearchIndex& searchIndex() const { return search_; }

private:
    // One hash table of upper-cased texts (names or addresses) over row positions.
    struct FoldedSlot {
        std::int32_t row = -1; // -1: empty
        std::uint32_t hash = 0;
    };
    struct FoldedTable {
        std::vector<FoldedSlot> cells;
        std::size_t used = 0;
    };

    const Row* find(std::int32_t key) const;
    Row* find(std::int32_t key);
    std::int32_t write(std::int32_t& key, const SystemRecord& record, bool isNew);
    // Puts a system's texts and profile into the index (a new row or a replaced one).
    void indexRow(std::int32_t key, std::int32_t profile,
                  const std::array<std::string_view, kTexts>& texts);
    void indexRecord(std::int32_t key, const SystemRecord& record);
    void replaceRecord(Row& row, const SystemRecord& record);
    void moveToProfile(Row& row, std::int32_t profile);
    void unindex(std::int32_t key);
    void compact();
    void rebuildTables();

    void tableInsert(FoldedTable& t, Text which, std::int32_t row);
    void tableErase(FoldedTable& t, Text which, std::int32_t row);
    // Calls fn(row) for each row whose text folds to the given folded text, until fn says
    // stop (false).
    template <typename Fn>
    void tableFind(const FoldedTable& t, Text which, std::string_view folded, Fn fn) const;

    std::int32_t likeSearch(const QStringList& keywords,
                            const std::vector<std::vector<std::int32_t>>& profilesPerKeyword,
                            bool all, std::vector<std::int32_t>& out);
    // The texts of a row one after the other, as the pool holds them.
    std::string_view spanOf(const Row& row) const;
    bool rowMatches(const Row& row, const KeywordScan& keyword,
                    const std::vector<std::int32_t>& profiles) const;

    // The search index, checked before its first use, with the engine's notes written.
    SearchIndex& searchReady();

    SqliteDb db_;
    SearchIndex search_{db_};
    bool searchChecked_ = false;
    std::int64_t changesAtCommit_ = 0; // the connection's change count at the last commit
    static constexpr std::size_t kMaxFields = 256;
    using ChangedColumns = std::array<std::uint64_t, kMaxFields / 64>; // one bit per field
    std::map<ChangedColumns, SqliteStatement*> partialUpdates_; // prepared once per set
    mutable QHash<QString, std::pair<int, int>> nameHints_; // base -> lowest digits, number
    // Records read lately, so that a store after a read (or a second read) needs no trip to
    // the file. Each is kept as the runs of 8-byte words in which it differs from the record
    // of an empty row: a few hundred bytes instead of the whole image. A change to a system
    // forgets its record; a change to many, or a cache grown past its budget, forgets all.
    struct RecordCache {
        std::unordered_map<std::int32_t, std::string> entries;
        std::size_t bytes = 0;
    };
    // A walk through the systems in key order (each read the live row after the one read
    // before it), or through a profile's systems in key order, reads a run of the rows that
    // follow on that walk with one statement, kept as whole images (a run is short: a few
    // hundred records at most). A change to a system forgets
    // its record here as in the cache; the next run replaces the run, and the records of it
    // that were read and not stored since go to the cache first, as single reads do (a
    // store after a long walk of reads then reads nothing again).
    struct AheadRun {
        std::vector<std::int32_t> keys; // ascending
        std::vector<bool> kept;         // false once forgotten
        std::vector<bool> served;       // read by a caller
        std::vector<RecordWords> images;
        std::size_t next = 0; // the position read last, looked at first
        std::ptrdiff_t find(std::int32_t key) const;
        void clear();
    };
    void cacheRecord(std::int32_t key, std::string encoded);
    const RecordWords* aheadImage(std::int32_t key);
    bool cachedRecord(std::int32_t key, SystemRecord& out);
    void forgetRecord(std::int32_t key);
    void forgetRecords();
    // How a read goes on from the one before it: the next system in key order, or the next
    // of the same profile (as the site window lists them).
    enum class Walk : std::uint8_t { None, Keys, Profile };
    Walk walksOn(const Row& row) const;
    std::int32_t readAhead(std::int32_t key, SystemRecord& out, Walk walk, std::int32_t profile);
    void cacheServedRun();
    // Reads the row a statement steps to into an image: see readRow.
    int stepInto(SqliteStatement& st, RecordWords& image);
    RecordWords* imageTarget_ = nullptr; // where the row image function writes, for one step
    SystemRecord readScratch_;           // readImage's record when no run holds the row
    RecordCache cache_;
    AheadRun ahead_;
    std::int32_t lastRead_ = 0;      // the key read last, 0 none
    std::int64_t aheadLength_ = 16; // rows in the next run read ahead

    mutable std::string foldBuf_, foldBuf2_; // scratch for upper-cased texts
    mutable std::size_t findHint_ = 0;       // the position find() found last
    std::vector<Row> rows_; // ascending keys; removed rows stay as gaps (alive false)
    std::string pool_;      // the texts of every row, UTF-8
    std::size_t live_ = 0;
    std::size_t deadBytes_ = 0; // pool bytes no live row uses
    FoldedTable names_, addresses_;
    std::unordered_map<std::int32_t, std::vector<std::int32_t>> byProfile_;
};

} // namespace kes
