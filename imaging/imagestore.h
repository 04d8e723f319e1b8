#pragma once
// The image store (PQImages in the system base folder) as files: the clone image files
// CLONEnnn.PQI, their description files (<image name>.LPC), the next free image number, the
// rules for image names, and the reservation that names an image before it is captured.
// Plain C++ without Qt: the console names and imports images through this code, and the
// engine and the deployment agent complete or drop a reservation through it.
//
// Description file: a sectioned text file (CRLF lines, Windows-1252 text):
//
//   [Release]
//   Version=3.1
//   [Client]
//   Name=<image name as typed>
//   DonorName=<donor system's name, or "Imported Clone">
//   OperatingSystem=<short code: W2Kprof, W2Ksrv, W2Kadv, WXPprof, NT4Wks, NT4srv>
//   [Clone]
//   Image=CLONEnnn.PQI
//   Pending=1
//
// Pending=1 (section Clone) marks a reservation: the name and the number are taken, but no
// capture has completed yet, so the image file may be missing or unfinished. A pending image
// is never offered to profiles nor listed as deployable. completeImage() removes the mark once
// the image file passes checkImage(); dropReservation() removes the description file and
// whatever image file was started. A description file without the key, or with any other
// value, is a complete image.
//
// Names are bytes (the console writes Windows-1252); section and key names compare without
// regard to ASCII case, as the console's settings files do. Every file touched lies directly
// in the store: an image name holding a path separator, "..", a control character or a
// character Windows file names cannot hold is refused, an Image value that is not of the form
// CLONEnnn.PQI is never opened or removed, and a description or image file that is a symbolic
// link is neither followed nor removed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kes::imaging {

inline constexpr int kMaxImageNumber = 999;
inline constexpr int kNoImageNumber = 65535;
inline constexpr const char* kImportedDonor = "Imported Clone";
inline constexpr const char* kDescriptionVersion = "3.1";
// The longest image name: the name is also a system parameter value of the donor, which holds
// 24 characters.
inline constexpr std::size_t kMaxImageNameLength = 24;

struct ImageDescription {
    std::string version = kDescriptionVersion;
    std::string name;            // Client/Name
    std::string donorName;       // Client/DonorName
    std::string operatingSystem; // Client/OperatingSystem
    std::string image;           // Clone/Image
    bool pending = false;        // Clone/Pending=1
};

// The text of a description file.
std::string formatDescription(const ImageDescription& description);
// Reads the keys above from a description file's text (the first section and the first key of
// a name count; values trimmed; a line without '=' is ignored).
ImageDescription parseDescription(std::string_view text);

// "CLONE" + three digits + ".PQI", case ignored: the number, else nullopt.
std::optional<int> imageNumber(std::string_view fileName);
// "CLONE007.PQI".
std::string imageFileName(int number);

// Why a name cannot name an image ("" when it can): empty, too long, a path separator, "..",
// "." alone, a control character, a character Windows file names cannot hold (< > : " | ? *),
// or a trailing dot or space (Windows drops them, so two names would meet in one file).
std::string imageNameProblem(std::string_view name);

enum class StoreError {
    None,
    Io,           // a file could not be read, written or removed (message: the system's)
    BadName,      // the image name is refused (message: why)
    Exists,       // a description file of that name exists already
    NotFound,     // no description file of that name
    NotPending,   // the image is complete: nothing to complete or drop
    BadImageName, // the description's Image is not a CLONEnnn.PQI name
    ImageInvalid, // the image file is missing or fails checkImage (message: why)
    NoNumber,     // no image number is left
    Link,         // a description or image file is a symbolic link
};

struct StoreStatus {
    StoreError error = StoreError::None;
    std::string message;
    bool ok() const { return error == StoreError::None; }
    explicit operator bool() const { return ok(); }
};

// One description file of the store.
struct StoreEntry {
    std::string file; // its file name in the store
    ImageDescription description;
};

// The description files (.LPC, extension case ignored) of the store, in file-name order.
// Files that are links, not regular files, or larger than 1 MiB are left out. An empty list
// when the store does not exist.
std::vector<StoreEntry> listDescriptions(const std::string& store);

// The description file of an image name: the store's .LPC file whose name, without its
// extension, equals the name ignoring ASCII case; nullopt when there is none.
std::optional<std::string> findDescription(const std::string& store, std::string_view name);

struct NumberScan {
    int number = kNoImageNumber; // 0 to 999, or kNoImageNumber when none can be given
    // The first description file without an Image value: numbering stops there.
    std::optional<std::string> missingImage;
};
// The lowest number from 0 that no description file's Image and no CLONEnnn.PQI file of the
// store uses.
NumberScan nextFreeNumber(const std::string& store);

// Writes a new description file "<name>.LPC" in the store, never replacing one (a name that
// exists in any case is refused with Exists). With description.pending the image is reserved.
StoreStatus writeNewDescription(const std::string& store, const ImageDescription& description);

// Completes the reservation of an image after a capture wrote its image file: checks the image
// file (header, table and length; with readAllChunks every chunk as well) and rewrites the
// description file without the pending mark. NotPending when it was complete already.
StoreStatus completeImage(const std::string& store, std::string_view imageName,
                          bool readAllChunks = false);

// Drops the reservation of an image whose capture was abandoned or failed: removes the image
// file the reservation names (when there is one) and the description file. Refuses, and
// touches nothing, for a complete image (NotPending).
StoreStatus dropReservation(const std::string& store, std::string_view imageName);

// Whether the description file of the name is a reservation still pending; nullopt when there
// is no such file.
std::optional<bool> isPending(const std::string& store, std::string_view imageName);

} // namespace kes::imaging
