/*
 * Decides which of a profile's hardware and RAID requirements a system fails. profileMismatches
 * checks each requirement against one system's record. The two predicates look at the profile
 * alone and tell when that list is empty for every system, or non-empty only for systems with
 * RAID, so callers can skip reading system records.
 */
#include "engine/compatibility.h"

#include "engine/tables.h"

namespace kes {

std::vector<Mismatch> profileMismatches(const SystemRecord& system, const ProfileRecord& profile) {
    std::vector<Mismatch> out;
    if (profile.MinRamMB() > 0 && system.RamSize() < profile.MinRamMB())
        out.push_back(Mismatch::InsufficientRam);
    // Only a known disk size is judged: MinDiskMB 2000 with DiskSize 0 adds nothing, and with
    // DiskSize 1500 it adds InsufficientDisk.
    if (system.DiskSize() > 0 && system.DiskSize() < profile.MinDiskMB())
        out.push_back(Mismatch::InsufficientDisk);
    const QString video = profile.RequiredVideo().trimmed();
    if (!video.isEmpty() && video != system.Video().trimmed())
        out.push_back(Mismatch::IncompatibleVideo);
    const QString adapter = profile.RequiredAdapter().trimmed();
    if (!adapter.isEmpty() && adapter != system.NetworkCard().trimmed())
        out.push_back(Mismatch::IncompatibleNetworkCard);
    if (profile.NeedsPersonalisation() == 1 && system.PersonalityFile().trimmed().isEmpty())
        out.push_back(Mismatch::NoPersonalisationImage);
    if (profile.RaidRequired() == 1 && system.RaidDetected() == 0)
        out.push_back(Mismatch::RaidRequiredNotFound);
    const bool deploysOs = profile.CreatesCloneImage() == 0 &&
                           (profile.ProfileType() == ProfileType::OsClone ||
                            profile.ProfileType() == ProfileType::OsInstall);
    if (deploysOs && profile.RaidRequired() == 0 && system.RaidDetected() == 1)
        out.push_back(Mismatch::RaidProfileClientMismatch);
    return out;
}

namespace {

bool deploysOsWithoutRaid(const ProfileRecord& profile) {
    return profile.CreatesCloneImage() == 0 &&
           (profile.ProfileType() == ProfileType::OsClone ||
            profile.ProfileType() == ProfileType::OsInstall) &&
           profile.RaidRequired() == 0;
}

// No requirement but, perhaps, the one on RAID.
bool asksNoHardware(const ProfileRecord& profile) {
    return profile.MinRamMB() <= 0 && profile.MinDiskMB() <= 0 &&
           profile.RequiredVideo().trimmed().isEmpty() &&
           profile.RequiredAdapter().trimmed().isEmpty() && profile.NeedsPersonalisation() != 1 &&
           profile.RaidRequired() != 1;
}

} // namespace

// With no hardware asked, MinDiskMB at most 0, and no OS deployment lacking RAID, no branch of
// profileMismatches can fire, whatever the system.
bool profileAcceptsEverySystem(const ProfileRecord& profile) {
    return asksNoHardware(profile) && !deploysOsWithoutRaid(profile);
}

// Here only RaidProfileClientMismatch can fire, exactly for systems whose RaidDetected is 1.
bool profileAsksOnlyForNoRaid(const ProfileRecord& profile) {
    return asksNoHardware(profile) && deploysOsWithoutRaid(profile);
}

} // namespace kes
