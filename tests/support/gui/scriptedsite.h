#pragma once
// A small site for a scripted engine: systems with their fields and profile, and profiles
// with their name and category. attach() answers the engine's listing and field calls from
// it; the test may change the site afterwards and the engine follows.

#include "support/scriptedengine.h"

#include <QString>

#include <cstdint>
#include <vector>

namespace kes::test {

struct ScriptedSystem {
    std::int32_t key = 0;
    std::int32_t profile = -1; // -1: unassigned
    QString name, address, serial, contact, location, comments;
    std::uint8_t rpl = 0;
    bool found = false; // in the last search result
};

// A system with the fields given (the rest empty).
inline ScriptedSystem makeSystem(std::int32_t key, std::int32_t profile, const QString& name,
                                 const QString& address = {}, const QString& serial = {},
                                 const QString& contact = {}, const QString& location = {},
                                 const QString& comments = {}) {
    ScriptedSystem s;
    s.key = key;
    s.profile = profile;
    s.name = name;
    s.address = address;
    s.serial = serial;
    s.contact = contact;
    s.location = location;
    s.comments = comments;
    return s;
}

struct ScriptedProfile {
    std::int32_t handle = 0;
    QString name;
    std::uint8_t type = 1;
    std::uint8_t clone = 0;
};

class ScriptedSite {
public:
    std::vector<ScriptedSystem> systems;
    std::vector<ScriptedProfile> profiles;

    // Must outlive the engine's use of it.
    void attach(ScriptedEngine& engine);

    const ScriptedSystem* system(std::int32_t key) const;
};

} // namespace kes::test
