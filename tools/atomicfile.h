#pragma once
// Writing a whole file so that readers see either the old file or the new one, never a part:
// the bytes go to a temporary file in the same folder, are flushed to disk, and the temporary
// file then takes the target's name. On any failure the temporary file is removed and the
// target is left as it was. Failures come back as errno values, which runTimeErrorForErrno
// turns into the console's run-time error numbers.

#include <QByteArray>
#include <QString>

#include <functional>

namespace kes {

enum class WriteStep { Create, Write, Sync, Rename };

// Test seam: called before each step; a non-zero errno makes the step fail with it.
using WriteFault = std::function<int(WriteStep)>;

// Writes bytes to path (replacing any file there); returns 0 or the errno of the failure.
int writeFileAtomically(const QString& path, const QByteArray& bytes, const WriteFault& fault = {});

// The run-time error number of an errno: ENOENT is 76 (path does not exist) when it names a
// folder that is missing and 53 (file not found) otherwise; EACCES and EPERM 70, ENOSPC and
// EDQUOT 61, EIO 57, ENOMEM 7, ENAMETOOLONG and EINVAL 64, ENOTDIR 76, EROFS, EISDIR and
// anything else 75 (path or file access error).
int runTimeErrorForErrno(int error, bool namesFolder);

} // namespace kes
