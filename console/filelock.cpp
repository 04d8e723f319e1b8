#include "console/filelock.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kes {

FileLock::~FileLock() {
    release(false);
}

FileLock::Result FileLock::acquire(const QString& path) {
    release(false);
    m_error = 0;
    const QByteArray native = QFile::encodeName(path);
    // A holder deletes the file just before it lets go; a lock won on a file that has been
    // deleted meanwhile guards nothing, so such a win is retried on the file now there.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const Result result = tryOnce(native);
        if (result != Result::Failed || m_error != ESTALE) return result;
    }
    return Result::Failed;
}

FileLock::Result FileLock::tryOnce(const QByteArray& native) {
    m_error = 0;
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        m_error = errno;
        return m_error == EACCES || m_error == EPERM ? Result::HeldElsewhere : Result::Failed;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        m_error = errno;
        ::close(fd);
        return m_error == EACCES || m_error == EAGAIN ? Result::HeldElsewhere : Result::Failed;
    }
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd, &opened) != 0 || ::stat(native.constData(), &named) != 0 ||
        opened.st_ino != named.st_ino || opened.st_dev != named.st_dev) {
        ::close(fd);
        m_error = ESTALE;
        return Result::Failed;
    }
    m_fd = fd;
    m_path = QFile::decodeName(native);
    return Result::Taken;
}

void FileLock::release(bool removeFile) {
    if (m_fd < 0) return;
    if (removeFile) ::unlink(QFile::encodeName(m_path).constData());
    ::close(m_fd);
    m_fd = -1;
}

} // namespace kes
