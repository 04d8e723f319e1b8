#pragma once
// Flash level directories: a maker's flash diskette (a mounted removable volume, a folder, or
// a FAT diskette image read through mtools without mounting it) copied whole into
// <base>/<LEVEL>, without the DOS start-up files of its top level. The copy is made in a
// temporary directory beside the level and takes the level's name only when it is complete,
// so a failure leaves no half-made level and an existing level stays whole until the new one
// is ready to replace it. No widgets here.

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace kes::flash {

// The DOS start-up files removed from the top level of a copied diskette (names compared
// without regard to case).
QStringList startupFiles();

// The level text as a directory name: spaces become "_", letters are upper-cased; the result
// must have 1 to 8 characters, letters, digits and "_", start with a letter, and not be a DOS
// device name (CON, NUL, COM1 ...). nullopt when it is not such a name.
std::optional<QString> levelName(const QString& text);

// Where a diskette comes from.
struct Source {
    enum class Kind { Folder, Image };
    Kind kind = Kind::Folder;
    QString path;  // the folder (a mounted volume's root) or the image file
    QString label; // the volume label, as known when listed
    QString text;  // what the drive list shows
};

// Mounted volumes the kernel marks removable (USB sticks, floppy drives, card readers),
// each with its label. sysBlock is the sysfs block folder (a parameter for tests).
std::vector<Source> removableVolumes(const QString& sysBlock = QStringLiteral("/sys/class/block"));
// Whether the block device (e.g. "/dev/sdb1") is removable by its own or its disk's flag.
bool isRemovableDevice(const QString& device, const QString& sysBlock);

// An image file as a source (its label read by readLabel).
Source imageSource(const QString& imageFile);

// Reads the volume label, which also proves the medium can be read. Returns 0 and sets label,
// or the run-time error number of the failure (71 when the volume is gone, 57 when an image
// is no FAT diskette).
int readLabel(const Source& source, QString& label);

// Progress: files done out of total (total -1 while unknown). Called from the copying thread
// often enough to keep a window painted.
using Progress = std::function<void(qint64 done, qint64 total)>;
// Test seam: called before each file of a folder copy with its path relative to the source;
// a non-zero errno makes that file's copy fail with it.
using CopyFault = std::function<int(const QString& relativePath)>;
// Test seam: called before each file of a tree being removed (an old level, a temporary copy)
// with its path relative to that tree; a non-zero errno leaves that file in place.
using RemoveFault = std::function<int(const QString& relativePath)>;

struct Result {
    int error = 0;    // 0, or the run-time error number (runTimeErrorText words it)
    QString detail;   // the file or folder involved, when known
    QString levelDir; // the level directory made
    // A tree that was to be removed (the replaced level, a temporary copy) and is left in
    // part: its path, else empty. The level itself is made or kept all the same.
    QString notRemoved;
    // An entry of a folder source that is not copied because it is no regular file or folder
    // lying on the medium: its path below the medium's root ("UTIL/BIOS.DAT"), else empty.
    // refusedLink: it is a symbolic link that leads off the medium (or nowhere, or to a
    // folder); else a FIFO, a device or a socket. Nothing is copied then (error 75).
    QString refused;
    bool refusedLink = false;
};

// The message for a refused entry, naming it; empty when none was refused.
QString refusedText(const Result& result);

// Copies the whole source into a new level directory <baseDir>/<level> (baseDir created when
// missing), removes the start-up files from its top level, then gives it the level's name,
// replacing a directory of that name (found without regard to case) only now. On failure the
// temporary copy is removed and any earlier level is left as it was.
Result makeLevel(const Source& source, const QString& baseDir, const QString& level,
                 const Progress& progress = {}, const CopyFault& fault = {},
                 const RemoveFault& removeFault = {});

// The directory of the level in baseDir spelt without regard to case, or empty.
QString existingLevel(const QString& baseDir, const QString& level);

} // namespace kes::flash
