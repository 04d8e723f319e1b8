/*
 * Turns record path texts into native paths. nativePath sends UNC texts, after normalising their
 * components, under the shares root, and sends missing absolute paths under "/". matchExisting
 * then resolves each component without regard to case through findEntry, one folder at a time, and
 * stops matching at the first component that is missing or is not a folder. The shares root is
 * fixed and cleaned at construction and only read afterwards.
 */
#include "platform/pathmap.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <utility>

namespace kes {
namespace {

bool isSeparator(QChar c) {
    return c == u'\\' || c == u'/';
}

} // namespace

PathMap::PathMap(QString sharesRoot) : sharesRoot_(std::move(sharesRoot)) {
    // cleanPath runs after the default is chosen, so an environment-supplied root is normalised
    // too.
    if (sharesRoot_.isEmpty()) sharesRoot_ = defaultSharesRoot();
    sharesRoot_ = QDir::cleanPath(sharesRoot_);
}

QString PathMap::defaultDataRoot() {
    const QString home = qEnvironmentVariable("KESTRANE_HOME");
    if (!home.isEmpty()) return home;
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/kestrane");
}

QString PathMap::defaultSharesRoot() {
    const QString shares = qEnvironmentVariable("KESTRANE_SHARES");
    if (!shares.isEmpty()) return shares;
    return defaultDataRoot() + QStringLiteral("/servers");
}

QString PathMap::joinPath(const QString& folder, const QString& name) {
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

QString PathMap::childText(const QString& base, const QStringList& parts) {
    // The separator follows the base: "C:\x" gives "C:\x\a\b", "/srv/x" gives "/srv/x/a/b", and an
    // empty base gives "a\b".
    const bool slashes = base.contains(u'/') && !base.contains(u'\\');
    const QChar separator = slashes ? u'/' : u'\\';
    QString text = base;
    if (!text.isEmpty() && !text.endsWith(u'/') && !text.endsWith(u'\\')) text += separator;
    return text + parts.join(separator);
}

QString PathMap::findEntry(const QString& folder, const QString& name) {
    if (name.isEmpty()) return {};
    // The exact spelling is tried first, so it wins even when the name-ordered listing would put
    // another spelling before it.
    if (QFileInfo::exists(joinPath(folder, name))) return name;
    const QStringList entries = QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& entry : entries)
        if (entry.compare(name, Qt::CaseInsensitive) == 0) return entry;
    return {};
}

QString PathMap::matchExisting(const QString& base, const QStringList& parts) {
    QString folder = base;
    // Matching only starts when the base is a folder. Once a component is missing or is not a
    // folder, the later components are kept as given, because nothing can exist below it.
    bool matching = QFileInfo(base).isDir();
    QStringList out;
    for (const QString& part : parts) {
        QString name = part;
        // Empty components are passed through unmatched and do not stop matching.
        if (matching && !part.isEmpty()) {
            const QString real = findEntry(folder, part);
            if (real.isEmpty()) {
                matching = false;
            } else {
                name = real;
                folder = joinPath(folder, real);
                matching = QFileInfo(folder).isDir();
            }
        }
        out << name;
    }
    return out.isEmpty() ? base : joinPath(base, out.join(u'/'));
}

QString PathMap::nativePath(const QString& text) const {
    if (!text.startsWith(QStringLiteral("\\\\"))) {
        QString path = text;
        path.replace(u'\\', u'/');
        if (!QDir::isAbsolutePath(path) || QFileInfo::exists(path)) return path;
        // mid(1) drops the leading slash before splitting; for example, "/Data/X" resolves to
        // "/data/x" when only that spelling exists.
        return matchExisting(QStringLiteral("/"), path.mid(1).split(u'/'));
    }

    // \\SERVER\SHARE\rest: "." is dropped and ".." climbs, but never above the share.
    QString rest = text.mid(2);
    rest.replace(u'/', u'\\');
    QStringList parts;
    for (const QString& part : rest.split(u'\\', Qt::SkipEmptyParts)) {
        if (part == u".") continue;
        if (part == u"..") {
            // Requiring more than two parts keeps the server and share, so "\\S\SH\..\.." still
            // maps to <root>/S/SH.
            if (parts.size() > 2) parts.removeLast();
            continue;
        }
        parts << part;
    }
    QString path = matchExisting(sharesRoot_, parts);
    // Splitting with SkipEmptyParts drops a trailing separator, so it is restored here, but only
    // when some component remains.
    if (!parts.isEmpty() && isSeparator(text.back())) path += u'/';
    return path;
}

} // namespace kes
