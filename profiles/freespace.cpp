/*
 * Reads the volume of a folder through QStorageInfo and turns its free bytes into megabytes for
 * the new-profile check. Through the Prompter, that check refuses, warns, or lets the creation go
 * ahead without asking.
 */
#include "profiles/freespace.h"

#include "console/errorreporter.h"

#include <QLocale>
#include <QStorageInfo>

namespace kes {

std::optional<FreeSpaceProbe::Volume> StorageFreeSpace::volumeOf(const QString& nativeFolder) {
    const QStorageInfo storage(nativeFolder);
    // An invalid or unready volume gives nullopt, and the check then asks nothing.
    if (!storage.isValid() || !storage.isReady()) return std::nullopt;
    const qint64 available = storage.bytesAvailable();
    // A negative byte count is clamped to 0, which the check then refuses.
    return Volume{storage.rootPath(), available < 0 ? 0 : std::uint64_t(available)};
}

QString megabytesText(double megabytes) {
    // A fixed US English locale keeps the separators the same on every system; 1234.5 becomes
    // "1,234.50".
    QLocale locale(QLocale::English, QLocale::UnitedStates);
    locale.setNumberOptions(QLocale::DefaultNumberOptions);
    return locale.toString(megabytes, 'f', 2);
}

bool freeSpaceAllowsNewProfile(Prompter& prompter,
                               const std::optional<FreeSpaceProbe::Volume>& volume,
                               const QString& place) {
    if (!volume) return true;
    // Megabytes are binary: 104857 bytes is about 0.09999 MB and is refused, and 5242880 bytes is
    // exactly 5.0 MB and is warned about.
    const double megabytes = double(volume->freeBytes) / 1048576.0;
    const QString title = QString::fromLatin1(ErrorTitle::Profile);
    const QString amount = megabytesText(megabytes);
    if (megabytes < 0.1) {
        prompter.show(Prompter::Icon::Exclamation, title,
                      QStringLiteral("There is insufficient space on ") + place +
                          QStringLiteral(" to create a new Profile.  Disk space available is ") +
                          amount + QStringLiteral(" MB."),
                      Prompter::Ok, Prompter::Ok);
        return false;
    }
    if (megabytes <= 5.0) {
        const auto answer = prompter.show(
            Prompter::Icon::Exclamation, title,
            QStringLiteral("There may be insufficient space on ") + place +
                QStringLiteral(" to create a new Profile.  Disk space available is ") + amount +
                QStringLiteral(" MB") +
                QStringLiteral(".  Do you wish to continue to create a new Profile?"),
            Prompter::Ok | Prompter::Cancel, Prompter::Ok);
        // Any answer other than Ok, including closing the box, stops the creation.
        return answer == Prompter::Ok;
    }
    return true;
}

} // namespace kes
