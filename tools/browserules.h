#pragma once
// Rules of the browse dialog, without the dialog.

#include <QString>
#include <QStringList>

namespace kes {

// The components of a path text ('\' and '/' both separate), with "." dropped and ".."
// taking away the component before it. The first entry marks the root: "\\" for a UNC text,
// "/" for an absolute path, "" for a relative one. A ".." that would climb above the root
// is kept, so such a path never matches a folder.
QStringList resolvedComponents(const QString& path);

// Whether the path lies in the folder or below it, after resolving "." and "..", comparing
// without regard to case.
bool pathInside(const QString& path, const QString& folder);

// Directory mode: inside the system base folder and not inside its BIOS folder.
bool directoryChoiceAccepted(const QString& path, const QString& systemBase);

// File mode: any name but BOOTCONF.SYS (in any case).
bool fileChoiceAccepted(const QString& fileName);

} // namespace kes
