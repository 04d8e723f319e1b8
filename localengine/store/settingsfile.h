#pragma once
// The engine's settings file ZBCLIENT.INI in the system base folder.
//
// The file is an INI file. Section [Site] holds every field of the site settings record
// that has a name, texts as they read and numbers in decimal; section [EngineFields] holds
// the fields named EngineNN in hexadecimal, byte for byte; section [Engine] holds the
// engine's own settings that the record has no field for (listening and wake ports). The
// record survives a write and a read byte for byte, padding aside. The file is created
// readable by its owner only (it holds passwords) and written atomically.
//
// In detail:
//   [Site]          one key per field, the field's name as key (ProcessingLimit=10).
//                   Numbers in decimal, WakeBroadcastAddress in dotted form (10.0.0.255).
//                   A text is the field's bytes before its first NUL (blanks at its end
//                   kept, a full-width field whole), written in double quotes with these
//                   escapes: \\ and \" for backslash and quote, \r \n \t for CR, LF and
//                   tab, and \xHH (two hex digits) for every other control byte (below 0x20,
//                   0x7F, and the five bytes Windows-1252 leaves undefined). Other bytes are
//                   written as they are: the server name \\NAME is ServerName="\\\\NAME".
//   [EngineFields]  Engine01 to Engine59 as upper-case hexadecimal of their bytes (either
//                   case reads); the integer ones too, little-endian: Engine35=0100 is 1.
//   [Engine]        integers the engine keeps for itself.
// Reading starts from defaultSiteSettings(): a key missing from the file keeps its default.
// A text field is stored as its text, then one NUL and space padding when it is shorter
// than the field. A text with a malformed escape, a bare quote, an escaped NUL or more
// bytes than its field, a number that is not an optional '-' and decimal digits or lies
// outside its field's range, an address that is not four octets, and a hexadecimal field
// of the wrong length or with other characters all make the file damaged; so do a file
// holding a NUL byte and a [Site] section that is missing or holds none of the keys.
// Writing edits the file's text in memory (other sections, comments and keys are kept),
// writes it to a temporary file beside it and renames that over the file. The temporary
// file is named "<file>.tmp-" and six letters or digits (ZBCLIENT.INI.tmp-a1B2c3), is created
// readable by its owner only, is synced to disk before the rename and the folder after it,
// and is locked (an open-file-description lock) while it is written. A write killed half
// way leaves such a file, holding passwords: removeSettingsLeftovers() removes it, and the
// engine calls it whenever it opens a site.

#include "engine/records.h"

#include <QString>

#include <cstdint>

namespace kes {

// The settings of a new site: SystemNameBase "KST", ProcessingLimit 10, PromptTimeout 5,
// ProcessTimeout 60, ShowAboutAtStartup 1, WakeOnLanEnabled 1, Clock24Hour 1, ScheduleDay
// 1, NewProfileUsesNotebook 1, TokenRingFlag 1; every other number 0 (SiteLabelMode,
// ScheduleAtDayTime, ScheduleOnDay, ScheduleHour, ScheduleMinute, AutoAssign,
// ProtocolChoiceA and B, AdminPasswordCheck, StellixEnabled), WakeBroadcastAddress
// 0.0.0.0, every text empty (a NUL and space padding), every Engine field and padding zero.
SiteSettings defaultSiteSettings();

// Fills the record from the file. A missing file gives defaultSiteSettings() and 0; a file
// that cannot be read or whose [Site] section is missing or holds a value that does not
// parse gives 20 and leaves the record as it was.
std::int32_t readSettingsFile(const QString& path, SiteSettings& settings);
// Writes the record; 15 when the file cannot be written. Other sections are kept.
std::int32_t writeSettingsFile(const QString& path, const SiteSettings& settings);

// One of the engine's own settings ([Engine] section), with a default. Writing one keeps
// the rest of the file and leaves it 0600; false when it cannot be written.
int readEngineSetting(const QString& path, const QString& key, int defaultValue);
bool writeEngineSetting(const QString& path, const QString& key, int value);

// The temporary file a write of the file at path goes through: path + ".tmp-" + suffix.
QString settingsTemporaryName(const QString& path, const QString& suffix);
// Whether a name in the folder is such a temporary file of the file named settingsFileName
// (the suffix six ASCII letters or digits; names compared exactly).
bool isSettingsTemporaryName(const QString& settingsFileName, const QString& name);
// Removes the temporary files that writes of the file at path left behind when they were
// killed. A temporary file still locked by its writer (another engine writing right now)
// is kept. Answers how many were removed.
int removeSettingsLeftovers(const QString& path);

} // namespace kes
