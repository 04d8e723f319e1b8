#pragma once
// The free-space checks made before a new profile is created: the volume holding a folder,
// named by its mount point, and the space on it available to the console.

#include "console/services.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace kes {

// Reads the free space of the volume holding a folder. Tests script it.
class FreeSpaceProbe {
public:
    struct Volume {
        QString mountPoint;          // how the messages name the drive
        std::uint64_t freeBytes = 0; // available to this user
    };
    virtual ~FreeSpaceProbe() = default;
    // nullopt when the folder's volume cannot be read.
    virtual std::optional<Volume> volumeOf(const QString& nativeFolder) = 0;
};

// The real volumes (QStorageInfo).
class StorageFreeSpace : public FreeSpaceProbe {
public:
    std::optional<Volume> volumeOf(const QString& nativeFolder) override;
};

// Megabytes with two decimals and thousands separators ("1,234.56").
QString megabytesText(double megabytes);

// The check of one volume, as volumeOf read it. `place` is how the messages name it:
// "drive /mnt/x" or "the drive which contains \\SERVER\KST\". Below 0.1 MB the refusal is
// shown and false returned; from 0.1 to 5.0 MB inclusive the warning asks OK/Cancel and
// Cancel returns false; above 5.0 MB, and when the volume cannot be read, nothing is asked.
bool freeSpaceAllowsNewProfile(Prompter& prompter,
                               const std::optional<FreeSpaceProbe::Volume>& volume,
                               const QString& place);

} // namespace kes
