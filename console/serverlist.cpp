/*
 * Reads and writes the list of server names kept in ZBSERVER.INI, along with the console's
 * settings beside it. ServerListFile knows two copies of the file: the one in the program folder
 * and a per-user one in the config folder. Reads go to the per-user copy once it exists, and every
 * write goes there, creating it from the shipped copy first. Each accessor opens the file anew, so
 * every call reads current values. readServerNames loads up to kMaxServerNames names, and
 * storeServerChoice appends a newly chosen name while keeping the count and the show-at-start flag
 * current.
 */
#include "console/serverlist.h"

#include "platform/ini.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace kes {

namespace {
const QString kFileName = QStringLiteral("ZBSERVER.INI");
const QString kConsole = QStringLiteral("Console");
const QString kServerNames = QStringLiteral("ServerNames");
// Messages with no title of their own carry the program's name.
const QString kAppTitle = QStringLiteral("Kestrane");
} // namespace

QString serverListFailedText() {
    return QStringLiteral("Failed to open ZBSERVER.INI");
}

bool showServerListValue(const QString& value) {
    const QString upper = value.toUpper();
    // Only the start of the value counts and case is ignored: "yes", "TRUE" and "Trueish" show the
    // list, while "1" and "On" do not.
    return upper.startsWith(QLatin1String("YES")) || upper.startsWith(QLatin1String("TRUE"));
}

ServerListFile::ServerListFile(QString programFolder, QString configFolder)
    : m_programFolder(std::move(programFolder)), m_configFolder(std::move(configFolder)) {}

QString ServerListFile::shippedPath() const {
    return m_programFolder + u'/' + kFileName;
}
QString ServerListFile::userPath() const {
    return m_configFolder + u'/' + kFileName;
}

QString ServerListFile::readPath() const {
    // Once the per-user file exists the shipped file is not read at all, even for keys the
    // per-user copy lacks.
    return QFileInfo::exists(userPath()) ? userPath() : shippedPath();
}

bool ServerListFile::defaultVal() const {
    // Unlike showServerList, this needs the whole word TRUE in any case, so "Yes" reads as false.
    return IniFile(readPath())
               .readString(kConsole, QStringLiteral("DefaultVal"), QStringLiteral("False"))
               .toUpper() == QLatin1String("TRUE");
}

bool ServerListFile::showServerList() const {
    // A missing key reads as Yes, so the list is shown unless the file says otherwise.
    return showServerListValue(IniFile(readPath())
                                   .readString(kServerNames, QStringLiteral("ShowServerListDialog"),
                                               QStringLiteral("Yes")));
}

int ServerListFile::count() const {
    return IniFile(readPath()).readInt(kServerNames, QStringLiteral("Count"), 0);
}

QString ServerListFile::name(int slot) const {
    // Slots are numbered from 1, so slot 3 reads the key ServerName3; a missing key reads as
    // empty.
    return IniFile(readPath())
        .readString(kServerNames, QStringLiteral("ServerName") + QString::number(slot), QString());
}

bool ServerListFile::writeServerNames(const QString& key, const QString& value) {
    return writeUserKey(kServerNames, key, value);
}

QString ServerListFile::pendingServer() const {
    // Surrounding spaces are trimmed, so a value made only of spaces counts as no pending server.
    return IniFile(readPath())
        .readString(kConsole, QStringLiteral("PendingServer"), QString())
        .trimmed();
}

bool ServerListFile::setPendingServer(const QString& bareName) {
    // Clearing a value that is already empty writes nothing, so no per-user copy is made just to
    // store an empty key.
    if (bareName.isEmpty() && pendingServer().isEmpty()) return true;
    return writeUserKey(kConsole, QStringLiteral("PendingServer"), bareName);
}

bool ServerListFile::writeUserKey(const QString& section, const QString& key,
                                  const QString& value) {
    const QString target = userPath();
    if (!QFileInfo::exists(target)) {
        // Fails without writing anything when the config folder cannot be made.
        if (!QDir().mkpath(m_configFolder)) return false;
        // The per-user list starts from the shipped one, so nothing stored there is lost.
        if (QFileInfo::exists(shippedPath()) && !QFile::copy(shippedPath(), target)) return false;
        // The new copy is limited to reading and writing by its owner.
        QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner);
    }
    return IniFile(target).writeString(section, key, value);
}

QStringList readServerNames(const ServerListFile& file, Prompter& prompter) {
    QStringList names;
    // The list has ten slots; a larger count in a hand-edited file reads the first ten.
    const int count = std::min(file.count(), kMaxServerNames);
    for (int slot = 1; slot <= count; ++slot) {
        const QString name = file.name(slot);
        // Each empty slot shows the failure message and is skipped, so the list can hold fewer
        // names than count.
        if (name.isEmpty()) {
            prompter.show(Prompter::Icon::None, kAppTitle, serverListFailedText(), Prompter::Ok,
                          Prompter::Ok);
            continue;
        }
        names << name;
    }
    return names;
}

void storeServerChoice(ServerListFile& file, QStringList& names, const QString& chosen,
                       bool showAtStart, Prompter& prompter) {
    bool ok = true;
    // Server names are the same server whatever their case: a name stored in another case is
    // not added again.
    if (!names.contains(chosen, Qt::CaseInsensitive)) {
        const int count = file.count();
        // At the limit the name is only refused; ShowServerListDialog is still written below.
        if (count >= kMaxServerNames) {
            prompter.show(Prompter::Icon::None, kAppTitle,
                          QStringLiteral("You have previously reached the limit of ten server "
                                         "names.  KST cannot store this name."),
                          Prompter::Ok, Prompter::Ok);
        } else {
            const int newCount = count + 1;
            // The tenth name is still stored after the warning.
            if (newCount == kMaxServerNames)
                prompter.show(Prompter::Icon::None, kAppTitle,
                              QStringLiteral("This is the 10th server name being saved.  KST "
                                             "only saves the first ten server names."),
                              Prompter::Ok, Prompter::Ok);
            // Because of the &&, the name is written only after the count was written, and it
            // joins names only when both writes succeed.
            ok = file.writeServerNames(QStringLiteral("Count"), QString::number(newCount)) &&
                 file.writeServerNames(QStringLiteral("ServerName") + QString::number(newCount),
                                       chosen);
            if (ok) names << chosen;
        }
    }
    // Written whatever happened above. ok stands after the && so that this write runs even after
    // an earlier failure.
    ok = file.writeServerNames(QStringLiteral("ShowServerListDialog"),
                               showAtStart ? QStringLiteral("True") : QStringLiteral("False")) &&
         ok;
    // A single failure message covers a failure in any of the writes.
    if (!ok)
        prompter.show(Prompter::Icon::None, kAppTitle, serverListFailedText(), Prompter::Ok,
                      Prompter::Ok);
}

} // namespace kes
