/*
 * Keeps each scripted system and profile twice: as ScriptedSite list entries, and as whole records
 * under the same key. The engine's record calls are routed to the record maps, so the list and the
 * records stay in step.
 */
#include "support/gui/recordsite.h"

#include "engine/compatibility.h"

#include <algorithm>

namespace kes::test {

using I32 = std::int32_t;

SystemRecord& RecordSite::addSystem(I32 key, I32 profile, const QString& name,
                                    const QString& address) {
    // The list entry and the record are added together. Adding a key twice appends a second entry
    // but overwrites the one record.
    systems.push_back(makeSystem(key, profile, name, address));
    SystemRecord& record = systemRecords[key];
    record.setName(name);
    record.setAddress(address);
    record.setProfileIndex(profile);
    record.setRequestedProfileDate(QStringLiteral("00000000"));
    return record;
}

ProfileRecord& RecordSite::addProfile(I32 handle, const QString& name, std::uint8_t type) {
    profiles.push_back({handle, name, type, 0});
    ProfileRecord& record = profileRecords[handle];
    record.setProfileName(name);
    record.setProfileType(type);
    record.setRequiredAdapter(QString());
    record.setRequiredVideo(QString());
    return record;
}

void RecordSite::attach(ScriptedEngine& engine) {
    ScriptedSite::attach(engine);
    engine.on.GetFullClientDetails = [this](I32& key, SystemRecord& record, std::uint8_t&,
                                            SystemDiffRecord& diff) {
        auto it = systemRecords.find(key);
        // An unknown key returns 2 and leaves the output untouched. A known key copies the stored
        // record out, clears the diff flags and returns 0.
        if (it == systemRecords.end()) return I32(2);
        record = it->second;
        diff.clearFlags();
        return I32(0);
    };
    engine.on.PutFullClientDetails = [this](I32& key, SystemRecord& record, SystemDiffRecord&) {
        auto it = systemRecords.find(key);
        if (it == systemRecords.end()) return I32(2);
        // Stores the whole record the console sent, so a later GetFullClientDetails returns
        // exactly what was put.
        it->second = record;
        return I32(0);
    };
    engine.on.GetFullProfileDetails = [this](I32& handle, ProfileRecord& record, std::uint8_t&) {
        auto it = profileRecords.find(handle);
        if (it == profileRecords.end()) return I32(2);
        record = it->second;
        return I32(0);
    };
    engine.on.MoveClient = [this](I32& key, I32& profile) {
        // The key is looked up in the list, not in the records: a key with no list entry returns 2
        // even when a record exists.
        for (ScriptedSystem& s : systems) {
            if (s.key != key) continue;
            s.profile = profile;
            // If the system is listed but has no record, operator[] creates a default record here.
            systemRecords[key].setProfileIndex(profile);
            return I32(0);
        }
        return I32(2);
    };
    engine.on.DeleteClient = [this](I32& key) {
        // Removes every list entry with the key and the record, and returns 0 even for an unknown
        // key.
        std::erase_if(systems, [key](const ScriptedSystem& s) { return s.key == key; });
        systemRecords.erase(key);
        return I32(0);
    };
    engine.on.ClientIsCompatibleWithProfile = [this](I32& key, I32& profile) {
        auto s = systemRecords.find(key);
        auto p = profileRecords.find(profile);
        if (s == systemRecords.end() || p == profileRecords.end()) return I32(2);
        // Compatible exactly when profileMismatches finds no difference between the two records; a
        // missing system or profile returns 2 instead.
        return profileMismatches(s->second, p->second).empty() ? EngineCode::Compatible
                                                               : EngineCode::Incompatible;
    };
}

} // namespace kes::test
