/*
 * Writes files so they appear under their name only once complete. The bytes go to NAME.tmp with
 * the mode and are synced, then they are either linked to NAME, which fails when NAME exists, or
 * renamed over it, which replaces it.
 */
#include "evidence/files.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kes::evidence {
namespace {

// The bytes into a new temporary file with the mode, synced; false (and nothing left) when
// they cannot be.
bool writeTemporary(const QByteArray& temporary, const QByteArray& bytes, mode_t mode) {
    const int fd = ::open(temporary.constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0) return false;
    // fchmod sets the mode exactly, since the mode given to open is narrowed by the umask.
    bool ok = ::fchmod(fd, mode) == 0;
    qsizetype done = 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n <= 0)
            ok = false;
        else
            done += n;
    }
    ok = ok && ::fsync(fd) == 0;
    // Close runs even after a failed write, and its failure counts too.
    ok = ::close(fd) == 0 && ok;
    if (!ok) ::unlink(temporary.constData());
    return ok;
}

} // namespace

bool writeNewFile(const QString& path, const QByteArray& bytes, mode_t mode) {
    const QByteArray temporary = QFile::encodeName(path + QStringLiteral(".tmp"));
    ::unlink(temporary.constData());
    if (!writeTemporary(temporary, bytes, mode)) return false;
    // link fails when the path exists, so an existing file is kept; the temporary name is removed
    // either way.
    const bool ok = ::link(temporary.constData(), QFile::encodeName(path).constData()) == 0;
    ::unlink(temporary.constData());
    return ok;
}

bool replaceFile(const QString& path, const QByteArray& bytes, mode_t mode) {
    const QByteArray temporary = QFile::encodeName(path + QStringLiteral(".tmp"));
    ::unlink(temporary.constData());
    if (!writeTemporary(temporary, bytes, mode)) return false;
    if (::rename(temporary.constData(), QFile::encodeName(path).constData()) == 0) return true;
    ::unlink(temporary.constData());
    return false;
}

} // namespace kes::evidence
