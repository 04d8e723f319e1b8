#pragma once
// Import and export of the databases as CSV text (RFC 4180, Windows-1252, CRLF line ends).
//
// The first row names the columns. Systems: one row per system with every field the console
// shows, the assigned profile by its name; passwords, their checksums and keys never leave
// the engine. Profiles: one row per profile with every field, the parameters included.
// An import appends systems: every row is checked (an address of 12 hexadecimal digits, a
// name that is unique and at most 11 characters, an address not yet in use, numbers in
// range, the right number of columns, an existing profile name or none); a bad row is
// skipped and written with its line number and reason to the error log. A systems export
// imported into an empty Systems database gives the same systems.
//
// Values: texts as they are stored (the text before the field's NUL); numbers in decimal;
// byte fields (LastUpdate, SubnetAddress, the reserved areas of a profile) as upper-case
// hexadecimal over the whole field, two digits per byte. A field is quoted when it holds a
// comma, a quote, CR or LF, and a quote inside it is doubled.
//
// Import rules in detail:
// - The file is read as a stream, twice: first to check it as a whole, then to import it row
//   by row. Memory stays within the longest row taken, never the whole file: a row longer
//   than 1 MiB (1,048,576 bytes: its fields' bytes and one for each field) is read past
//   without being held and refused on its own log line.
// - Encoding: Windows-1252 bytes, as the export writes them. A file that starts with a
//   byte-order mark is decoded from UTF-8 or UTF-16 (little or big endian) instead, the mark
//   skipped; characters Windows-1252 cannot hold become '?'.
// - A file is refused as a whole, with nothing stored and the answer 13, when it does not
//   exist, is a folder, cannot be opened or read, is empty (a byte-order mark alone counts as
//   empty), holds a NUL byte (not a text file: UTF-16 without its mark is one), has no header
//   line, leaves a quoted field open at its end, or has a header that is over-long, holds a
//   stray quote or does not name the columns "Name" and "Address" (case ignored). The log then
//   holds one line, "File <path> was not imported: <reason>". Unknown columns are ignored, and
//   so are password and engine columns; a column named twice counts once.
// - A new system starts from the template; each column present sets its field. Status is 0
//   unless the file gives one. A blank number or byte cell keeps the template's value (0
//   for Status); a blank Profile cell means no profile, while a file without a Profile
//   column keeps the template's.
// - Name: ASCII letters, digits and underscores, 1 to 11 of them, not used by another system
//   (case ignored), rows imported before from the same file included. Address: exactly 12
//   hexadecimal digits, stored upper-cased, not in use. Spaces around either are ignored.
// - Numbers must fit their field; RamSize is 0 to 99999, DiskSize not negative,
//   ScheduleDayOfWeek 1 to 7, ScheduleHour 0 to 23, ScheduleMinute 0 to 59.
// - Texts: at most the field's width after trailing spaces, no control characters other
//   than tab, CR and LF.
// - Blank lines between rows are skipped. A row is reported by the line its first character
//   is on (1-based; CRLF, LF or a lone CR ends a line); all of a row's faults go on its one
//   log line, "Line N: reason; reason".
// - The log is written as rows are refused, into a temporary file put in place at the end;
//   with no refused row none is written.

#include "localengine/store/profilestore.h"
#include "localengine/store/systemstore.h"

#include "engine/engine.h"

#include <QString>
#include <QStringList>

#include <cstdint>

namespace kes {

// 0 written; 30 when the file cannot be written. The text goes to a temporary file beside the
// target that is renamed over it once complete, so a failed export leaves no partial file and
// an earlier file of that name as it was.
// Progress counts the rows written (an empty callback is allowed).
std::int32_t exportSystems(SystemStore& systems, const ProfileStore& profiles, const QString& path,
                           const ProgressCallback& progress = {});
std::int32_t exportProfiles(const ProfileStore& profiles, const QString& path,
                            const ProgressCallback& progress = {});

// 0 every row imported; 13 rows or the whole file were refused and written to the error log;
// 31 the same, but the log could not be written. Nothing else. New systems start from the
// template record (the site's defaults). With no refused row no log is written.
std::int32_t importSystems(SystemStore& systems, const ProfileStore& profiles, const QString& path,
                           const QString& errorLogPath, const SystemRecord& newSystemTemplate,
                           const ProgressCallback& progress = {});

// Refuses an import as a whole: writes "File <path> was not imported: <reason>" to the log;
// 13, or 31 when the log cannot be written.
std::int32_t refuseImport(const QString& path, const QString& errorLogPath, const QString& reason);

// The header of a systems export: the system fields in record order without the passwords,
// their checksums and keys and the engine's own fields, with "Profile" (the assigned
// profile's name) in place of ProfileIndex.
QStringList systemExportColumns();

} // namespace kes
