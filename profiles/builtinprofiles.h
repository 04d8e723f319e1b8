#pragma once
// The built-in profiles the console keeps in every Profiles database: the three
// secure-disposal profiles (type 6, each naming its pattern file in the system base folder)
// and the image-creation profile "Deploy Center". They are made sure of on the site window's
// first activation. Making sure never deletes a profile: a built-in disposal profile that
// exists keeps its handle (and so its assigned systems) and gets its built-in values back, a
// missing one is made, and disposal profiles of the user's own (copies, renamed ones) are
// left alone. The image-creation profile is made only when no profile creates clone images.

#include "console/context.h"

#include <QString>

#include <array>

namespace kes {

namespace Location {
inline constexpr int DisposalSave = 20005;
inline constexpr int ImageCreationSave = 20004;
} // namespace Location

struct DisposalProfile {
    const char* name;
    const char* patternFile;
};

inline constexpr std::array<DisposalProfile, 3> kDisposalProfiles{{
    {"Quick - Limited Security", "ZBSCRUBL.GTF"},
    {"Medium Security", "ZBSCRUBM.GTF"},
    {"High Security", "ZBSCRUBH.GTF"},
}};

inline constexpr const char* kProfileNotUniqueText = "Profile not unique!";
inline constexpr const char* kImageCreationDescription =
    "This Profile creates the PowerQuest clone image file";

// When the profile list does not hold exactly three disposal profiles: resets each built-in
// one that exists in place, makes each missing one, saves the databases and rebuilds the
// list. False when the program is ending.
bool ensureDisposalProfiles(ConsoleContext& context);

// Makes the image-creation profile unless a profile of type 1 that creates clone images
// exists, whatever its name. False when the program is ending.
bool ensureImageCreationProfile(ConsoleContext& context);

// Both, in that order (the site window's first activation).
bool ensureBuiltInProfiles(ConsoleContext& context);

} // namespace kes
