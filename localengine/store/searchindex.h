#pragma once
// The search index of the Systems database: an SQLite FTS5 table with the trigram tokenizer
// over the seven searched texts of every system, kept in the same file as the systems.
//
// Tables (all in the systems file):
//   search_text     key -> the seven texts joined by U+001F, exactly what the index holds
//   search_index    FTS5 (trigram, detail=none) over search_text (external content)
//   search_pending  keys whose systems row was added, removed or had a searched text
//                   changed since its entry in search_text was written
//   search_state    the index format number
// Three triggers on the systems table note every insert, every delete and every update that
// writes a searched column in search_pending, inside the statement that makes the change
// (the engine writes only the columns that changed): whoever writes the
// file (this engine, an import, a tool), the note lands in the same transaction, so a crash
// or a rollback keeps the two in step (the engine's own large batches of updates are noted
// by the engine instead, within the same transaction: see noteUpdate). Entries of keys not
// in search_pending are trusted;
// pending keys are always checked against the systems themselves. Folding brings pending
// entries up to date (one by one when few, by writing the index anew when many) and empties
// search_pending in one savepoint. The store folds at every save, within the save's own
// transaction: the file it commits holds no notes of its own changes and no mark, and the
// search after a save, however large, finds nothing left to write.
//
// Before its first use (the first search, save or check, not at open: the site window does
// not wait for it) the index is checked: every object present, the format number ours, and
// as many trusted entries as trusted systems. Anything else (a file from before the index,
// an object dropped, rows lost) rebuilds the whole index; the rebuild is committed at once
// when nothing was changed since the file was opened or last saved, else with the next
// save (a close without saving leaves it to be done again at the next first use). A query
// the FTS5 table answers with an error rebuilds it too; an index that cannot be rebuilt is
// not used (search takes the LIKE path).

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

namespace kes {

class SqliteDb;

class SearchIndex {
public:
    // The searched columns of the systems table, in the order of the joined text.
    static constexpr const char* kColumns[] = {"Name",     "Address", "SerialNumber", "Model",
                                               "Location", "Contact", "Comment"};

    explicit SearchIndex(SqliteDb& db) : db_(db) {}

    // Checks the index and rebuilds it when it cannot be trusted; commits that work when
    // `commit` says nothing else is in the open transaction.
    void open(bool commit);
    // The file is let go and its open transaction rolled back (with any notes of it).
    void close();
    bool usable() const { return usable_; }

    // Brings every pending entry up to date (the whole index when it is marked), out of
    // `systems` in the table.
    void fold(std::size_t systems);
    std::int64_t pendingCount() const;
    // Whether every entry waits to be written again (none is pending then): a fold does it.
    bool stale() const;
    // The keys noted as pending, ascending.
    std::vector<std::int32_t> pendingKeys() const;

    // The keys whose indexed text may hold the query's trigrams, ascending. False when the
    // index cannot answer (it is rebuilt once and asked again first).
    bool match(const QString& query, std::vector<std::int32_t>& keys);

    // The engine's own updates of searched columns, each noted before its statement runs.
    // The first few of a transaction are noted by the update trigger as any writer's are;
    // past that the trigger is set aside inside the open transaction and the keys are kept
    // here, so that a batch of thousands of updates does not run a trigger per row.
    // writeNotes() puts them into search_pending and the trigger back, exactly as the file
    // held it, before the index is read and before every commit: a committed file always
    // has its trigger and every change noted (or folded), and a rollback takes the set-aside
    // with it.
    // A batch that changed more than a fold would change one by one (a sixteenth of the
    // `systems`) marks the whole index to be written again instead (the format number in
    // search_state, in the same transaction): the next fold (at the latest the save's)
    // writes it anew, as it would have.
    void noteUpdate(std::int32_t key);
    void writeNotes(std::size_t systems);

    // The full check: the FTS5 index agrees with search_text, and every trusted entry of
    // search_text with its system (none missing, none extra, same texts).
    bool verify() const;
    // How often the index was written from scratch since this object was made.
    int rebuilds() const { return rebuilds_; }
    // How many queries it was asked since this object was made.
    int queries() const { return queries_; }

private:
    // Whether the entries outside search_pending can be used (Entries), none can but the
    // index is sound (Stale: to be written again), or the index must be built anew.
    enum class Trust { None, Stale, Entries };
    static constexpr std::size_t kRefillShare = 16; // more pending than 1/16: written anew
    Trust trust() const;
    bool rebuild();
    bool refill();
    bool runMatch(const QString& query, std::vector<std::int32_t>& keys) const;

    SqliteDb& db_;
    bool usable_ = false;
    int rebuilds_ = 0;
    std::size_t updatesNoted_ = 0;   // searched updates in the open transaction
    std::string updateTrigger_;      // its SQL while the update trigger is set aside
    std::vector<std::int32_t> notes_; // keys updated while it is
    int queries_ = 0;
};

} // namespace kes
