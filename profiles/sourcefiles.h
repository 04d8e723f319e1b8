#pragma once
// The deployment source files kept on the engine server, without any window: the catalogue of
// operating-system and service-pack trees, the clone image description files, the listing of
// the three kinds of source, the profiles that depend on a source, and the deletion of a
// source's files.
//
// Where the files lie:
//   - deployment share: \\SERVER\VELD$$\ (the site settings' ServerName followed by
//     "\VELD$$\"), holding the operating-system and service-pack trees the catalogue names;
//   - image store: "PQImages" in the system base folder, holding the clone images (.PQI) with
//     their description files (.LPC) and the agent images' description files (.zbc).
//
// Every deletion stays inside those two folders. A path is resolved below its folder component
// by component: a text that is absolute or holds ".." (unless it is an absolute path text
// naming a place inside the folder), that passes through a symbolic link, or that names the
// folder itself is refused and reported, and nothing is touched for it. The deletion walk opens
// each folder relative to its parent without following links, so a link met on the way (or
// swapped in while the walk runs) is removed as a link and what it points at is left alone; it
// never crosses into another file system.

#include "engine/engine.h"
#include "platform/pathmap.h"

#include <QByteArrayView>
#include <QHash>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace kes::sourcefiles {

enum class SourceType { Unattended = 0, PQImage = 1, ReplixAgent = 2 };

inline constexpr const char* DeploymentShare = "VELD$$";
inline constexpr const char* ImageStore = "PQImages";
// The catalogue is named like the program with the extension ".ini".
inline constexpr const char* CatalogueName = "kestrane.ini";
// At most this many entries of each kind are read from a catalogue.
inline constexpr int MaxCatalogueEntries = 1000;
// Catalogues and description files are small text files; larger ones are not read.
inline constexpr qint64 MaxCatalogueBytes = 16 * 1024 * 1024;
inline constexpr qint64 MaxDescriptionBytes = 1024 * 1024;

// The sections of a settings file, read in one pass with the rules of platform/ini.h (names
// without regard to case, the first section and the first key of a name count, values
// trimmed and unquoted, Windows-1252 text).
class IniSections {
public:
    static IniSections parse(QByteArrayView bytes);

    bool hasSection(const QString& section) const;
    QString value(const QString& section, const QString& key, const QString& fallback = {}) const;
    // The value read as profileInt reads it (platform/ini.h).
    int intValue(const QString& section, const QString& key, int fallback) const;

private:
    QHash<QString, QHash<QString, QString>> m_sections;
};

// A small text file's bytes, or nullopt with the reason when it is missing, unreadable, larger
// than maxBytes or holds NUL bytes (not a text file).
std::optional<QByteArray> readTextFile(const QString& path, qint64 maxBytes, QString* problem);

// ---- Catalogue ----------------------------------------------------------------------------

struct CatalogueEntry {
    bool servicePack = false;
    int index = 0; // i of section OSi, j of SPj
    QString name;
    QString rootFolder; // below the deployment share, as written
    int number = 0;     // OSNumber, or SPNumber of a service pack
    QString language;
    int osMin = 0, osMax = 0; // service packs
};

struct Catalogue {
    QString path; // the file read; empty when there was none
    std::vector<CatalogueEntry> operatingSystems;
    std::vector<CatalogueEntry> servicePacks;
    QStringList problems;
};

// The catalogue file: the one in the site's product folder, else the one in the program
// folder; empty when neither exists. The name is found without regard to case.
QString cataloguePath(const QString& productFolder, const QString& programFolder);
// Reads a catalogue. A missing file (empty path included) gives an empty catalogue without
// problems. Counts below 0 read as 0, counts above MaxCatalogueEntries are cut to it, and
// sections a count names but the file lacks are skipped: each reported in problems.
Catalogue readCatalogue(const QString& path);

// ---- Description files --------------------------------------------------------------------

struct Description {
    bool read = false;    // false: the file could not be read as text (problem says why)
    QString name;         // Client/Name
    QString image;        // Clone/Image
    bool pending = false; // Clone/Pending=1: reserved, waiting for its capture
    QString problem;
};
Description readDescription(const QString& path);

// The folder of an agent image: the Image text without its ending "\CLONE.ZBZ" (either
// separator, case ignored); nullopt when the text does not end so.
std::optional<QString> agentImageFolder(const QString& image);

// ---- Paths inside the site's folders ------------------------------------------------------

struct SourceRoots {
    QString deploymentShare; // native
    QString imageStore;      // native
};
// The roots of a site: the deployment share of the server named by the site settings'
// ServerName, and the image store of the system base folder (both native; the image store
// spelt as it exists).
SourceRoots siteRoots(const PathMap& paths, const QString& serverName,
                      const QString& systemBaseFolder);

// A place inside one of the site's folders: the folder and the components below it, spelt as
// they exist on disk where they do.
struct Inside {
    QString base;
    QStringList parts;
    QString problem; // set when refused
    bool ok() const { return problem.isEmpty(); }
    QString path() const; // base/parts... (for messages and for reading)
};

// Resolves a path text below a base folder. A relative text is taken below the first of the
// bases; an absolute path text (\\SERVER\SHARE\..., /..., C:\...) must map (through paths)
// to a place inside one of them. Refused: an empty text or one naming a base itself, a ".."
// component, an absolute text outside every base, a control character, a path whose folders
// on the way are symbolic links, a base that is itself a symbolic link or no folder.
Inside resolveInside(const QStringList& bases, const QString& text, const PathMap& paths);

// ---- Listing ------------------------------------------------------------------------------

struct SourceItem {
    QString name;         // shown in lstSourceFileNames
    QString file;         // description file (native, in the image store); empty for type 0
    QString path;         // type 0: the root folder text; 1: the Image value; 2: the image folder
    CatalogueEntry entry; // type 0
    QString image = {};   // native: type 1 the image file, type 2 the image folder; else empty
};

struct Listing {
    std::vector<SourceItem> items;
    QStringList problems;
};

// The sources of a type. Type 0 lists every catalogue entry with a root folder inside the
// deployment share that holds at least one file (anywhere below it; links are not followed);
// types 1 and 2 every description file (.LPC, .zbc) of the image store with a Name and, for
// type 1, an Image and no pending mark (imaging/imagestore.h). Entries whose files lie outside the
// site's folders and description files that are not text are left out and reported.
Listing listSources(SourceType type, const SourceRoots& roots, const Catalogue& catalogue,
                    const PathMap& paths);

// ---- Dependent profiles -------------------------------------------------------------------

// The built-in profiles, never listed as dependent.
bool isBuiltInProfile(const QString& name);

// What the rules look at in a profile.
struct ProfileFacts {
    QString name;
    int type = 0;
    int osCode = 0;
    QString language;
};

// Whether an install profile uses an operating-system entry, and a service-pack entry given the
// service-pack number its application install file names (read only when the entry's
// SPNumber is not 0). Language codes are compared trimmed and upper-cased.
bool usesOperatingSystem(const ProfileFacts& profile, const CatalogueEntry& os);
bool usesServicePack(const ProfileFacts& profile, const CatalogueEntry& sp, int profileServicePack);
// Whether a clone profile uses a clone image: the Name of the description file its ImageFile
// names equals the entry's name (both trimmed).
bool usesCloneImage(const ProfileFacts& profile, const QString& descriptionName,
                    const QString& entryName);

// What a clone profile's ImageFile leads to. The notebook stores a description file there (or
// the image itself); the profile wizard, and every copy of a wizard-made profile, a command
// file whose Clone section names the description file (Description), the image file (Image)
// and the image's name (Name). Paths are native; a relative Image or Description is taken in
// the folder of the file that holds it.
struct CloneReferences {
    QStringList files; // every file named on the way: the ImageFile, its Description and Image
    QStringList names; // the Client Name of each description read, and a command file's Name
};
CloneReferences cloneReferences(const QString& imageFileText, const PathMap& paths);
// Whether the references lead to the item: a file named on the way is the item's description
// file or its image (type 2: lies in its image folder), the same file on disk whatever the
// path's spelling; or a name equals the item's name (usesCloneImage).
bool referencesItem(const CloneReferences& references, const SourceItem& item);

struct DependentResult {
    std::int32_t status = 0; // engine status; 0 success
    int location = 0;        // the severe-termination code when status is not 0
    QStringList names;
};
// Walks the profiles (GetProfileList, then GetFullProfileDetails of each candidate) and lists
// the names of those that use the item; a clone profile by cloneReferences/referencesItem.
DependentResult dependentProfiles(Engine& engine, const PathMap& paths, SourceType type,
                                  const SourceItem& item);

// ---- Deletion -----------------------------------------------------------------------------

struct DeletionTarget {
    Inside place;
    bool tree = false; // a folder and everything below it; else one file
};

struct DeletionPlan {
    std::vector<DeletionTarget> targets;
    QStringList refused; // places refused, with the reason
};

// What deleting an item removes. Type 1 reads the description file again (the one whose Name
// is the item's) and removes its Image and the description file; type 2 the image folder tree
// and the description file; type 0 the root folder tree. When any place of an item is refused,
// none of it is deleted.
DeletionPlan planDeletion(SourceType type, const SourceItem& item, const SourceRoots& roots,
                          const PathMap& paths);

struct DeletionResult {
    int deleted = 0;
    int failed = 0; // what could not be deleted, refused places included
    bool cancelled = false;
    QStringList problems; // refused places, and places gone before they were reached
};

class SourceDeleter {
public:
    // Test seam: called with the native path of each entry before it is removed; true makes
    // that removal fail as an undeletable entry would.
    using Fault = std::function<bool(const QString& path)>;
    void setFault(Fault fault) { m_fault = std::move(fault); }

    // Counts the entries, then removes them, files of a folder before its subfolders and the
    // folder last. Safe to call from a worker thread; the counters and cancel() may be used
    // from another thread meanwhile.
    DeletionResult run(const DeletionPlan& plan);

    void cancel() { m_cancel.store(true); }
    int total() const { return m_total.load(); }
    int done() const { return m_done.load(); }

private:
    Fault m_fault;
    std::atomic<bool> m_cancel{false};
    std::atomic<int> m_total{0};
    std::atomic<int> m_done{0};
};

// ---- Free space ---------------------------------------------------------------------------

// Bytes as megabytes (bytes / 1,048,576).
double megabytes(quint64 bytes);
// The megabytes available to this user on the volume of the path; 0 when it cannot be found.
double freeSpaceMB(const QString& path);

} // namespace kes::sourcefiles
