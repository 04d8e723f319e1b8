#pragma once
// The decisions behind assigning profiles to systems, without any widget: what assigning a
// profile changes in a stored system, the mismatch lines of Show Mismatch, and finding a
// profile by the name a system asked for.

#include "console/context.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace kes {

QString severeErrorText();
QString saveFailedText();

// What assigning a profile does to a system record and its difference record: power
// restore set or cleared (backup of the "A image" through the script DEFAULTS\savea.mns in
// the system base folder, the folder kept as spelt; with no system base known the script
// already named stays), reset-on-save cleared, and with eraseParameters every parameter value
// emptied. The difference flags of the fields touched are cleared, so they are stored.
void applyProfileSettingsTo(SystemRecord& record, SystemDiffRecord& diff, const QString& systemBase,
                            bool powerRestore, bool eraseParameters);

// Reads the system (mode 2), applies the above with the system base the engine named and
// stores it; 17 and 18 from the store are passed over. A failure runs the severe termination
// with `code`; returns false then.
bool applyProfileSettings(ConsoleContext& context, std::int32_t systemKey, bool powerRestore,
                          bool eraseParameters, int code);

// One line per requirement of the profile the system does not meet, in the order of the
// compatibility table. Video and network card are named from the code list when they are in
// it, else shown as their codes.
QStringList mismatchLines(const SystemRecord& system, const ProfileRecord& profile,
                          const CodeTables& codes);

// The handle of the listed profile whose name equals `name` without regard to case.
std::optional<std::int32_t> profileByName(const ProfileList& profiles, const QString& name);

// The profile a scanned system asked for: its requested name when the request carries a
// date other than "00000000".
std::optional<QString> requestedProfileName(const SystemRecord& system);

} // namespace kes
