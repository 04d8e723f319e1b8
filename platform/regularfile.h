#pragma once
// Opening a file a user named, for reading, only when it is a regular file.
//
// A path typed or chosen in a dialog may name a FIFO, a device or a socket. Opening one of
// those for reading can block until some other program writes to it, or read without end, so
// the file is opened without blocking, its descriptor is examined, and anything but a regular
// file is refused before a byte is read. What is read is the file that was examined: there is
// no window between a look at the path and the open.

#include <QFile>
#include <QString>

namespace kes {

enum class RegularOpen {
    Opened,    // the QFile is open for reading
    Missing,   // nothing of that name (errno ENOENT or ENOTDIR)
    Folder,    // a folder
    NotAFile,  // a FIFO, a device, a socket: refused without reading
    Failed,    // the open or the examination failed otherwise (error holds errno)
};

// Opens path into file (read-only, unbuffered use is the caller's choice) when it is a
// regular file; symbolic links are followed. error, when given, receives the errno of a
// failure (0 otherwise).
RegularOpen openRegularFile(QFile& file, const QString& path, int* error = nullptr);

// A sentence for a refusal of openRegularFile that names the path, e.g. "/tmp/x is not a
// regular file (a FIFO)."; empty for Opened.
QString regularOpenProblem(RegularOpen result, const QString& path, int error = 0);

} // namespace kes
