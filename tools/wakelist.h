#pragma once
// The wake tool's address list and the rules that fill it: what counts as an address, how a
// text is split into addresses, the limit of 10,000 entries, and reading addresses from a
// text file. No widgets: the list is an item model the panel shows, and the tests and
// benchmarks use it bare.

#include <QAbstractTableModel>
#include <QDateTime>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kes {

inline constexpr int kMaxWakeAddresses = 10000;

// Texts of the wake tool.
QString wakeTitle();
QString tooManySystemsText();
QString noValidAddressesText();
QString fileReadErrorText();
// A path that names a FIFO, a device or a socket rather than a file: it is not read.
QString notAFileText(const QString& path);

// Whether a word (already upper-cased) is an address: exactly 12 of "0" to "9", "A" to "F".
bool isWakeAddress(QStringView word);

// Where separator characters start to count: typed and linked text keep a separator in the
// first position as part of the first word; file text and piped text do not.
enum class SeparatorsFrom { FirstCharacter, SecondCharacter };

// Whether a character separates words: the comma, the apostrophe, the double quote, "/",
// "\", tab, carriage return and line feed (the space separates as well).
constexpr bool isWakeSeparator(char16_t c) {
    return c == u',' || c == u'\'' || c == u'"' || c == u'/' || c == u'\\' || c == u'\t' ||
           c == u'\r' || c == u'\n';
}

// Splits characters into words and hands on each word that is an address, upper-cased.
// Characters may come in pieces (a file read in blocks); a word may span pieces.
class AddressScanner {
public:
    using Take = std::function<bool(const QString& address)>; // false: stop
    explicit AddressScanner(Take take) : m_take(std::move(take)) {}

    // Feeds characters; false once take said stop (nothing more is taken then). With
    // firstIsSeparator false, a separator in the first position of this piece is a character
    // of the word.
    template <class Ch> bool feed(const Ch* text, qsizetype size, bool firstIsSeparator = true);
    // Ends the last word; false when take said stop.
    bool finish();
    bool stopped() const { return m_stopped; }

private:
    bool endWord();

    Take m_take;
    char16_t m_word[12] = {};
    int m_length = 0;
    bool m_bad = false;
    bool m_stopped = false;
};

// One entry of the list.
struct WakeEntry {
    QString address;
    std::int32_t tag = 0; // the system's key when it came from the site, else 0
    QDateTime lastBoot;   // last network boot seen since waking started; invalid: none
};

// The address list: entries in the order added, never the same address twice, never more
// than kMaxWakeAddresses. Column 0 shows the address, column 1 the last network boot.
class WakeList : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int kTagRole = Qt::UserRole;

    explicit WakeList(QObject* parent = nullptr);

    // Called when an address does not fit any more (the panel says so).
    void setFullHandler(std::function<void()> handler) { m_full = std::move(handler); }

    // Adds an address with its tag: true ("go on") when it was added or was listed already;
    // false ("stop") when the list is full, after the full handler has run.
    bool AddAddress(const QString& address, std::int32_t tag);
    bool contains(const QString& address) const;
    int count() const { return int(m_entries.size()); }
    const WakeEntry& at(int row) const { return m_entries[std::size_t(row)]; }
    const std::vector<WakeEntry>& entries() const { return m_entries; }
    // Removes the rows given (any order, duplicates allowed).
    void removeRows(std::vector<int> rows);
    void clear();
    // Sets the last boot shown for each listed address found among those seen; the others
    // keep theirs.
    void setLastBoots(const std::unordered_map<QString, QDateTime>& seen);
    void clearLastBoots();

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

signals:
    void countChanged(int count);

private:
    std::vector<WakeEntry> m_entries;
    std::unordered_set<QString> m_addresses;
    std::function<void()> m_full;
};

// Parses a text into addresses and adds each with tag 0, until the list says stop. Returns
// false when it did.
bool ParseAddresses(QStringView text, SeparatorsFrom from, WakeList& list);

enum class FileReadResult { Read, Stopped, Failed, NotAFile };

// Reads a text file block by block and adds every address in it (separators count from the
// first character; a UTF-8 byte-order mark is skipped). Failed when the file cannot be
// opened or read, or holds a NUL byte (binary data, or a UTF-16 text); what was added before
// stays. Stopped when the list said stop. NotAFile when the path names a FIFO, a device or a
// socket: it is refused before anything is read, so a FIFO nobody writes to never holds the
// caller up.
FileReadResult readAddressFile(const QString& path, WakeList& list);

// ---- Inline ---------------------------------------------------------------------------------

template <class Ch>
bool AddressScanner::feed(const Ch* text, qsizetype size, bool firstIsSeparator) {
    if (m_stopped) return false;
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = char16_t(static_cast<std::make_unsigned_t<Ch>>(text[i]));
        if (c == u' ' || (isWakeSeparator(c) && (firstIsSeparator || i > 0))) {
            if (!endWord()) return false;
            continue;
        }
        if (m_bad) continue;
        if (m_length == 12) {
            m_bad = true;
            continue;
        }
        char16_t u = c >= u'a' && c <= u'f' ? char16_t(c - u'a' + u'A') : c;
        if ((u >= u'0' && u <= u'9') || (u >= u'A' && u <= u'F'))
            m_word[m_length++] = u;
        else
            m_bad = true;
    }
    return true;
}

} // namespace kes
