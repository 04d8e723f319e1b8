/*
 * Reads, writes and stats files for tests, reporting failure as an empty array, false or -1
 * instead of throwing.
 */
#include "support/files.h"

#include <QFile>

#include <sys/stat.h>

namespace kes::test {

QByteArray contentOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

int modeOf(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits: a regular
    // file with mode 0100644 gives 0644.
    return int(st.st_mode & 07777);
}

} // namespace kes::test
