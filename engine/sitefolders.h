#pragma once
// Where the engine keeps each server's data, and how the console's path texts map onto it.
//
// Data root: $KESTRANE_HOME when set, else the user's XDG data folder for the application
// (~/.local/share/kestrane). Servers live in <data root>/servers/<SERVER>/, and each folder
// directly inside a server folder is one of its shares: the text \\SERVER\SHARE\rest names
// <servers root>/SERVER/SHARE/rest. The servers root is configurable ($KESTRANE_SHARES);
// server and share names are matched without regard to case against the folders that exist,
// keeping each folder's real name (a name that exists as given wins; among other spellings,
// the first in name order).
//
// Layout of a server (the product folder is also the site's system base folder):
//   \\SERVER\KST\              product folder and system base: ZBCLIENT.DBS, ZBPROF.DBS,
//                              ZBCLIENT.INI, ZBCODE.LST, ZORBLOCK.KEY, ZORB.INI and the folders
//                              BIOS, EC, RAID, PQImages, DEFAULTS (the eight power-restore
//                              scripts), LOGIN, IMGWIZ
//   \\SERVER\RPL\              remote-boot (RPL) folder
// The local machine's server (named after the host) is provisioned on first use, so a first
// start needs no set-up; any other server must already exist. Folders made here are
// readable by their owner only (0700) and files likewise (0600): they sit beside the
// settings file, which holds passwords.

#include <QString>

#include <cstdint>

namespace kes {

class SiteFolders {
public:
    // Uses the given data root and servers root (empty: the defaults above).
    explicit SiteFolders(QString dataRoot = {}, QString serversRoot = {});

    static QString defaultDataRoot();
    QString dataRoot() const { return dataRoot_; }
    QString serversRoot() const { return serversRoot_; }

    // The name of the local machine's server: the host name with every character that
    // bareServerName refuses replaced by '-' ("localhost" when there is no usable name).
    static QString localServerName();
    // A server name as typed or stored, without surrounding white space, leading
    // separators ('\' or '/') and trailing separators, case kept; empty when it is not a
    // usable name (empty, holding a separator, made of dots only such as "." or "..", or
    // holding characters outside ASCII letters, digits, '-', '_' and '.').
    static QString bareServerName(const QString& text);

    // The server's folder, provisioning the local server when it is missing. 0, or 27 when
    // the server is unknown or its folder cannot be used.
    // Provisioning creates the servers root when needed, the server folder (named as given),
    // KST with its subfolders, the eight scripts in DEFAULTS and ZBCODE.LST (both built into
    // the program), and RPL. A server whose folder exists but whose site was never used (no
    // settings file and no database in KST) gets whatever of that is missing; a site in use
    // is left as it is, so a file missing there is reported rather than replaced. Nothing
    // that exists is ever rewritten. The databases and the settings file are the engine's
    // to create.
    std::int32_t prepareServer(const QString& bareName);

    // Texts of a prepared server, as the console stores them: \\SERVER\KST\ and
    // \\SERVER\RPL\ (the server named as its folder is spelt).
    QString productText(const QString& bareName) const;
    QString rplText(const QString& bareName) const;
    // Native folder of the system base of a server.
    QString systemBaseFolder(const QString& bareName) const;

    // The native path of a text as the console and the records write them: UNC texts map
    // into the servers root, backslashes become slashes, and each existing component is
    // found without regard to case. Anything else is returned with backslashes turned into
    // slashes.
    // In a UNC text, empty and "." components are dropped and ".." removes the component
    // before it, but never the server or the share: the result stays inside
    // <servers root>/SERVER/SHARE. A trailing separator is kept. An absolute path that is not
    // UNC and does not exist as given has its existing components matched the same way; a
    // relative one is left as it is. Nothing is ever lower-cased.
    QString nativePath(const QString& text) const;

private:
    QString serverFolder(const QString& bareName) const;

    QString dataRoot_;
    QString serversRoot_;
};

} // namespace kes
