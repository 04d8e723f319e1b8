/*
 * Applies the browse dialog's path rules to text alone. Paths become resolved components, and
 * containment is a case-insensitive match of leading components. The choice rules refuse anything
 * under the base's BIOS folder, and the file BOOTCONF.SYS.
 */
#include "tools/browserules.h"

namespace kes {

QStringList resolvedComponents(const QString& path) {
    QString text = path.trimmed();
    text.replace(u'/', u'\\');
    QString root;
    if (text.startsWith(QLatin1String("\\\\")))
        root = QStringLiteral("\\\\");
    else if (text.startsWith(u'\\'))
        root = QStringLiteral("/");
    // Example: \a\.\b\..\c gives ["/", "a", "c"]; \..\x keeps its ".." and gives ["/", "..", "x"].
    QStringList parts;
    for (const QString& part : text.split(u'\\', Qt::SkipEmptyParts)) {
        if (part == QLatin1String(".")) continue;
        if (part == QLatin1String("..") && !parts.isEmpty() && parts.back() != QLatin1String(".."))
            parts.removeLast();
        else
            parts << part;
    }
    parts.prepend(root);
    return parts;
}

bool pathInside(const QString& path, const QString& folder) {
    const QStringList p = resolvedComponents(path);
    const QStringList f = resolvedComponents(folder);
    // The root entries are compared too, so a UNC path never lies inside an absolute one; folders
    // match by whole components, so C:\ab is not inside C:\a.
    if (f.size() <= 1 || p.size() < f.size() || p.contains(QStringLiteral(".."))) return false;
    for (qsizetype i = 0; i < f.size(); ++i) {
        if (p.at(i).compare(f.at(i), Qt::CaseInsensitive) != 0) return false;
    }
    return true;
}

bool directoryChoiceAccepted(const QString& path, const QString& systemBase) {
    QString bios = systemBase;
    if (!bios.endsWith(u'\\') && !bios.endsWith(u'/')) bios += u'\\';
    bios += QStringLiteral("BIOS");
    return pathInside(path, systemBase) && !pathInside(path, bios);
}

bool fileChoiceAccepted(const QString& fileName) {
    QString name = fileName.trimmed();
    name.replace(u'/', u'\\');
    name = name.mid(name.lastIndexOf(u'\\') + 1);
    return name.toUpper() != QLatin1String("BOOTCONF.SYS");
}

} // namespace kes
