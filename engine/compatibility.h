#pragma once
// Whether a system meets a profile's requirements. The engine's compatibility answer and
// the console's list of mismatches both come from here, so they always agree: a system is
// incompatible exactly when the list is not empty.

#include "engine/records.h"

#include <vector>

namespace kes {

enum class Mismatch {
    InsufficientRam,          // a minimum is set (above 0) and RamSize is below it
    InsufficientDisk,         // DiskSize known (above 0) and below MinDiskMB
    IncompatibleVideo,        // a video chip is required and the system has another
    IncompatibleNetworkCard,  // an adapter is required and the system has another
    NoPersonalisationImage,   // the profile needs a personality file, the system has none
    RaidRequiredNotFound,     // the profile requires RAID, the system has none
    RaidProfileClientMismatch // the system has RAID, and the profile deploys an operating
                              // system (clone or install) without requiring RAID
};

// The unmet requirements in the order the console lists them. Texts are compared after
// cutting at the first NUL and trimming.
std::vector<Mismatch> profileMismatches(const SystemRecord& system, const ProfileRecord& profile);
// Whether the profile asks nothing of a system, so that every system meets it (no system's
// record need be read to know).
bool profileAcceptsEverySystem(const ProfileRecord& profile);
// Whether the profile's one requirement is that a system has no RAID (the operating-system
// clone or install that does not require RAID, and asks nothing else).
bool profileAsksOnlyForNoRaid(const ProfileRecord& profile);

} // namespace kes
