/*
 * Keeps the journal as a text file of tab-separated lines, one per finished job: append adds a
 * line, entries reads the lines back, and clear deletes the file.
 */
#include "localengine/store/processedjournal.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kes {

namespace {

// A journal is a few lines per job; anything far larger is not one of ours.
constexpr qint64 kMaxJournal = 64 * 1024 * 1024;

} // namespace

bool ProcessedJournal::append(const ProcessedEntry& entry) const {
    // With no path, append reports failure while clear reports success.
    if (path_.isEmpty()) return false;
    const QByteArray line = QByteArray::number(entry.key) + '\t' + entry.address.toLatin1() +
                            '\t' + entry.ended.toString(Qt::ISODateWithMs).toLatin1() + '\n';
    // O_APPEND puts every write at the current end of the file. O_NOFOLLOW refuses a symbolic link
    // as the last path component. A newly created file is accessible to its owner only.
    const int fd = ::open(QFile::encodeName(path_).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    qsizetype written = 0;
    // write may store only part of the line or be interrupted. The loop retries on EINTR and stops
    // on any other error or a zero return.
    while (written < line.size()) {
        const ssize_t n = ::write(fd, line.constData() + written, size_t(line.size() - written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += n;
    }
    // Success needs the whole line written, fdatasync to succeed and close to succeed.
    const bool ok = written == line.size() && ::fdatasync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

std::vector<ProcessedEntry> ProcessedJournal::entries() const {
    std::vector<ProcessedEntry> out;
    QFile file(path_);
    if (path_.isEmpty() || !file.open(QIODevice::ReadOnly) || file.size() > kMaxJournal)
        return out;
    // The piece after the final newline is empty. It has one field, so it is skipped like any
    // malformed line.
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray& line : lines) {
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() != 3) continue;
        bool ok = false;
        ProcessedEntry e;
        e.key = fields[0].toInt(&ok);
        e.address = QString::fromLatin1(fields[1]);
        e.ended = QDateTime::fromString(QString::fromLatin1(fields[2]), Qt::ISODateWithMs);
        if (!ok || e.key <= 0 || e.address.size() != 12 || !e.ended.isValid()) continue;
        out.push_back(std::move(e));
    }
    return out;
}

bool ProcessedJournal::clear() const {
    if (path_.isEmpty()) return true;
    // A journal that is already gone counts as emptied.
    return ::unlink(QFile::encodeName(path_).constData()) == 0 || errno == ENOENT;
}

} // namespace kes
