/*
 * Replaces a file's contents through a hidden temporary file beside it, which is written, flushed
 * and then renamed onto the target, after which the folder itself is flushed. An optional fault
 * callback is asked before each of the four steps and can make that step fail with the errno it
 * returns.
 */
#include "tools/atomicfile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kes {

namespace {

int injected(const WriteFault& fault, WriteStep step) {
    return fault ? fault(step) : 0;
}

} // namespace

int writeFileAtomically(const QString& path, const QByteArray& bytes, const WriteFault& fault) {
    const QFileInfo target(path);
    const QByteArray finalName = QFile::encodeName(target.absoluteFilePath());
    // The temporary sits in the target's own folder, so the rename stays within one file system;
    // for /d/a.txt mkstemp fills in /d/.a.txt.XXXXXX.
    QByteArray tempName =
        QFile::encodeName(target.absolutePath() + QStringLiteral("/.") + target.fileName()) +
        ".XXXXXX";

    // A fault here returns before anything exists on disk, so there is nothing to unlink.
    if (const int error = injected(fault, WriteStep::Create)) return error;
    const int fd = ::mkstemp(tempName.data());
    if (fd < 0) return errno;
    ::fchmod(fd, 0644);

    int error = injected(fault, WriteStep::Write);
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    // write may take fewer bytes than asked, so the loop moves past what was written and retries
    // after EINTR.
    while (error == 0 && left > 0) {
        const ssize_t written = ::write(fd, data, std::size_t(left));
        if (written < 0) {
            if (errno == EINTR) continue;
            error = errno;
        } else {
            data += written;
            left -= written;
        }
    }
    if (error == 0) error = injected(fault, WriteStep::Sync);
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    // close runs on every path once the file is open; its error counts only when nothing failed
    // earlier.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0) error = injected(fault, WriteStep::Rename);
    if (error == 0 && ::rename(tempName.constData(), finalName.constData()) != 0) error = errno;
    // Any failure after mkstemp removes the temporary, so the target keeps its old contents.
    if (error != 0) {
        ::unlink(tempName.constData());
        return error;
    }
    // The new name is durable once the folder itself reaches the disk; failing that changes
    // nothing the caller can act on.
    const int dir =
        ::open(QFile::encodeName(target.absolutePath()).constData(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return 0;
}

int runTimeErrorForErrno(int error, bool namesFolder) {
    switch (error) {
    case ENOENT:
        return namesFolder ? 76 : 53;
    case ENOTDIR:
        return 76;
    case EACCES:
    case EPERM:
        return 70;
    case ENOSPC:
    case EDQUOT:
        return 61;
    case EIO:
        return 57;
    case ENOMEM:
        return 7;
    case ENAMETOOLONG:
    case EINVAL:
        return 64;
    default:
        return 75;
    }
}

} // namespace kes
