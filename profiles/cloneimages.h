#pragma once
// What KesPQID and KesImportPQID share: the operating systems offered for a clone image, the
// image store's folder, the names of its images, the checks of a new image's name and number,
// and their messages. The files themselves are read and written by imaging/imagestore.h.

#include "console/context.h"
#include "imaging/imagestore.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <string>

namespace kes::cloneimages {

// The operating systems a clone image is made of: the text offered and the short code its
// description file holds. Both panels offer the last four.
struct OperatingSystem {
    const char* text;
    const char* code;
};
inline constexpr OperatingSystem kOperatingSystems[] = {
    {"MS Windows NT4 Workstation", "NT4Wks"},      {"MS Windows NT4 Server", "NT4srv"},
    {"MS Windows 2000 Professional", "W2Kprof"},   {"MS Windows 2000 Server", "W2Ksrv"},
    {"MS Windows 2000 Advanced Server", "W2Kadv"}, {"MS Windows XP Professional", "WXPprof"},
};
inline constexpr int kFirstOffered = 2;

// The image store of the site (native), spelt as it exists on disk.
QString storeFolder(const ConsoleContext& context);
// The store folder made sure of (created when missing); false when it cannot be made.
bool makeStore(const QString& folder);

// The names of the store's images for the "Existing Images" lists, in file-name order; a
// reservation still waiting for its capture carries " (capture pending)". Empty when none.
QStringList existingImageNames(const QString& store);
inline constexpr const char* kNoExistingImages = "[No existing images found]";

// The name as the description file stores it (Windows-1252); nullopt when it holds characters
// Windows-1252 lacks.
std::optional<std::string> nameBytes(const QString& name);
// Why a typed name cannot name a clone image; empty when it can.
QString nameProblem(const QString& name);

namespace Text {
inline constexpr const char* ExistsTitle = "Images exists";
inline constexpr const char* Exists = "The image name specified already exists";
inline constexpr const char* TooManyTitle = "Too many images";
inline constexpr const char* TooMany = "There are too many clone images.  Cannot import any more.";
inline constexpr const char* MissingImageTitle = "No image name specified!";
inline constexpr const char* BadNameTitle = "Clone image name not allowed";
// "The LPC file (" + file + ") does not have a clone image name specified.  ..."
QString missingImage(const QString& file);
// "The clone image name cannot be used.  " + why.
QString badName(const QString& why);
} // namespace Text

} // namespace kes::cloneimages
