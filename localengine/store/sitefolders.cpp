#include "localengine/store/sitefolders.h"

#include "engine/engine.h"
#include "imaging/disposalpattern.h"
#include "localengine/store/codelist.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>
#include <QSysInfo>

#include <utility>

namespace kes {
namespace {

constexpr QFileDevice::Permissions kFolderMode =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
constexpr QFileDevice::Permissions kFileMode = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

const char* const kProductFolders[] = {"BIOS",     "EC",    "RAID",  "PQImages",
                                       "DEFAULTS", "LOGIN", "IMGWIZ"};
const char* const kDefaultScripts[] = {"savea.mns",      "saveb.mns",     "saveold.mns",
                                       "savenew.mns",    "restorea.mns",  "restoreb.mns",
                                       "restoreold.mns", "restorenew.mns"};

bool isSeparator(QChar c) {
    return c == u'\\' || c == u'/';
}

bool isNameCharacter(QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') ||
           u == u'-' || u == u'_' || u == u'.';
}

QString joinPath(const QString& folder, const QString& name) {
    return PathMap::joinPath(folder, name);
}

QString findEntry(const QString& folder, const QString& name) {
    return PathMap::findEntry(folder, name);
}

// The path of the child of a folder, spelt as it exists or as given when it does not.
QString childPath(const QString& folder, const QString& name) {
    const QString real = findEntry(folder, name);
    return joinPath(folder, real.isEmpty() ? name : real);
}

// An existing folder, or a new one readable by its owner only.
bool ensureFolder(const QString& path) {
    const QFileInfo info(path);
    if (info.exists()) return info.isDir();
    return QDir().mkdir(path, kFolderMode);
}

// Creates the folder and its missing ancestors, each new one readable by its owner only.
bool ensurePath(const QString& path) {
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QFileInfo info(clean);
    if (info.exists()) return info.isDir();
    const QString parent = info.absolutePath();
    if (parent != clean && !ensurePath(parent)) return false;
    return ensureFolder(clean);
}

// An existing file (never rewritten), or a new one readable by its owner only.
bool ensureFile(const QString& path, const QByteArray& bytes) {
    const QFileInfo info(path);
    if (info.exists()) return info.isFile();
    if (bytes.isNull()) return false;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, kFileMode)) return false;
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        file.close();
        file.remove();
        return false;
    }
    file.close();
    return true;
}

// The three secure-disposal pattern files in the system base folder, each written only when
// no file of its name (in any spelling) is there: an administrator's edit is kept.
bool ensureDisposalPatterns(const QString& product) {
    using imaging::DisposalLevel;
    bool ok = true;
    for (const DisposalLevel level :
         {DisposalLevel::Quick, DisposalLevel::Medium, DisposalLevel::High}) {
        const std::string text = imaging::builtInDisposalPattern(level);
        ok = ensureFile(childPath(product, QString::fromLatin1(imaging::disposalFileName(level))),
                        QByteArray(text.data(), static_cast<qsizetype>(text.size()))) &&
             ok;
    }
    return ok;
}

// Adds whatever the server's layout misses, keeping everything that is there.
bool provision(const QString& serverFolder) {
    const QString product = childPath(serverFolder, QStringLiteral("KST"));
    if (!ensureFolder(product)) return false;
    for (const char* name : kProductFolders)
        if (!ensureFolder(childPath(product, QString::fromLatin1(name)))) return false;
    const QString defaults = childPath(product, QStringLiteral("DEFAULTS"));
    for (const char* name : kDefaultScripts) {
        const QString script = QString::fromLatin1(name);
        if (!ensureFile(childPath(defaults, script),
                        builtInData(QStringLiteral("defaults/") + script)))
            return false;
    }
    if (!ensureFile(childPath(product, QStringLiteral("ZBCODE.LST")), CodeList::builtIn()))
        return false;
    if (!ensureDisposalPatterns(product)) return false;
    return ensureFolder(childPath(serverFolder, QStringLiteral("RPL"))) &&
           ensureFolder(childPath(serverFolder, QStringLiteral("VELD$$")));
}

} // namespace

SiteFolders::SiteFolders(QString dataRoot, QString serversRoot)
    : dataRoot_(std::move(dataRoot)), serversRoot_(std::move(serversRoot)) {
    if (dataRoot_.isEmpty()) dataRoot_ = defaultDataRoot();
    if (serversRoot_.isEmpty()) serversRoot_ = qEnvironmentVariable("KESTRANE_SHARES");
    if (serversRoot_.isEmpty()) serversRoot_ = dataRoot_ + QStringLiteral("/servers");
    dataRoot_ = QDir::cleanPath(dataRoot_);
    serversRoot_ = QDir::cleanPath(serversRoot_);
    paths_ = PathMap(serversRoot_);
}

QString SiteFolders::defaultDataRoot() {
    return PathMap::defaultDataRoot();
}

QString SiteFolders::localServerName() {
    QString name = QSysInfo::machineHostName();
    for (QChar& c : name)
        if (!isNameCharacter(c)) c = u'-';
    return bareServerName(name).isEmpty() ? QStringLiteral("localhost") : name;
}

QString SiteFolders::bareServerName(const QString& text) {
    const QString t = text.trimmed();
    qsizetype begin = 0;
    qsizetype end = t.size();
    while (begin < end && isSeparator(t[begin]))
        ++begin;
    while (end > begin && isSeparator(t[end - 1]))
        --end;
    const QString name = t.mid(begin, end - begin);
    bool onlyDots = true;
    for (const QChar c : name) {
        if (!isNameCharacter(c)) return {};
        onlyDots = onlyDots && c == u'.';
    }
    return onlyDots ? QString() : name;
}

QString SiteFolders::serverFolder(const QString& bareName) const {
    const QString bare = bareServerName(bareName);
    const QString real = findEntry(serversRoot_, bare);
    return joinPath(serversRoot_, real.isEmpty() ? bare : real);
}

std::int32_t SiteFolders::prepareServer(const QString& bareName) {
    const QString bare = bareServerName(bareName);
    if (bare.isEmpty()) return EngineCode::ServerUnusable;
    QString folder;
    if (const QString real = findEntry(serversRoot_, bare); !real.isEmpty()) {
        folder = joinPath(serversRoot_, real);
        if (!QFileInfo(folder).isDir()) return EngineCode::ServerUnusable;
        // A site that has been used is never filled in again: a file missing there (the code
        // list, say) is reported by whoever needs it, not silently replaced. The disposal
        // patterns are the exception: the built-in disposal profiles name them, and a site
        // made before they existed lacks them. Writing them there is best effort; a pattern
        // that cannot be written is reported by the agent that needs it.
        const QString base = childPath(folder, QStringLiteral("KST"));
        for (const char* used : {"ZBCLIENT.INI", "ZBCLIENT.DBS", "ZBPROF.DBS"})
            if (!findEntry(base, QLatin1String(used)).isEmpty()) {
                ensureDisposalPatterns(base);
                return EngineCode::Ok;
            }
    } else {
        if (bare.compare(localServerName(), Qt::CaseInsensitive) != 0)
            return EngineCode::ServerUnusable;
        folder = joinPath(serversRoot_, bare);
        if (!ensurePath(serversRoot_) || !ensureFolder(folder)) return EngineCode::ServerUnusable;
    }
    return provision(folder) ? EngineCode::Ok : EngineCode::ServerUnusable;
}

QString SiteFolders::productText(const QString& bareName) const {
    return QStringLiteral("\\\\") + QFileInfo(serverFolder(bareName)).fileName() +
           QStringLiteral("\\KST\\");
}

QString SiteFolders::rplText(const QString& bareName) const {
    return QStringLiteral("\\\\") + QFileInfo(serverFolder(bareName)).fileName() +
           QStringLiteral("\\RPL\\");
}

QString SiteFolders::systemBaseFolder(const QString& bareName) const {
    return QDir::toNativeSeparators(childPath(serverFolder(bareName), QStringLiteral("KST")));
}

QString SiteFolders::nativePath(const QString& text) const {
    return paths_.nativePath(text);
}

} // namespace kes
