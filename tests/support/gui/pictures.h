#pragma once
// Where panel tests write their pictures: the "pictures" folder beside the test program.

#include <QCoreApplication>
#include <QString>

namespace kes::test {

inline QString picturePath(const QString& fileName) {
    return QCoreApplication::applicationDirPath() + QStringLiteral("/pictures/") + fileName;
}

} // namespace kes::test
