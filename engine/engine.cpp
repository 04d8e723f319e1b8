/*
 * Default bodies of Engine's non-abstract operations. The two bulk reads are built from the
 * single-row walks, and the three optional queries answer as an engine that keeps nothing of them.
 * Being virtual, any of them may be overridden by an engine.
 */
#include "engine/engine.h"

#include "platform/enginestring.h"

namespace kes {

std::int32_t Engine::GetClientList(std::int32_t profileKey, std::uint8_t fieldMode,
                                   std::vector<ClientListEntry>& entries) {
    // The list is cleared first, so on a failing status it holds only the systems read before that
    // status.
    entries.clear();
    std::int32_t cursor = 0;
    for (;;) {
        std::int32_t status = GetNextClientByProfile(cursor, profileKey);
        if (status != EngineCode::Ok) return status;
        if (cursor == 0) return EngineCode::Ok;
        ClientListEntry entry;
        entry.key = cursor;
        // Each getter takes the key by reference, so a copy, re-set from the cursor before each
        // call, leaves the walk's cursor untouched.
        std::int32_t key = cursor;
        QString field;
        switch (fieldMode) {
        case 1: status = GetClientAddress(key, field); break;
        case 2: status = GetClientSerialNumber(key, field); break;
        case 3: status = GetClientContact(key, field); break;
        case 4: status = GetClientLocation(key, field); break;
        case 5: status = GetClientComments(key, field); break;
        default: status = GetClientName(key, field); break;
        }
        if (status != EngineCode::Ok) return status;
        entry.field = FromEngineString(field);
        // Modes 0 and above 5 have already read the name into field and reuse it; mode 3, say,
        // reads the contact and then the name with a second call.
        if (fieldMode == 0 || fieldMode > 5) {
            entry.name = entry.field;
        } else {
            key = cursor;
            QString name;
            status = GetClientName(key, name);
            if (status != EngineCode::Ok) return status;
            entry.name = FromEngineString(name);
        }
        key = cursor;
        // The remote-boot byte is not a status, so it is stored unchecked.
        entry.rplStatus = GetClientRPLStatus(key);
        entries.push_back(std::move(entry));
    }
}

std::int32_t Engine::GetProfileList(std::vector<ProfileListEntry>& entries) {
    entries.clear();
    std::int32_t handle = 0;
    for (;;) {
        std::int32_t status = GetNextProfile(handle);
        if (status != EngineCode::Ok) return status;
        if (handle == 0) return EngineCode::Ok;
        ProfileListEntry entry;
        entry.handle = handle;
        status = GetSkeletonProfile(handle, entry.skeleton);
        if (status != EngineCode::Ok) return status;
        entries.push_back(entry);
    }
}

std::int32_t Engine::GetDisposalCertificates(std::int32_t, QStringList& files,
                                             QString& publicKeyFile) {
    files.clear();
    publicKeyFile.clear();
    return EngineCode::Ok;
}

std::int32_t Engine::GetClientFirmware(std::int32_t, QString& text) {
    text.clear();
    return 1;
}

std::int32_t Engine::GetNetworkBoots(const QDateTime&, std::vector<NetworkBootSeen>& boots) {
    boots.clear();
    return EngineCode::Ok;
}

} // namespace kes
