/*
 * Finds the shared folder of a wizard-made image path, tells whether an image path has the shape
 * of one, and reads or changes the reference count file kept in such a folder. The count is a
 * number on the first line of kSharedCountFile; adjustSharedCount reads it, adds the change and
 * writes it back atomically, and sharedCountProblemText gives the message for an end that is not
 * Done.
 */
#include "profiles/sharedcount.h"

#include "tools/atomicfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace kes {

// For "\\SERVER\KST\IMGWIZ\Sales\FINAL.ZBI" the sixth backslash is the one after "Sales", so the
// result is "\\SERVER\KST\IMGWIZ\Sales"; fewer than six backslashes give nullopt.
std::optional<QString> sharedFolderOf(const QString& imageFile) {
    int found = 0;
    for (qsizetype i = 0; i < imageFile.size(); ++i) {
        if (imageFile[i] == QLatin1Char('\\') && ++found == 6) return imageFile.left(i);
    }
    return std::nullopt;
}

bool isWizardImagePath(const QString& imageFile, const QString& systemBase) {
    if (!imageFile.startsWith(QStringLiteral("\\\\"))) return false;
    // After the leading "\\" there must be exactly five parts (server, share, IMGWIZ, folder,
    // file), none of them blank; an empty system base accepts any server and share.
    const QStringList parts = imageFile.mid(2).split(QLatin1Char('\\'));
    if (parts.size() != 5) return false;
    for (const QString& part : parts)
        if (part.trimmed().isEmpty()) return false;
    if (parts[2].compare(QStringLiteral("IMGWIZ"), Qt::CaseInsensitive) != 0) return false;
    if (systemBase.isEmpty()) return true;
    QString base = systemBase;
    if (!base.endsWith(QLatin1Char('\\'))) base += QLatin1Char('\\');
    return imageFile.startsWith(base + QStringLiteral("IMGWIZ\\"), Qt::CaseInsensitive);
}

namespace {

QString countPath(const QString& nativeFolder) {
    return QDir(nativeFolder).filePath(QString::fromLatin1(kSharedCountFile));
}

// The first line's number; nullopt when the file cannot be opened or holds no number.
std::optional<int> readCount(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // Only the first line counts; "12\r\n" reads as 12, while text that is no number gives
    // nullopt.
    const QByteArray line = file.readLine().trimmed();
    bool ok = false;
    const int value = line.toInt(&ok);
    if (!ok || value < 0) return std::nullopt; // a negative count is no count
    return value;
}

} // namespace

std::optional<int> readSharedCount(const QString& nativeFolder) {
    return readCount(countPath(nativeFolder));
}

CountResult adjustSharedCount(const QString& nativeFolder, int delta) {
    const QString path = countPath(nativeFolder);
    int current = 0;
    // A missing file is made only for a positive change, counting from 0; a decrease of a missing
    // count writes nothing and ends as Missing.
    if (!QFileInfo(path).exists()) {
        if (delta < 1) return {CountEnd::Missing, -1, 0};
        current = 0;
    } else {
        const std::optional<int> read = readCount(path);
        // An unreadable count is never overwritten, so a bad file is left as it was found.
        if (!read) return {CountEnd::Unreadable, -1, 0};
        current = *read;
    }
    const int count = current + delta;
    if (const int error = writeFileAtomically(path, QByteArray::number(count) + "\r\n"))
        return {CountEnd::WriteFailed, -1, error};
    return {CountEnd::Done, count, 0};
}

// Every end other than WriteFailed gets the read message.
QString sharedCountProblemText(const QString& file, CountEnd end) {
    if (end == CountEnd::WriteFailed)
        return QStringLiteral("The profile reference count %1 could not be written.  It has "
                              "been left as it was.")
            .arg(file);
    return QStringLiteral("The profile reference count %1 could not be read.  It has been "
                          "left as it was.")
        .arg(file);
}

} // namespace kes
