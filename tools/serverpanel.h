#pragma once
// Rules of the server selection panel, without the panel.

#include <QString>

namespace kes {

// OK may be pressed while the name is not empty and neither starts nor ends with '-' or '_'.
bool serverNameAcceptable(const QString& name);

// The name with every leading backslash taken away and exactly two put in front.
QString withServerPrefix(const QString& name);

} // namespace kes
