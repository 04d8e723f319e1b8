#pragma once
// Importing an existing clone image file into the image store: the file must be an image of
// the store's format that passes checkImage() (header, table and length); it is copied into a
// temporary file of the store, synced, and only then given its CLONEnnn.PQI name (never
// replacing a file), and its description file is written last. A copy that fails or is
// cancelled leaves no CLONEnnn.PQI file and no temporary file behind.
//
// Plain C++ without Qt; safe to run on a worker thread while another thread reads the
// progress counters or cancels.

#include "imaging/cloneimage.h"
#include "imaging/imagestore.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace kes::imaging {

struct ImportRequest {
    std::string source; // the image file to import
    std::string store;  // the image store folder
    std::string name;   // the clone image name
    std::string operatingSystem;
};

struct ImportProgress {
    std::atomic<std::uint64_t> total{0};  // bytes to copy, set before the copy starts
    std::atomic<std::uint64_t> copied{0}; // bytes copied so far
    std::atomic<bool> cancel{false};      // set by another thread: the copy stops
    // Test seam: called after each slice with the bytes copied so far; a non-zero errno makes
    // the copy fail there as a failed write would.
    std::function<int(std::uint64_t copied)> fault;
};

enum class ImportError {
    None,
    NotAnImage,   // the source is no usable image of the store's format (message: why)
    BadName,      // the image name is refused (message: why)
    Exists,       // a description file of the name exists
    MissingImage, // a description file of the store has no Image: no number can be given
    NoNumber,     // no image number is left
    Copy,         // reading, writing or renaming failed (message: the system's error text)
    Cancelled,
    Description, // the description file could not be written (the image was removed again)
};

struct ImportResult {
    ImportError error = ImportError::None;
    std::string message;
    std::string imageFile;        // CLONEnnn.PQI, once given
    std::string missingImageFile; // MissingImage: the description file without Image
    // NotAnImage: what the check found; Io when the file could not be read at all (a missing
    // file, one that is not a regular file) rather than read and found wrong.
    ImageError imageError = ImageError::None;
    bool ok() const { return error == ImportError::None; }
};

// Checks and copies; see above. The source is checked before anything is written.
ImportResult importImage(const ImportRequest& request, ImportProgress& progress);

// Copies a file into a new file `target` (never replacing one) through a temporary file in
// the target's folder, advancing progress as it goes; the copy is synced before it is renamed.
// Copy or Cancelled with nothing left behind on failure.
ImportResult copyIntoPlace(const std::string& source, const std::string& target,
                           ImportProgress& progress);

} // namespace kes::imaging
