#pragma once
// The two ways the console ends once the engine is running: the orderly termination (close
// the databases, store the site settings, let go of the site lock) and the severe one, which
// first shows what went wrong with the location code of the call site.

#include "console/context.h"

#include <QString>

namespace kes {

namespace ExitCode {
inline constexpr int Normal = 0;
inline constexpr int Failure = 1;
} // namespace ExitCode

// Location codes of the severe terminations.
namespace Location {
inline constexpr int UnassignedTree = 10000;
inline constexpr int ProfileTree = 10001;
inline constexpr int SiteLock = 12000;
inline constexpr int SearchTree = 15000;
inline constexpr int SystemBase = 16000;
inline constexpr int ProfileList = 20000;
inline constexpr int ProfileSkeleton = 20001;
inline constexpr int CodeList = 30100;
inline constexpr int DefaultsSave = 32003; // the Defaults notebook's PutINIFile
} // namespace Location

// The message of a severe termination: the code as decimal text with one leading space
// (none for a negative code), " = " and the message; the message alone for code 0.
QString severeText(int code, const QString& message);

// Marks the program as ending (context.ended); hourglass; TerminateProgram,
// CloseClientsDatabase, CloseProfilesDatabase, PostTerminate; PutINIFile with the site settings
// only while this console holds the site lock; the site lock, when held, is deleted and let go;
// then the program ends. Statuses on the way are not looked at. The handler gate is busy
// throughout.
void orderlyTermination(ConsoleContext& context, int exitCode = ExitCode::Normal);

// Marks the program as ending, shows severeText (critical icon, title "Kestrane"), then the
// orderly termination. The handler gate is busy throughout.
void severeTermination(ConsoleContext& context, int code, const QString& message);

// Ends the program at once, before the engine was set going: no engine call, nothing
// stored. A lock this console holds is let go (the site lock deleted with it).
void endAtOnce(ConsoleContext& context, int exitCode);

// The message of the per-workstation and site lock checks.
QString alreadyRunningText();
// The message of failures to read the databases.
QString databaseDamagedText();

} // namespace kes
