/*
 * Fills and shows the wake tool's address list. AddressScanner splits characters into words and
 * hands each word of exactly twelve hex digits to a take function; ParseAddresses and
 * readAddressFile wire that function to WakeList::AddAddress with tag 0, so a full list stops the
 * scan. WakeList keeps a vector for row order and a set for duplicate checks, and changes both
 * together.
 */
#include "tools/wakelist.h"

#include "platform/regularfile.h"

#include <QDir>
#include <QFile>
#include <QLocale>

#include <algorithm>

namespace kes {

QString wakeTitle() {
    return QStringLiteral("Kestrane - Wake Systems");
}

QString tooManySystemsText() {
    return QStringLiteral("Too many Systems in list.  Maximum allowed is 10000.");
}

QString noValidAddressesText() {
    return QStringLiteral("No valid addresses were found.");
}

QString fileReadErrorText() {
    return QStringLiteral("Error occurred while reading this file.  It may contain binary "
                          "data.  File contents should be ASCII text.");
}

QString notAFileText(const QString& path) {
    return QDir::toNativeSeparators(path) +
           QStringLiteral(" is not a regular file but a device, a FIFO or a socket, so it is not "
                          "read.  Choose a text file that holds the addresses.");
}

bool isWakeAddress(QStringView word) {
    if (word.size() != 12) return false;
    return std::all_of(word.begin(), word.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= u'0' && u <= u'9') || (u >= u'A' && u <= u'F');
    });
}

bool AddressScanner::endWord() {
    // A word counts only at exactly twelve hex digits with nothing marking it bad; the scanner
    // sets m_bad on a thirteenth character or a non-hex one.
    const bool whole = m_length == 12 && !m_bad;
    const QString word = whole ? QString(reinterpret_cast<const QChar*>(m_word), 12) : QString();
    // The word state is reset before take runs, so the next word starts empty whatever take
    // answers.
    m_length = 0;
    m_bad = false;
    if (whole && !m_take(word)) {
        // Once set, every later feed and finish return false without calling take.
        m_stopped = true;
        return false;
    }
    return true;
}

bool AddressScanner::finish() {
    if (m_stopped) return false;
    return endWord();
}

// ---- The list -------------------------------------------------------------------------------

WakeList::WakeList(QObject* parent) : QAbstractTableModel(parent) {
    m_addresses.reserve(kMaxWakeAddresses);
}

bool WakeList::AddAddress(const QString& address, std::int32_t tag) {
    // An address already listed reports success even when the list is full, so a scan goes on past
    // it.
    if (m_addresses.count(address)) return true;
    if (count() >= kMaxWakeAddresses) {
        if (m_full) m_full();
        return false;
    }
    const int row = count();
    // Both containers change only between begin and end, so attached views see a consistent row
    // count.
    beginInsertRows({}, row, row);
    m_entries.push_back({address, tag, {}});
    m_addresses.insert(address);
    endInsertRows();
    emit countChanged(count());
    return true;
}

bool WakeList::contains(const QString& address) const {
    return m_addresses.count(address) > 0;
}

void WakeList::removeRows(std::vector<int> rows) {
    // Normalizes the rows: for {5, 2, 3, 5, -1} with six rows this leaves {2, 3, 5}.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    rows.erase(
        std::remove_if(rows.begin(), rows.end(), [this](int r) { return r < 0 || r >= count(); }),
        rows.end());
    if (rows.empty()) return;
    // From the last row up, one contiguous run at a time.
    for (auto end = rows.rbegin(); end != rows.rend();) {
        auto begin = end;
        // Extends the run while the next row seen is one less: for {2, 3, 5} the first run is row
        // 5 alone, the second rows 2 to 3, and removing higher rows first keeps lower row numbers
        // valid.
        while (std::next(begin) != rows.rend() && *std::next(begin) == *begin - 1)
            ++begin;
        const int first = *begin, last = *end;
        beginRemoveRows({}, first, last);
        for (int r = first; r <= last; ++r)
            m_addresses.erase(m_entries[std::size_t(r)].address);
        m_entries.erase(m_entries.begin() + first, m_entries.begin() + last + 1);
        endRemoveRows();
        end = std::next(begin);
    }
    emit countChanged(count());
}

void WakeList::clear() {
    if (m_entries.empty()) return;
    beginResetModel();
    m_entries.clear();
    m_addresses.clear();
    endResetModel();
    emit countChanged(0);
}

void WakeList::setLastBoots(const std::unordered_map<QString, QDateTime>& seen) {
    if (seen.empty() || m_entries.empty()) return;
    bool changed = false;
    for (WakeEntry& e : m_entries) {
        const auto it = seen.find(e.address);
        if (it == seen.end() || it->second == e.lastBoot) continue;
        e.lastBoot = it->second;
        changed = true;
    }
    // One dataChanged covers the whole boot column, and only when some entry changed.
    if (changed) emit dataChanged(index(0, 1), index(count() - 1, 1));
}

void WakeList::clearLastBoots() {
    for (WakeEntry& e : m_entries)
        e.lastBoot = QDateTime();
    if (!m_entries.empty()) emit dataChanged(index(0, 1), index(count() - 1, 1));
}

int WakeList::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

int WakeList::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 2;
}

QVariant WakeList::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= count()) return {};
    const WakeEntry& e = at(index.row());
    if (role == kTagRole) return e.tag;
    if (role != Qt::DisplayRole) return {};
    if (index.column() == 0) return e.address;
    if (!e.lastBoot.isValid()) return QString();
    // The stored time is shown in local time in the system locale's short format.
    return QLocale::system().toString(e.lastBoot.toLocalTime(), QLocale::ShortFormat);
}

QVariant WakeList::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    return section == 0 ? QStringLiteral("Address") : QStringLiteral("Last network boot");
}

// ---- Parsing --------------------------------------------------------------------------------

bool ParseAddresses(QStringView text, SeparatorsFrom from, WakeList& list) {
    AddressScanner scanner([&list](const QString& a) { return list.AddAddress(a, 0); });
    // With SecondCharacter a separator in position 0 is a word character, not a hex digit, so the
    // first word is marked bad and dropped; finish runs only when feed did not stop.
    return scanner.feed(reinterpret_cast<const char16_t*>(text.utf16()), text.size(),
                        from == SeparatorsFrom::FirstCharacter) &&
           scanner.finish();
}

FileReadResult readAddressFile(const QString& path, WakeList& list) {
    QFile file;
    // A FIFO, device or socket gets its own result; every other open failure is Failed.
    switch (openRegularFile(file, path)) {
    case RegularOpen::Opened:
        break;
    case RegularOpen::NotAFile:
        return FileReadResult::NotAFile;
    case RegularOpen::Missing:
    case RegularOpen::Folder:
    case RegularOpen::Failed:
        return FileReadResult::Failed;
    }
    AddressScanner scanner([&list](const QString& a) { return list.AddAddress(a, 0); });
    constexpr qint64 kBlock = 64 * 1024;
    // Every block is fed with separators counting from its first byte, so a block boundary never
    // changes how a separator is read; bytes above 127 are no hex digit and mark their word bad.
    std::vector<char> block(kBlock);
    bool first = true;
    for (;;) {
        const qint64 n = file.read(block.data(), kBlock);
        if (n < 0) return FileReadResult::Failed;
        if (n == 0) break;
        const char* p = block.data();
        qint64 size = n;
        // A byte-order mark is skipped only at the very start of the file.
        if (first && size >= 3 && p[0] == '\xEF' && p[1] == '\xBB' && p[2] == '\xBF') {
            p += 3;
            size -= 3;
        }
        first = false;
        const char* nul = std::find(p, p + size, '\0');
        if (nul != p + size) {
            // Binary data: the words before the NUL still count.
            if (!scanner.feed(p, qsizetype(nul - p))) return FileReadResult::Stopped;
            // Even when the scan before the NUL went on, the result is Failed; addresses it added
            // stay listed.
            return FileReadResult::Failed;
        }
        if (!scanner.feed(p, qsizetype(size))) return FileReadResult::Stopped;
    }
    if (file.error() != QFileDevice::NoError) return FileReadResult::Failed;
    // finish takes a last address not followed by a separator.
    return scanner.finish() ? FileReadResult::Read : FileReadResult::Stopped;
}

} // namespace kes
