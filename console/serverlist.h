#pragma once
// The server list file ZBSERVER.INI: the servers this console has worked against, whether the
// server panel opens at every start, and the DefaultVal trace switch.
//
// The file ships beside the program, a folder that may be read-only. The console reads the
// per-user copy in its config folder when there is one, else the one beside the program;
// it writes only the per-user copy, which starts as a copy of the shipped file.

#include "console/services.h"

#include <QString>
#include <QStringList>

namespace kes {

inline constexpr int kMaxServerNames = 10;

// ShowServerListDialog: set when the value, upper-cased, starts with "YES" or "TRUE".
bool showServerListValue(const QString& value);

class ServerListFile {
public:
    ServerListFile(QString programFolder, QString configFolder);

    QString shippedPath() const;
    QString userPath() const;
    // The per-user file when it exists, else the shipped one.
    QString readPath() const;

    bool defaultVal() const;
    bool showServerList() const;
    int count() const;
    QString name(int slot) const;

    // Writes a key of the ServerNames section into the per-user file; false on failure.
    bool writeServerNames(const QString& key, const QString& value);

    // The server chosen in the Defaults notebook while another one was open (Console,
    // PendingServer): the bare name, opened at the next start; empty when there is none.
    QString pendingServer() const;
    // Stores the pending server (empty: none) in the per-user file; false on failure.
    bool setPendingServer(const QString& bareName);

private:
    bool writeUserKey(const QString& section, const QString& key, const QString& value);

    QString m_programFolder;
    QString m_configFolder;
};

// The stored names, slots 1 to count (at most ten). A slot that reads back empty shows
// "Failed to open ZBSERVER.INI" and is left out.
QStringList readServerNames(const ServerListFile& file, Prompter& prompter);

// Adds a chosen server to the list when it is new (names are compared without regard to
// case, and a known name keeps its stored spelling): the eleventh name is not stored (the limit
// message is shown), the tenth is stored after its warning. Writes ShowServerListDialog in
// every case. A write that fails shows "Failed to open ZBSERVER.INI". names is updated to
// what is stored.
void storeServerChoice(ServerListFile& file, QStringList& names, const QString& chosen,
                       bool showAtStart, Prompter& prompter);

QString serverListFailedText();

} // namespace kes
