/*
 * Answers a scripted engine's client and profile calls from the site's systems and profiles
 * vectors. Each handler captures this and reads the vectors at call time, so a test can change the
 * site after attach() and the engine sees the change. Listing works as a cursor walk: 0 starts it,
 * each call sets the cursor to the next matching key, and 0 again marks the end.
 */
#include "support/gui/scriptedsite.h"

namespace kes::test {

using I32 = std::int32_t;

const ScriptedSystem* ScriptedSite::system(I32 key) const {
    for (const ScriptedSystem& s : systems)
        if (s.key == key) return &s;
    return nullptr;
}

void ScriptedSite::attach(ScriptedEngine& engine) {
    engine.on.GetNextClientByProfile = [this](I32& cursor, I32& profile) {
        // A cursor of 0 starts at the first system. Otherwise only entries after the system with
        // the cursor's key are taken. Example: keys 1, 2 and 3, with 1 and 3 under profile 20.
        // Cursor 0 gives 1, cursor 1 gives 3, and cursor 3 gives 0.
        bool after = cursor == 0;
        for (const ScriptedSystem& s : systems) {
            // Profile -2 selects the systems marked found, whatever their profile.
            const bool member = profile == -2 ? s.found : s.profile == profile;
            if (after && member) {
                cursor = s.key;
                return I32(0);
            }
            if (s.key == cursor) after = true;
        }
        // Reached at the end of the list, or when the cursor's key is in no system.
        cursor = 0;
        return I32(0);
    };
    auto field = [this](QString ScriptedSystem::*member) {
        return [this, member](I32& key, QString& out) {
            const ScriptedSystem* s = system(key);
            // An unknown key returns 1 and leaves out untouched.
            if (!s) return I32(1);
            // The text handed out has a NUL character appended to the field's value.
            out = s->*member + QChar(0);
            return I32(0);
        };
    };
    engine.on.GetClientName = field(&ScriptedSystem::name);
    engine.on.GetClientAddress = field(&ScriptedSystem::address);
    engine.on.GetClientSerialNumber = field(&ScriptedSystem::serial);
    engine.on.GetClientContact = field(&ScriptedSystem::contact);
    engine.on.GetClientLocation = field(&ScriptedSystem::location);
    engine.on.GetClientComments = field(&ScriptedSystem::comments);
    engine.on.GetClientRPLStatus = [this](I32& key) {
        const ScriptedSystem* s = system(key);
        // An unknown key reads as status 0.
        return s ? s->rpl : std::uint8_t(0);
    };
    engine.on.GetNextProfile = [this](I32& handle) {
        bool after = handle == 0;
        for (const ScriptedProfile& p : profiles) {
            if (after) {
                handle = p.handle;
                return I32(0);
            }
            if (p.handle == handle) after = true;
        }
        // Handle 0 after the last profile, or for a handle not in the list, ends the walk.
        handle = 0;
        return I32(0);
    };
    engine.on.GetSkeletonProfile = [this](I32& handle, ProfileSkeleton& skeleton) {
        for (const ScriptedProfile& p : profiles) {
            if (p.handle == handle) {
                skeleton.setProfileName(p.name);
                skeleton.setProfileType(p.type);
                skeleton.setCreatesCloneImage(p.clone);
                return I32(0);
            }
        }
        // An unknown handle returns 2 and leaves the skeleton unchanged.
        return I32(2);
    };
}

} // namespace kes::test
