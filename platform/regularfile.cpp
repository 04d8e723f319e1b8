/*
 * Opens a user-named path read-only without blocking and keeps it only when fstat on the
 * descriptor shows a regular file. Anything else is closed and reported as a category plus an
 * errno. regularOpenProblem turns that result into a sentence; for NotAFile it stats the path
 * again by name to name the kind, and falls back to "not a file" when that stat fails.
 */
#include "platform/regularfile.h"

#include <QDir>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kes {

namespace {

QString kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return QStringLiteral("a FIFO");
    if (S_ISCHR(mode)) return QStringLiteral("a character device");
    if (S_ISBLK(mode)) return QStringLiteral("a block device");
    if (S_ISSOCK(mode)) return QStringLiteral("a socket");
    return QStringLiteral("not a file");
}

} // namespace

RegularOpen openRegularFile(QFile& file, const QString& path, int* error) {
    // Reset first, so Opened, Folder and NotAFile leave 0 in error.
    if (error) *error = 0;
    auto failed = [error](RegularOpen result, int e) {
        if (error) *error = e;
        return result;
    };
    // An empty path counts as missing without any system call.
    if (path.isEmpty()) return failed(RegularOpen::Missing, ENOENT);
    // O_NONBLOCK: opening a FIFO for reading returns at once instead of waiting for a writer.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        // ENOTDIR arises when a component of the path is a file, which is also treated as nothing
        // by that name.
        if (e == ENOENT || e == ENOTDIR) return failed(RegularOpen::Missing, e);
        return failed(RegularOpen::Failed, e);
    }
    struct stat st {};
    // fstat examines the descriptor already opened, not the path, so the file checked is the file
    // read.
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return failed(RegularOpen::Failed, e);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return failed(S_ISDIR(st.st_mode) ? RegularOpen::Folder : RegularOpen::NotAFile, 0);
    }
    // Reads of a regular file block as usual.
    const int flags = ::fcntl(fd, F_GETFL);
    // O_NONBLOCK is cleared only after the type check, and every failure path closes the
    // descriptor.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int e = errno;
        ::close(fd);
        return failed(RegularOpen::Failed, e);
    }
    // On success the QFile owns the descriptor and closes it. QFile gives no errno, so EIO is
    // reported instead.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return failed(RegularOpen::Failed, EIO);
    }
    return RegularOpen::Opened;
}

QString regularOpenProblem(RegularOpen result, const QString& path, int error) {
    const QString shown = QDir::toNativeSeparators(path);
    switch (result) {
    case RegularOpen::Opened:
        return {};
    case RegularOpen::Missing:
        return QStringLiteral("%1 does not exist.").arg(shown);
    case RegularOpen::Folder:
        return QStringLiteral("%1 is a folder, not a file.").arg(shown);
    case RegularOpen::NotAFile: {
        struct stat st {};
        const QString kind = ::stat(QFile::encodeName(path).constData(), &st) == 0
                                 ? kindOf(st.st_mode)
                                 : QStringLiteral("not a file");
        return QStringLiteral("%1 is not a regular file (%2); only a file can be read.")
            .arg(shown, kind);
    }
    case RegularOpen::Failed:
        break;
    }
    return QStringLiteral("%1 cannot be read (%2).")
        .arg(shown, QString::fromLocal8Bit(std::strerror(error ? error : EIO)));
}

} // namespace kes
