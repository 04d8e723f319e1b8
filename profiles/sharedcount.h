#pragma once
// The reference count of a wizard-made profile's folder. Every profile the wizard makes keeps
// its files in a folder of its own under the site's IMGWIZ folder,
// \\SERVER\KST\IMGWIZ\<folder>\<file>; the folder's SHARED.CNT holds, on its first line, how
// many profiles use it. New and Copy add one, Delete takes one away and removes the folder
// when none is left. The file is rewritten whole (temporary file and rename), and a count
// that cannot be read is never taken for zero.

#include <QString>

#include <optional>

namespace kes {

class PathMap;

inline constexpr const char* kSharedCountFile = "SHARED.CNT";

// The folder of a profile's ImageFile: the text before its sixth backslash; nullopt when it
// has fewer than six.
std::optional<QString> sharedFolderOf(const QString& imageFile);

// Whether an ImageFile has the wizard's form: \\SERVER\SHARE\IMGWIZ\<folder>\<file>, every
// part non-empty, and, when a system base (\\SERVER\KST\) is given, lying in that system
// base's IMGWIZ folder (case ignored).
bool isWizardImagePath(const QString& imageFile, const QString& systemBase = {});

enum class CountEnd {
    Done,       // the count was changed
    Unreadable, // the file exists but holds no count that can be read; left as it is
    Missing,    // no file, and the change would not raise the count; nothing written
    WriteFailed // the new count could not be written; the old file stays
};

struct CountResult {
    CountEnd end = CountEnd::Done;
    int count = -1; // the new count when Done
    int error = 0;  // errno of a failed write
};

// Adds delta to the count of SHARED.CNT in the native folder. A missing file counts as 0
// when delta is positive (the file is then made); the new count is written as its only line.
CountResult adjustSharedCount(const QString& nativeFolder, int delta);

// The count as read; nullopt when the file is missing or unreadable.
std::optional<int> readSharedCount(const QString& nativeFolder);

// The message for a count that could not be read or written, naming the file.
QString sharedCountProblemText(const QString& file, CountEnd end);

} // namespace kes
