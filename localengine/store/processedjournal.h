#pragma once
// What processing finished, kept on disk the moment it happens. The Systems database keeps a
// session's changes uncommitted until the console saves, and a console that exits without
// saving drops them: the user's edits, rightly, but also the fact that a PC was just imaged
// or wiped, which would then be done again at the next run. Each finished job is appended
// here (one line: key, hardware address, end time; written and synced before the engine
// answers anything about it); opening the database applies what the file holds to the
// systems it names and commits, and a save, which commits every outcome with it, empties it.

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <vector>

namespace kes {

struct ProcessedEntry {
    std::int32_t key = 0;
    QString address; // 12 hex digits, as the system record holds it
    QDateTime ended;
};

class ProcessedJournal {
public:
    explicit ProcessedJournal(QString path = {}) : path_(std::move(path)) {}
    const QString& path() const { return path_; }

    // Appends an entry and syncs it; false when it cannot be written.
    bool append(const ProcessedEntry& entry) const;
    // The entries in the order they were written; a line that does not parse is skipped.
    std::vector<ProcessedEntry> entries() const;
    // Empties the journal (nothing to do when there is none); false when it cannot.
    bool clear() const;

private:
    QString path_;
};

} // namespace kes
