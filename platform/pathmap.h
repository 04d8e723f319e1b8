#pragma once
// Path texts as records and users write them, turned into native paths.
//
// Records keep paths the way the site's administrators type them: \\SERVER\SHARE\rest for a
// folder on a server, C:\x or plain relative texts otherwise. Those texts are kept as they
// are everywhere; they become native paths here, at the file-system boundary, and nowhere
// else. The console and the built-in engine each hold a PathMap configured with the same
// shares root, so both see the same file for the same text.
//
// Shares root: $KESTRANE_SHARES when set, else <data root>/servers, the data root being
// $KESTRANE_HOME when set, else the user's XDG data folder for the application
// (~/.local/share/kestrane). Every folder directly inside the shares root is a server, and
// every folder directly inside a server one of its shares: \\SERVER\SHARE\rest names
// <shares root>/SERVER/SHARE/rest.
//
// Names are matched without regard to case against what exists on disk, keeping each
// entry's real name (a name that exists as given wins; among other spellings, the first in
// name order). Nothing is ever lower-cased.

#include <QString>
#include <QStringList>

namespace kes {

class PathMap {
public:
    // Uses the given shares root (empty: the default above).
    explicit PathMap(QString sharesRoot = {});

    static QString defaultDataRoot();
    static QString defaultSharesRoot();
    QString sharesRoot() const { return sharesRoot_; }

    // The native path of a text. UNC texts map into the shares root, backslashes become
    // slashes, and each existing component is found without regard to case. In a UNC text,
    // empty and "." components are dropped and ".." removes the component before it, but
    // never the server or the share: the result stays inside <shares root>/SERVER/SHARE. A
    // trailing separator is kept. An absolute path that is not UNC and does not exist as
    // given has its existing components matched the same way; a relative one is left as it
    // is, with backslashes turned into slashes.
    QString nativePath(const QString& text) const;

    // The real name of the entry of a folder spelt like the name without regard to case:
    // the name itself when it exists as given, else the first match in name order; empty
    // when there is none.
    static QString findEntry(const QString& folder, const QString& name);
    // folder/name with one slash between them.
    static QString joinPath(const QString& folder, const QString& name);
    // The path text of parts below the path text base, joined with the separator the base
    // uses (backslashes, unless the base holds slashes only); one separator after the base
    // unless it is empty or already ends with one.
    static QString childText(const QString& base, const QStringList& parts);
    // Each existing component of the parts under the base folder spelt as it is on disk; the
    // rest are kept as given.
    static QString matchExisting(const QString& base, const QStringList& parts);

private:
    QString sharesRoot_;
};

} // namespace kes
