#pragma once
// A lock held by an open file: the file is opened (never truncated) and an fcntl write lock
// on the open file (F_OFD_SETLK) is taken for as long as this object holds it. Any other
// holder asking for the same lock is refused while it is held, another process or another
// FileLock of the same process alike, as long as both see the same file. The lock goes with the
// process, so a console that crashes leaves a file behind but no lock.

#include <QByteArray>
#include <QString>

namespace kes {

class FileLock {
public:
    enum class Result {
        Taken,         // the lock is ours until release()
        HeldElsewhere, // another process holds it (the file is left as it was)
        Failed,        // the file could not be opened or locked for another reason
    };

    FileLock() = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Opens or creates the file at path and takes the lock. A lock already held by this
    // object is released first.
    Result acquire(const QString& path);

    bool held() const { return m_fd >= 0; }
    QString path() const { return m_path; }
    // The errno of the last failed acquire, 0 otherwise.
    int lastError() const { return m_error; }

    // Releases the lock and closes the file; when removeFile is set, the file is deleted
    // first, while the lock still guards it. Does nothing when no lock is held.
    void release(bool removeFile);

private:
    Result tryOnce(const QByteArray& native);

    int m_fd = -1;
    int m_error = 0;
    QString m_path;
};

} // namespace kes
