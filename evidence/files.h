#pragma once
// Files that must never be seen half written: keys and signed records. Both write to a
// temporary name beside the file, sync it, and only then give it the file's name.

#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace kes::evidence {

// Makes the file with the mode; never replaces one (link() fails when the name is taken, so
// a file made meanwhile by another process wins). False when it exists or cannot be written.
bool writeNewFile(const QString& path, const QByteArray& bytes, mode_t mode);
// Makes or replaces the file with the mode (renamed over the old one).
bool replaceFile(const QString& path, const QByteArray& bytes, mode_t mode);

} // namespace kes::evidence
