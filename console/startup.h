#pragma once
// Start-up: from launch to a console ready to show its site window. The steps, in order:
// the per-workstation check, the site settings, the splash, the server (from the server list
// file, checked by the engine, or chosen in the server panel), the site lock, the engine's
// two initialisation stages, both databases, the code list and the per-site caption
// overrides. The panels involved (splash, server panel) are reached through hooks, so the
// sequence runs the same in the program and in tests.
//
// Settings and servers. Only a damaged settings file (20) ends the start; any other failed
// read is reported and the server panel opens with the error prompt, so that another server
// can be chosen. A server chosen in the panel has its own settings read (GetINIFile, after
// the panel's ValidateServerName) into a fresh record, which takes the server name and the
// two folders and is stored with PutINIFile: a record read from one server is never written
// to another. When that read fails, 20 ends the program and anything else offers the panel
// again.
//
// A server named in the Defaults notebook while another one was open waits in the server list
// (ServerListFile::pendingServer): the next start offers it in place of the one the settings
// name. Without the panel it is checked with ValidateServerName and, when that succeeds, taken
// as the panel's choice would be (its own settings read and stored with the folders the engine
// gave); otherwise the panel opens with the error prompt and the pending name. Once a server has
// been stored the pending entry is cleared.

#include "console/context.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace kes {

// What the server panel is opened with and what it hands back after a successful OK.
struct ServerDialogRequest {
    QString prompt;           // lblInstServerName
    QStringList storedNames;  // cmboInstServerName's list
    QString serverName;       // in: the current server; out: the validated one
    QString rplDirectory;     // out
    QString productDirectory; // out
    bool showAtStart = true;  // chkInstShowServerList, in and out
};

struct StartupHooks {
    std::function<void()> showSplash;
    std::function<void()> hideSplash;
    // Runs the server panel until OK has succeeded (true) or the user cancelled (false).
    std::function<bool(ServerDialogRequest&)> runServerDialog;
};

QString serverPromptText();
QString serverErrorPromptText();

// The per-user lock file in the runtime folder.
QString instanceLockPath(const ConsoleContext& context);

// Runs the start-up. Returns true when the console is ready; false when the program has been
// told to end (context.ended is set and the terminator has been called).
bool runStartup(ConsoleContext& context, const StartupHooks& hooks);

// The profile list rebuilt from the engine. A failure runs the severe termination; returns
// false then.
bool loadProfileList(ConsoleContext& context);

} // namespace kes
