/*
 * Checks and normalizes the server name typed in the selection panel.
 */
#include "tools/serverpanel.h"

namespace kes {

bool serverNameAcceptable(const QString& name) {
    if (name.isEmpty()) return false;
    auto edge = [](QChar c) { return c == u'-' || c == u'_'; };
    return !edge(name.front()) && !edge(name.back());
}

QString withServerPrefix(const QString& name) {
    qsizetype start = 0;
    // Example: "host", "\host" and "\\\host" all become "\\host".
    while (start < name.size() && name.at(start) == u'\\')
        ++start;
    return QStringLiteral("\\\\") + name.mid(start);
}

} // namespace kes
