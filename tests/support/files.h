#pragma once
// Small file helpers for tests.

#include <QByteArray>
#include <QString>

namespace kes::test {

// The whole file, empty when it cannot be read.
QByteArray contentOf(const QString& path);
// Replaces the file with the bytes; false when it cannot be written.
bool writeFile(const QString& path, const QByteArray& bytes);
// Permission bits of a path, -1 when it does not exist.
int modeOf(const QString& path);

} // namespace kes::test
