#pragma once
// Where the engine keeps each server's data, and how the console's path texts map onto it.
//
// Data root and servers root as PathMap (platform/pathmap.h) gives them: servers live in
// <servers root>/<SERVER>/, each folder inside a server is one of its shares, and path texts
// map onto them through the same PathMap the console uses.
//
// Layout of a server (the product folder is also the site's system base folder):
//   \\SERVER\KST\              product folder and system base: ZBCLIENT.DBS, ZBPROF.DBS,
//                              ZBCLIENT.INI, ZBCODE.LST, ZORBLOCK.KEY, ZORB.INI, the disposal
//                              patterns ZBSCRUBL.GTF, ZBSCRUBM.GTF, ZBSCRUBH.GTF and the folders
//                              BIOS, EC, RAID, PQImages, DEFAULTS (the eight power-restore
//                              scripts), LOGIN, IMGWIZ
//   \\SERVER\RPL\              remote-boot (RPL) folder
//   \\SERVER\VELD$$\           deployment share: the operating-system and service-pack trees
//                              of unattended installs (and agent images), below the folders
//                              the source catalogue names
// The local machine's server (named after the host) is provisioned on first use, so a first
// start needs no set-up; any other server must already exist. Folders made here are
// readable by their owner only (0700) and files likewise (0600): they sit beside the
// settings file, which holds passwords.

#include "platform/pathmap.h"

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
    // KST with its subfolders, the eight scripts in DEFAULTS, ZBCODE.LST and the three
    // disposal patterns (all built into the program), RPL and the deployment share VELD$$.
    // A server whose folder exists but whose site was never used (no settings file and no
    // database in KST) gets whatever of that is missing; a site in use is left as it is, so
    // a file missing there is reported rather than replaced, except for a missing disposal
    // pattern, which is written (best effort: a failure there does not make the server
    // unusable). Nothing that exists is ever rewritten, so an administrator's own patterns
    // stay. The databases and the settings file are the engine's to create.
    std::int32_t prepareServer(const QString& bareName);

    // Texts of a prepared server, as the console stores them: \\SERVER\KST\ and
    // \\SERVER\RPL\ (the server named as its folder is spelt).
    QString productText(const QString& bareName) const;
    QString rplText(const QString& bareName) const;
    // Native folder of the system base of a server.
    QString systemBaseFolder(const QString& bareName) const;

    // The native path of a text (PathMap over the servers root).
    QString nativePath(const QString& text) const;
    const PathMap& paths() const { return paths_; }

private:
    QString serverFolder(const QString& bareName) const;

    QString dataRoot_;
    QString serversRoot_;
    PathMap paths_;
};

} // namespace kes
