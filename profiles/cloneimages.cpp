/*
 * Finds the site's image store folder from the site roots and prepares the store's contents for
 * the clone-image panels. It lists the image names for display and checks names the user types.
 * Names are converted between Qt strings and the Windows-1252 bytes the description files hold.
 */
#include "profiles/cloneimages.h"

#include "platform/codepage.h"
#include "profiles/sourcefiles.h"

#include <QDir>
#include <QFile>

namespace kes::cloneimages {

QString storeFolder(const ConsoleContext& context) {
    return sourcefiles::siteRoots(context.paths, context.settings.ServerName(),
                                  context.systemBaseFolder())
        .imageStore;
}

bool makeStore(const QString& folder) {
    return QDir().mkpath(folder);
}

QStringList existingImageNames(const QString& store) {
    QStringList names;
    // QFile::encodeName gives the path in the local 8-bit encoding that the imaging library takes.
    for (const imaging::StoreEntry& entry :
         imaging::listDescriptions(QFile::encodeName(store).toStdString())) {
        const QString name = fromWindows1252(entry.description.name).trimmed();
        // Entries whose name is blank after trimming are left out of the list.
        if (name.isEmpty()) continue;
        names << (entry.description.pending ? name + QStringLiteral(" (capture pending)") : name);
    }
    return names;
}

std::optional<std::string> nameBytes(const QString& name) {
    const QByteArray bytes = toWindows1252(name);
    // The round trip catches characters that Windows-1252 lacks, because they do not come back
    // unchanged.
    if (fromWindows1252(bytes) != name) return std::nullopt;
    return bytes.toStdString();
}

QString nameProblem(const QString& name) {
    const std::optional<std::string> bytes = nameBytes(name);
    if (!bytes)
        return QStringLiteral("The name holds characters that the image store's description "
                              "files cannot hold.");
    // After the encoding check, the imaging library's own rule for the byte name decides, and its
    // text is passed on.
    return QString::fromStdString(imaging::imageNameProblem(*bytes));
}

namespace Text {
QString missingImage(const QString& file) {
    return QStringLiteral("The LPC file (") + file +
           QStringLiteral(") does not have a clone image name specified.  The file may be "
                          "either corrupt or improperly modified.");
}
QString badName(const QString& why) {
    return QStringLiteral("The clone image name cannot be used.  ") + why;
}
} // namespace Text

} // namespace kes::cloneimages
