#pragma once
// A scripted site with whole records behind it: every system of the ScriptedSite has a
// SystemRecord and every profile a ProfileRecord. attach() answers the listing calls (as
// ScriptedSite does) and also reading and storing systems, reading profiles, MoveClient,
// DeleteClient and the compatibility question from the records, so a test sees what the
// console stored. Tests may still replace any handler afterwards.

#include "support/gui/scriptedsite.h"

#include "engine/records.h"

#include <map>

namespace kes::test {

class RecordSite : public ScriptedSite {
public:
    std::map<std::int32_t, SystemRecord> systemRecords;
    std::map<std::int32_t, ProfileRecord> profileRecords;

    // Adds a system (record named and addressed as given) and returns its record.
    SystemRecord& addSystem(std::int32_t key, std::int32_t profile, const QString& name,
                            const QString& address = {});
    // Adds a profile of the given type and returns its record.
    ProfileRecord& addProfile(std::int32_t handle, const QString& name, std::uint8_t type = 1);

    void attach(ScriptedEngine& engine);
};

} // namespace kes::test
