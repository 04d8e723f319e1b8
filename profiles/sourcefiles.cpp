/*
 * Reads the site's settings-style text files, finds the sources a deployment can use, works out
 * which profiles depend on one, and deletes its files. readTextFile and IniSections::parse feed
 * readCatalogue and readDescription, whose results listSources turns into SourceItems.
 * resolveInside pins each path from those files to a real location under a site folder.
 * dependentProfiles checks an item against every matching engine profile, and planDeletion turns
 * it into targets. SourceDeleter::run then counts every target before it removes anything, so that
 * its atomic done and total counters give progress while it runs and can be stopped through its
 * cancel flag.
 */
#include "profiles/sourcefiles.h"

#include "engine/tables.h"
#include "platform/codepage.h"
#include "platform/ini.h"
#include "platform/regularfile.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kes::sourcefiles {
namespace {

// Only ASCII blanks count. A newline is left out because parse splits lines on it before trimming.
bool isBlank(QChar c) {
    const char16_t u = c.unicode();
    return u == u' ' || u == u'\t' || u == u'\r' || u == u'\v' || u == u'\f';
}

// Narrower than QString::trimmed, which also drops Unicode spaces. Here only the characters
// isBlank accepts are removed from each end.
QStringView trimmedView(QStringView text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.sliced(begin, end - begin);
}

// Section and key names are trimmed and case-folded, so " General " and "GENERAL" look up the same
// entry.
QString folded(QStringView name) {
    return trimmedView(name).toString().toCaseFolded();
}

// C0 control characters and DEL; ordinary text, including non-ASCII letters, passes.
bool hasControlCharacter(const QString& text) {
    return std::any_of(text.begin(), text.end(),
                       [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

bool isSeparator(QChar c) {
    return c == u'\\' || c == u'/';
}

// Either kind of separator splits the text, and empty parts are dropped. For example,
// "\\SRV\A\\B\" gives SRV, A, B, so a UNC prefix adds no empty component.
QStringList components(const QString& text) {
    QStringList parts;
    QString current;
    for (const QChar c : text) {
        if (isSeparator(c)) {
            if (!current.isEmpty()) parts << current;
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.isEmpty()) parts << current;
    return parts;
}

// A leading separator (UNC or POSIX) or a drive letter with a colon, as in "C:x", counts as
// absolute.
bool isAbsoluteText(const QString& text) {
    return (!text.isEmpty() && isSeparator(text.front())) ||
           (text.size() >= 2 && text[1] == u':' && text[0].isLetter());
}

// The local 8-bit form of a name, as the POSIX calls below need it.
std::string encoded(const QString& name) {
    return QFile::encodeName(name).toStdString();
}

// The entries of a folder ending in the extension (case ignored), regular files only, in name
// order.
QStringList filesWithExtension(const QString& folder, const QString& extension) {
    QStringList names;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks);
    while (it.hasNext()) {
        it.next();
        const QString name = it.fileName();
        // The length test leaves out a file named only by the extension, such as ".LPC".
        if (name.endsWith(extension, Qt::CaseInsensitive) && name.size() > extension.size())
            names << name;
    }
    // QStringList::sort compares case-sensitively, so this is code-point order. planDeletion's
    // fallback search takes the first match in this order.
    names.sort();
    return names;
}

// Whether a folder (not a link) holds a regular file anywhere below it; links are not followed.
bool holdsFile(const QString& folder) {
    // The folder given is refused outright when it is a link, and no link below it is walked into
    // either.
    const QFileInfo info(folder);
    if (info.isSymLink() || !info.isDir()) return false;
    // QDir::System also lists sockets, FIFOs and devices; the isFile test below keeps only regular
    // files.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo found = it.fileInfo();
        if (found.isFile() && !found.isSymLink()) return true;
    }
    return false;
}

// Uses QString::trimmed, not trimmedView, so any whitespace is removed before comparing languages.
QString upperTrimmed(const QString& text) {
    return text.trimmed().toUpper();
}

} // namespace

// ---- IniSections --------------------------------------------------------------------------

IniSections IniSections::parse(QByteArrayView bytes) {
    // Lines are split on LF with an optional CR dropped. Blank lines and lines starting with ';'
    // are skipped, and text before the first section header is ignored.
    IniSections result;
    // The bytes are taken as Windows-1252 whatever they hold, so decoding never fails.
    const QString text = fromWindows1252(bytes);
    QHash<QString, QString>* section = nullptr;
    // When a section header repeats, only its first occurrence takes keys. Lines under later
    // copies of it are skipped.
    bool sectionIsFirst = false;
    qsizetype pos = 0;
    while (pos < text.size()) {
        qsizetype lf = text.indexOf(u'\n', pos);
        if (lf < 0) lf = text.size();
        qsizetype end = lf;
        if (end > pos && text[end - 1] == u'\r') --end;
        const QStringView line = trimmedView(QStringView(text).sliced(pos, end - pos));
        pos = lf + 1;
        if (line.isEmpty() || line.front() == u';') continue;
        if (line.front() == u'[') {
            const QStringView inner = line.sliced(1);
            const qsizetype close = inner.indexOf(u']');
            // A header with no closing bracket takes the rest of the line as its name.
            const QString name = folded(close < 0 ? inner : inner.first(close));
            // contains is checked before operator[], because operator[] would insert the name and
            // hide a first occurrence.
            sectionIsFirst = !result.m_sections.contains(name);
            section = &result.m_sections[name];
            continue;
        }
        if (!section || !sectionIsFirst) continue;
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0) continue;
        const QString key = folded(line.first(eq));
        // Within a section the first value given for a key wins.
        if (section->contains(key)) continue;
        QStringView value = trimmedView(line.sliced(eq + 1));
        // One pair of surrounding quotes is removed: "a b" becomes a b, while a lone quote
        // character stays as it is.
        if (value.size() >= 2 && value.front() == u'"' && value.back() == u'"')
            value = value.sliced(1, value.size() - 2);
        section->insert(key, value.toString());
    }
    return result;
}

bool IniSections::hasSection(const QString& section) const {
    return m_sections.contains(folded(section));
}

// The fallback is used only when the section or key is absent; a key present with an empty value
// returns the empty text.
QString IniSections::value(const QString& section, const QString& key,
                           const QString& fallback) const {
    const auto s = m_sections.constFind(folded(section));
    if (s == m_sections.constEnd()) return fallback;
    const auto k = s->constFind(folded(key));
    return k == s->constEnd() ? fallback : *k;
}

// The stored text is converted by profileInt, which is also given the fallback.
int IniSections::intValue(const QString& section, const QString& key, int fallback) const {
    const auto s = m_sections.constFind(folded(section));
    if (s == m_sections.constEnd()) return fallback;
    const auto k = s->constFind(folded(key));
    return k == s->constEnd() ? fallback : profileInt(*k, fallback);
}

// On failure the reason goes to problem when it is non-null, and nullopt is returned. On success
// problem is left untouched.
std::optional<QByteArray> readTextFile(const QString& path, qint64 maxBytes, QString* problem) {
    auto fail = [&](const QString& why) -> std::optional<QByteArray> {
        if (problem) *problem = why;
        return std::nullopt;
    };
    QFile file;
    int error = 0;
    const RegularOpen opened = openRegularFile(file, path, &error);
    // A path that names something other than a regular file gets the specific message from
    // regularOpenProblem; every other open failure gets a generic one.
    if (opened == RegularOpen::NotAFile) return fail(regularOpenProblem(opened, path, error));
    if (opened != RegularOpen::Opened)
        return fail(QStringLiteral("%1 cannot be read.").arg(QDir::toNativeSeparators(path)));
    // Asking for one byte more than the limit tells apart a file of exactly maxBytes, which
    // passes, from a larger one, which is refused.
    const QByteArray bytes = file.read(maxBytes + 1);
    if (bytes.size() > maxBytes)
        return fail(QStringLiteral("%1 is too large to be a settings file.")
                        .arg(QDir::toNativeSeparators(path)));
    // A NUL byte marks the content as binary, which a settings file never holds.
    if (bytes.contains('\0'))
        return fail(QStringLiteral("%1 is not a text file.").arg(QDir::toNativeSeparators(path)));
    return bytes;
}

// ---- Catalogue ----------------------------------------------------------------------------

QString cataloguePath(const QString& productFolder, const QString& programFolder) {
    const QString name = QString::fromLatin1(CatalogueName);
    // The product folder is tried before the program folder, and an empty folder is skipped. The
    // result is empty when findEntry finds the catalogue in neither.
    for (const QString& folder : {productFolder, programFolder}) {
        if (folder.isEmpty()) continue;
        const QString real = PathMap::findEntry(folder, name);
        if (!real.isEmpty()) return PathMap::joinPath(folder, real);
    }
    return {};
}

Catalogue readCatalogue(const QString& path) {
    Catalogue catalogue;
    // A missing catalogue gives an empty result with no path and no problem. An unreadable one
    // keeps its path and records why it failed.
    if (path.isEmpty() || !QFileInfo::exists(path)) return catalogue;
    catalogue.path = path;
    QString problem;
    const std::optional<QByteArray> bytes = readTextFile(path, MaxCatalogueBytes, &problem);
    if (!bytes) {
        catalogue.problems << problem;
        return catalogue;
    }
    const IniSections ini = IniSections::parse(*bytes);
    const QString file = QFileInfo(path).fileName();

    // Reads OS1..OSn or SP1..SPn, where n is the General count clamped to 0..MaxCatalogueEntries.
    // Sections named by the count but absent are skipped and reported together.
    auto readKind = [&](bool servicePack, std::vector<CatalogueEntry>& into) {
        const QString countKey =
            servicePack ? QStringLiteral("NumberOfSPs") : QStringLiteral("NumberOfOSs");
        const QString prefix = servicePack ? QStringLiteral("SP") : QStringLiteral("OS");
        int count = ini.intValue(QStringLiteral("General"), countKey, 0);
        if (count < 0) {
            catalogue.problems << QStringLiteral("%1: %2 is %3; it is read as 0.")
                                      .arg(file, countKey, QString::number(count));
            count = 0;
        } else if (count > MaxCatalogueEntries) {
            catalogue.problems << QStringLiteral("%1: %2 is %3; only the first %4 are read.")
                                      .arg(file, countKey, QString::number(count),
                                           QString::number(MaxCatalogueEntries));
            count = MaxCatalogueEntries;
        }
        QStringList missing;
        for (int i = 1; i <= count; ++i) {
            const QString section = prefix + QString::number(i);
            if (!ini.hasSection(section)) {
                missing << section;
                continue;
            }
            CatalogueEntry entry;
            entry.servicePack = servicePack;
            entry.index = i;
            entry.name = ini.value(section, prefix + QStringLiteral("Name"));
            entry.rootFolder = ini.value(section, prefix + QStringLiteral("RootFolder"));
            entry.number = ini.intValue(section, prefix + QStringLiteral("Number"), 0);
            entry.language = ini.value(section, QStringLiteral("Language"));
            // Only service packs carry the range of operating-system numbers they fit. The
            // Language key has no prefix for either kind.
            if (servicePack) {
                entry.osMin = ini.intValue(section, QStringLiteral("OSMinNumber"), 0);
                entry.osMax = ini.intValue(section, QStringLiteral("OSMaxNumber"), 0);
            }
            into.push_back(std::move(entry));
        }
        if (!missing.isEmpty()) {
            // At most five names are listed. With OS2..OS8 all missing, the message names OS2 to
            // OS6 and adds " and 2 more".
            QString names = missing.mid(0, 5).join(QStringLiteral(", "));
            if (missing.size() > 5) names += QStringLiteral(" and %1 more").arg(missing.size() - 5);
            catalogue.problems << QStringLiteral("%1: %2 names sections the file lacks: %3.")
                                      .arg(file, countKey, names);
        }
    };
    readKind(false, catalogue.operatingSystems);
    readKind(true, catalogue.servicePacks);
    return catalogue;
}

// ---- Description files --------------------------------------------------------------------

Description readDescription(const QString& path) {
    // read stays false, with problem set, when readTextFile fails. An empty Name is still a
    // successful read.
    Description description;
    const std::optional<QByteArray> bytes =
        readTextFile(path, MaxDescriptionBytes, &description.problem);
    if (!bytes) return description;
    const IniSections ini = IniSections::parse(*bytes);
    description.read = true;
    description.name = ini.value(QStringLiteral("Client"), QStringLiteral("Name"));
    description.image = ini.value(QStringLiteral("Clone"), QStringLiteral("Image"));
    // Only the exact value "1" marks a description as pending.
    description.pending = ini.value(QStringLiteral("Clone"), QStringLiteral("Pending")) == u'1';
    return description;
}

// Returns the text before "\CLONE.ZBZ" (ending matched case-insensitively).
// "\\SRV\IMG\PC1\clone.zbz" gives "\\SRV\IMG\PC1". Both "CLONE.ZBZ" alone and "XCLONE.ZBZ" give
// nullopt.
std::optional<QString> agentImageFolder(const QString& image) {
    const QString text = image.trimmed();
    static const QString ending = QStringLiteral("CLONE.ZBZ");
    if (text.size() <= ending.size() || !text.endsWith(ending, Qt::CaseInsensitive))
        return std::nullopt;
    const QChar separator = text[text.size() - ending.size() - 1];
    if (!isSeparator(separator)) return std::nullopt;
    return text.first(text.size() - ending.size() - 1);
}

// ---- Paths --------------------------------------------------------------------------------

SourceRoots siteRoots(const PathMap& paths, const QString& serverName,
                      const QString& systemBaseFolder) {
    SourceRoots roots;
    const QString server = serverName.trimmed();
    // The deployment share is set only for a name like "\\SRV", with the leading double backslash
    // and at least one component. "\\" alone leaves it empty.
    if (!components(server).isEmpty() && server.startsWith(QStringLiteral("\\\\"))) {
        QString share = paths.nativePath(server + u'\\' + QString::fromLatin1(DeploymentShare));
        // Trailing slashes are removed, but a lone "/" is kept.
        while (share.size() > 1 && share.endsWith(u'/'))
            share.chop(1);
        roots.deploymentShare = share;
    }
    if (!systemBaseFolder.isEmpty()) {
        QString base = systemBaseFolder;
        while (base.size() > 1 && base.endsWith(u'/'))
            base.chop(1);
        const QString store = QString::fromLatin1(ImageStore);
        const QString real = PathMap::findEntry(base, store);
        // The image store keeps the on-disk spelling that findEntry reports; when nothing is
        // found, the constant name is used as it is.
        roots.imageStore = PathMap::joinPath(base, real.isEmpty() ? store : real);
    }
    return roots;
}

// Joins each part onto base in turn with PathMap::joinPath.
QString Inside::path() const {
    QString result = base;
    for (const QString& part : parts)
        result = PathMap::joinPath(result, part);
    return result;
}

// The text must name something strictly below one of the bases. Relative text always lies below
// the first base, and absolute text below whichever base holds it. Any ".", "..", control
// character or empty text is refused.
Inside resolveInside(const QStringList& bases, const QString& text, const PathMap& paths) {
    Inside inside;
    const QString t = text.trimmed();
    auto refuse = [&](const QString& why) {
        inside.problem = QStringLiteral("\"%1\" %2").arg(t, why);
        return inside;
    };
    if (bases.isEmpty() || bases.front().isEmpty())
        return refuse(QStringLiteral("has no site folder to lie in."));
    if (t.isEmpty()) return refuse(QStringLiteral("names no file."));
    if (hasControlCharacter(t)) return refuse(QStringLiteral("holds a control character."));
    const QStringList given = components(t);
    // ".." is refused anywhere in the text, even in an absolute path that cleanPath could resolve.
    if (given.contains(QStringLiteral("..")))
        return refuse(QStringLiteral("leads out of its folder through \"..\"."));

    if (isAbsoluteText(t)) {
        const QString native = QDir::cleanPath(paths.nativePath(t));
        for (const QString& base : bases) {
            if (base.isEmpty()) continue;
            const QString clean = QDir::cleanPath(base);
            // Adding "/" keeps base /srv/img from matching /srv/img2/x. The comparison is
            // case-sensitive.
            if (native.startsWith(clean + u'/')) {
                inside.base = clean;
                inside.parts = native.mid(clean.size() + 1).split(u'/', Qt::SkipEmptyParts);
                break;
            }
        }
        if (inside.base.isEmpty())
            return refuse(QStringLiteral("lies outside the site's folders."));
    } else {
        // Only relative text has "." parts removed here; absolute text is normalised by cleanPath.
        inside.base = QDir::cleanPath(bases.front());
        for (const QString& part : given)
            if (part != QStringLiteral(".")) inside.parts << part;
    }
    // For example, text that names the base folder itself leaves no parts.
    if (inside.parts.isEmpty()) return refuse(QStringLiteral("names a whole site folder."));

    // The base must be a real folder, not a link, because deletion later opens it with O_NOFOLLOW.
    const QFileInfo baseInfo(inside.base);
    if (baseInfo.isSymLink() || !baseInfo.isDir())
        return refuse(QStringLiteral("lies in a folder that is missing or a symbolic link."));
    QString current = inside.base;
    // Each part takes the spelling findEntry finds on disk, if any. A link is refused only in an
    // intermediate part; a final part that is a link is allowed here.
    for (qsizetype i = 0; i < inside.parts.size(); ++i) {
        const QString real = PathMap::findEntry(current, inside.parts[i]);
        if (!real.isEmpty()) inside.parts[i] = real;
        current = PathMap::joinPath(current, inside.parts[i]);
        if (i + 1 < inside.parts.size() && QFileInfo(current).isSymLink())
            return refuse(QStringLiteral("passes through a symbolic link."));
    }
    return inside;
}

// ---- Listing ------------------------------------------------------------------------------

Listing listSources(SourceType type, const SourceRoots& roots, const Catalogue& catalogue,
                    const PathMap& paths) {
    // Unattended items come from the catalogue. Every other type comes from the description files
    // in the image store, and each entry that cannot be used adds a problem or is skipped.
    Listing listing;
    if (type == SourceType::Unattended) {
        // Operating systems are listed before service packs, each in catalogue order. An entry
        // with a blank RootFolder is skipped without a problem.
        for (const auto* entries : {&catalogue.operatingSystems, &catalogue.servicePacks}) {
            for (const CatalogueEntry& entry : *entries) {
                if (entry.rootFolder.trimmed().isEmpty()) continue;
                const Inside place =
                    resolveInside({roots.deploymentShare}, entry.rootFolder, paths);
                if (!place.ok()) {
                    listing.problems << QStringLiteral("%1: %2").arg(entry.name, place.problem);
                    continue;
                }
                // A root folder holding no regular file anywhere below it is left out silently.
                if (!holdsFile(place.path())) continue;
                listing.items.push_back({entry.name, {}, entry.rootFolder, entry, {}});
            }
        }
        return listing;
    }

    // Clone images are described by .LPC files and agent images by .zbc files.
    const bool clone = type == SourceType::PQImage;
    const QString extension = clone ? QStringLiteral(".LPC") : QStringLiteral(".zbc");
    for (const QString& fileName : filesWithExtension(roots.imageStore, extension)) {
        const QString file = PathMap::joinPath(roots.imageStore, fileName);
        const Description description = readDescription(file);
        if (!description.read) {
            // Gone since the folder was listed: nothing to show.
            if (QFileInfo::exists(file)) listing.problems << description.problem;
            continue;
        }
        // A description without a name is skipped silently.
        if (description.name.isEmpty()) continue;
        SourceItem item{description.name, file, {}, {}, {}};
        if (clone) {
            // A reservation waiting for its capture has no image to deploy yet.
            if (description.image.isEmpty() || description.pending) continue;
            // A clone image must lie inside the image store.
            const Inside image = resolveInside({roots.imageStore}, description.image, paths);
            if (!image.ok()) {
                listing.problems << QStringLiteral("%1: %2").arg(fileName, image.problem);
                continue;
            }
            item.path = description.image;
            item.image = image.path();
        } else if (!description.image.isEmpty()) {
            // An agent image's folder may lie in the deployment share or the image store. An agent
            // description with no image is still listed, with empty path and image.
            const std::optional<QString> folder = agentImageFolder(description.image);
            if (!folder) {
                listing.problems << QStringLiteral("%1: the image \"%2\" does not end in "
                                                   "\\CLONE.ZBZ.")
                                        .arg(fileName, description.image);
                continue;
            }
            const Inside place =
                resolveInside({roots.deploymentShare, roots.imageStore}, *folder, paths);
            if (!place.ok()) {
                listing.problems << QStringLiteral("%1: %2").arg(fileName, place.problem);
                continue;
            }
            item.path = *folder;
            item.image = place.path();
        }
        listing.items.push_back(std::move(item));
    }
    return listing;
}

// ---- Dependent profiles -------------------------------------------------------------------

bool isBuiltInProfile(const QString& name) {
    // Matched exactly and case-sensitively after trimming.
    static const QStringList builtIn = {
        QStringLiteral("Quick - Limited Security"), QStringLiteral("Medium Security"),
        QStringLiteral("High Security"), QStringLiteral("Deploy Center")};
    return builtIn.contains(name.trimmed());
}

// Type 5 is the type dependentProfiles selects for unattended sources. The codes must be equal and
// the languages must match once trimmed and upper-cased.
bool usesOperatingSystem(const ProfileFacts& profile, const CatalogueEntry& os) {
    return profile.type == 5 && profile.osCode == os.number &&
           upperTrimmed(profile.language) == upperTrimmed(os.language);
}

// The profile's OS code must lie within osMin..osMax inclusive. A pack number of 0 matches any
// pack: with osMin 3, osMax 5 and number 2, a profile with code 4 and pack 2 matches.
bool usesServicePack(const ProfileFacts& profile, const CatalogueEntry& sp,
                     int profileServicePack) {
    return profile.type == 5 && upperTrimmed(profile.language) == upperTrimmed(sp.language) &&
           profile.osCode >= sp.osMin && profile.osCode <= sp.osMax &&
           (sp.number == 0 || profileServicePack == sp.number);
}

// Names are compared trimmed and case-sensitively; an empty description name never matches.
bool usesCloneImage(const ProfileFacts& profile, const QString& descriptionName,
                    const QString& entryName) {
    return profile.type == 1 && !descriptionName.trimmed().isEmpty() &&
           descriptionName.trimmed() == entryName.trimmed();
}

namespace {

// The file on disk a path names (links followed), whatever the path's spelling.
struct FileIdentity {
    // Device and inode together identify one file, so two spellings of a path compare equal.
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};
// stat follows links; an empty path or a failed stat gives nullopt.
std::optional<FileIdentity> identityOf(const QString& path) {
    struct stat st {};
    if (path.isEmpty() || ::stat(encoded(path).c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

// A path text as a native path: an absolute text (\\SERVER\SHARE\..., C:\..., /...)
// through the path map, a relative one below the folder of the file that holds it.
QString nativeIn(const QString& text, const QString& folder, const PathMap& paths) {
    // matchExisting is given the folder and the text's components, so relative text resolves below
    // the folder of the file that names it.
    if (isAbsoluteText(text)) return paths.nativePath(text);
    return PathMap::matchExisting(folder, components(text));
}

} // namespace

// Gathers every file and client name that a profile's ImageFile leads to, directly or through a
// command file's Description. An empty text gives nothing.
CloneReferences cloneReferences(const QString& imageFileText, const PathMap& paths) {
    CloneReferences references;
    const QString text = imageFileText.trimmed();
    if (text.isEmpty()) return references;
    const QString file = paths.nativePath(text);
    // The ImageFile itself is always the first file, even when it cannot be read.
    references.files << file;
    const std::optional<QByteArray> bytes = readTextFile(file, MaxDescriptionBytes, nullptr);
    if (!bytes) return references;
    const IniSections ini = IniSections::parse(*bytes);
    // Relative Image and Description values resolve against this folder. The image a description
    // names resolves against the description's own folder instead.
    const QString folder = QFileInfo(file).absolutePath();
    auto add = [&](QStringList& list, const QString& value) {
        if (!value.trimmed().isEmpty()) list << value.trimmed();
    };
    // A description file: its name and its image.
    add(references.names, ini.value(QStringLiteral("Client"), QStringLiteral("Name")));
    // A command file: the description, the image and the name its Clone section gives.
    add(references.names, ini.value(QStringLiteral("Clone"), QStringLiteral("Name")));
    const QString image = ini.value(QStringLiteral("Clone"), QStringLiteral("Image")).trimmed();
    if (!image.isEmpty()) references.files << nativeIn(image, folder, paths);
    const QString descriptionText =
        ini.value(QStringLiteral("Clone"), QStringLiteral("Description")).trimmed();
    if (!descriptionText.isEmpty()) {
        const QString description = nativeIn(descriptionText, folder, paths);
        references.files << description;
        const Description named = readDescription(description);
        add(references.names, named.name);
        if (!named.image.trimmed().isEmpty())
            references.files << nativeIn(named.image.trimmed(),
                                         QFileInfo(description).absolutePath(), paths);
    }
    return references;
}

// First compares files by identity. An item matches when a referenced file is its description, its
// image, or a file inside its image folder.
bool referencesItem(const CloneReferences& references, const SourceItem& item) {
    const std::optional<FileIdentity> description = identityOf(item.file);
    const std::optional<FileIdentity> image = identityOf(item.image);
    // Only an image that exists and is a directory allows the folder match below.
    const bool folder = image && QFileInfo(item.image).isDir();
    for (const QString& file : references.files) {
        const std::optional<FileIdentity> named = identityOf(file);
        if (!named) continue;
        if (description && *named == *description) return true;
        if (image && *named == *image) return true;
        // An agent image: a file in the item's image folder (its CLONE.ZBZ).
        if (folder && identityOf(QFileInfo(file).absolutePath()) == image) return true;
    }
    // Falls back to names. Each gathered name is compared with the item's name through
    // usesCloneImage, given facts that hold only the type OsClone.
    const ProfileFacts clone{{}, ProfileType::OsClone, 0, {}};
    return std::any_of(references.names.begin(), references.names.end(),
                       [&](const QString& name) { return usesCloneImage(clone, name, item.name); });
}

// Walks every engine profile and returns the names of those that use the item. The first engine
// failure stops the walk and is returned with its status and location.
DependentResult dependentProfiles(Engine& engine, const PathMap& paths, SourceType type,
                                  const SourceItem& item) {
    DependentResult result;
    std::vector<ProfileListEntry> entries;
    if (const std::int32_t status = engine.GetProfileList(entries); status != 0) {
        result.status = status;
        // 20000 marks a failure to read the list, and 20002 a failure to read one profile's
        // details.
        result.location = 20000;
        return result;
    }
    const int wanted = type == SourceType::Unattended ? 5 : 1;
    std::map<QString, CloneReferences> references; // ImageFile text -> what it leads to
    std::map<QString, int> servicePacks;         // install file -> its service-pack number
    for (const ProfileListEntry& entry : entries) {
        const QString name = entry.skeleton.ProfileName().trimmed();
        // Built-in profiles are never reported. Profiles of another type are skipped before their
        // details are read.
        if (isBuiltInProfile(name) || entry.skeleton.ProfileType() != wanted) continue;
        std::int32_t handle = entry.handle;
        ProfileRecord record;
        if (const std::int32_t status =
                engine.GetFullProfileDetails(handle, record, ProfileMode::Read);
            status != 0) {
            result.status = status;
            result.location = 20002;
            return result;
        }
        const ProfileFacts facts{record.ProfileName().trimmed(), record.ProfileType(),
                                 record.OsCode(), record.LanguageCode()};
        bool uses = false;
        if (type == SourceType::Unattended) {
            if (!item.entry.servicePack) {
                uses = usesOperatingSystem(facts, item.entry);
            } else {
                int number = 0;
                // The install file is read only when the item names a specific pack. Each distinct
                // install-file text is read once and cached, and an unreadable file counts as pack
                // 0.
                if (item.entry.number != 0) {
                    const QString file = record.AppInstallFile().trimmed();
                    auto found = servicePacks.find(file);
                    if (found == servicePacks.end()) {
                        int read = 0;
                        if (!file.isEmpty())
                            if (const auto bytes = readTextFile(paths.nativePath(file),
                                                                MaxDescriptionBytes, nullptr))
                                read = IniSections::parse(*bytes).intValue(
                                    QStringLiteral("General"),
                                    QStringLiteral("Service Pack Number"), 0);
                        found = servicePacks.emplace(file, read).first;
                    }
                    number = found->second;
                }
                uses = usesServicePack(facts, item.entry, number);
            }
        } else {
            const QString file = record.ImageFile().trimmed();
            auto found = references.find(file);
            if (found == references.end())
                found = references.emplace(file, cloneReferences(file, paths)).first;
            // The type is checked again from the full record, and the references are cached by
            // ImageFile text so that profiles sharing a file read it once.
            uses = facts.type == ProfileType::OsClone && referencesItem(found->second, item);
        }
        if (uses) result.names << facts.name;
    }
    return result;
}

// ---- Deletion plan ------------------------------------------------------------------------

DeletionPlan planDeletion(SourceType type, const SourceItem& item, const SourceRoots& roots,
                          const PathMap& paths) {
    // Turns an item into targets to delete, each resolved inside a site folder. Any refusal
    // empties the targets, so the item is kept whole.
    DeletionPlan plan;
    auto add = [&](const Inside& place, bool tree) {
        if (place.ok())
            plan.targets.push_back({place, tree});
        else
            plan.refused << place.problem;
    };
    // An unattended item is its root folder, deleted as a tree.
    if (type == SourceType::Unattended) {
        add(resolveInside({roots.deploymentShare}, item.entry.rootFolder, paths), true);
        return plan;
    }

    // The description file naming the item: the one it was listed from, or, when that no
    // longer names it, another of the store that does.
    const bool clone = type == SourceType::PQImage;
    // The listing may be stale, so the file is read again. If it no longer names the item, the
    // first file in name order that does is used.
    QString file = item.file;
    Description description = readDescription(file);
    if (!description.read || description.name != item.name) {
        file.clear();
        const QString extension = clone ? QStringLiteral(".LPC") : QStringLiteral(".zbc");
        for (const QString& name : filesWithExtension(roots.imageStore, extension)) {
            const QString candidate = PathMap::joinPath(roots.imageStore, name);
            description = readDescription(candidate);
            if (description.read && description.name == item.name) {
                file = candidate;
                break;
            }
        }
    }
    // With no such file there is nothing to delete, and only the refusal is returned.
    if (file.isEmpty()) {
        plan.refused
            << QStringLiteral("No description file names \"%1\" any longer.").arg(item.name);
        return plan;
    }
    if (clone) {
        // A clone's image is one file in the image store. An empty image text is refused by
        // resolveInside, which then blocks the whole item.
        add(resolveInside({roots.imageStore}, description.image, paths), false);
    } else if (!description.image.trimmed().isEmpty()) {
        // An agent's image folder is deleted as a tree. An agent description with no image adds no
        // image target.
        const std::optional<QString> folder = agentImageFolder(description.image);
        if (!folder)
            plan.refused
                << QStringLiteral("\"%1\" does not end in \\CLONE.ZBZ.").arg(description.image);
        else
            add(resolveInside({roots.deploymentShare, roots.imageStore}, *folder, paths), true);
    }
    // Resolved by file name alone, so the description must sit directly in the image store.
    add(resolveInside({roots.imageStore}, QFileInfo(file).fileName(), paths), false);
    // An item is deleted whole or not at all: a refused image keeps its description, so the
    // administrator still sees the entry.
    if (!plan.refused.isEmpty()) plan.targets.clear();
    return plan;
}

// ---- Deletion walk ------------------------------------------------------------------------

namespace {

// Folders nested deeper than this below a target are not entered (counted as failures).
constexpr int kMaxDepth = 256;

// A folder entry's name as raw bytes, and whether it is a real folder; a link is never marked as
// one.
struct Entry {
    std::string name;
    bool folder;
};

// The entries of an open folder (its descriptor stays open); false when it cannot be read.
bool readEntries(int fd, std::vector<Entry>& entries) {
    // fdopendir takes ownership of the descriptor it is given and closedir closes it. The
    // duplicate keeps the caller's descriptor open for the *at calls that follow.
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    DIR* dir = fdopendir(copy);
    if (!dir) {
        close(copy);
        return false;
    }
    while (const dirent* d = readdir(dir)) {
        const char* name = d->d_name;
        // Skips "." and "..".
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        bool folder = d->d_type == DT_DIR;
        // When the file system gives no type, fstatat without following links decides, so a link
        // to a folder still counts as a file.
        if (d->d_type == DT_UNKNOWN) {
            struct stat st {};
            folder = fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        entries.push_back({name, folder});
    }
    closedir(dir);
    return true;
}

// O_NOFOLLOW with O_DIRECTORY makes the open fail on a link or on anything that is not a folder.
// removeTree relies on those failures.
int openFolderAt(int parent, const char* name) {
    return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Shares the deleter's fault hook, cancel flag and done counter, and fills the result. device
// holds the file system of the current target's base folder, and folders on any other device are
// not entered.
struct Walk {
    const SourceDeleter::Fault& fault;
    const std::atomic<bool>& cancel;
    std::atomic<int>& done;
    DeletionResult& result;
    dev_t device = 0;

    // When a fault hook is set and returns true for the path, that removal is counted as failed
    // without being tried.
    bool faulty(const std::string& path) const {
        return fault && fault(QFile::decodeName(QByteArray::fromStdString(path)));
    }

    // Counts the way removal advances done: 1 for each file, and 1 for each folder plus its
    // contents. A folder with two files and an empty subfolder gives 1 + 2 + 1 = 4. An unopenable
    // or unentered folder counts 1.
    int count(int parent, const std::string& name, bool folder, int depth) const {
        if (!folder) return 1;
        const int fd = openFolderAt(parent, name.c_str());
        if (fd < 0) return 1;
        std::vector<Entry> entries;
        int total = 1;
        struct stat st {};
        if (depth < kMaxDepth && fstat(fd, &st) == 0 && st.st_dev == device &&
            readEntries(fd, entries))
            for (const Entry& e : entries)
                total += count(fd, e.name, e.folder, depth + 1);
        close(fd);
        return total;
    }

    // Every call adds one to done, success or not, matching the 1 that count gives each file.
    void removeFile(int parent, const std::string& name, const std::string& path) {
        if (faulty(path) || unlinkat(parent, name.c_str(), 0) != 0)
            ++result.failed;
        else
            ++result.deleted;
        done.fetch_add(1, std::memory_order_relaxed);
    }

    // Removes a folder's files, then its subfolders, then the folder. A folder that turns
    // out to be something else (a link swapped in, say) is removed as a file.
    void removeTree(int parent, const std::string& name, const std::string& path, int depth) {
        // The folder is opened again here rather than trusted from count, so anything changed
        // since counting is seen.
        const int fd = openFolderAt(parent, name.c_str());
        if (fd < 0) {
            // A link or a non-folder found in a folder's place is removed as one file. Any other
            // open error is one failure.
            if (errno == ENOTDIR || errno == ELOOP) {
                removeFile(parent, name, path);
            } else {
                ++result.failed;
                done.fetch_add(1, std::memory_order_relaxed);
            }
            return;
        }
        struct stat st {};
        std::vector<Entry> entries;
        // A folder that is too deep, on another device or unreadable is left whole and counts as
        // one failure, as count gave it 1.
        if (depth >= kMaxDepth || fstat(fd, &st) != 0 || st.st_dev != device ||
            !readEntries(fd, entries)) {
            close(fd);
            ++result.failed;
            done.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // Child paths are only needed by faulty, so they are built only when a hook is set;
        // otherwise empty strings are passed.
        const bool tracePaths = bool(fault);
        // Pass 0 removes files and pass 1 subfolders, so a folder's own files go before its
        // subtrees are entered.
        for (int pass = 0; pass < 2; ++pass) {
            for (const Entry& e : entries) {
                if (e.folder != (pass == 1)) continue;
                // Cancelling breaks only the current pass; the next pass checks the flag and stops
                // at once.
                if (cancel.load(std::memory_order_relaxed)) break;
                const std::string child = tracePaths ? path + '/' + e.name : std::string();
                if (e.folder)
                    removeTree(fd, e.name, child, depth + 1);
                else
                    removeFile(fd, e.name, child);
            }
        }
        close(fd);
        // After a cancel the folder itself is left in place and is not counted as done.
        if (cancel.load(std::memory_order_relaxed)) return;
        // AT_REMOVEDIR fails while anything is left inside, such as a child that could not be
        // removed; that counts as one more failure.
        if (faulty(path) || unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0)
            ++result.failed;
        else
            ++result.deleted;
        done.fetch_add(1, std::memory_order_relaxed);
    }
};

// The folder holding the target's last component, opened component by component without
// following links; -1 with the reason when that cannot be done.
int openParent(const Inside& place, dev_t* device, QString* problem) {
    // The base is opened without following links, and its device becomes the device the walk stays
    // on. Each part before the last is then opened in turn relative to the one before it.
    int fd = open(QFile::encodeName(place.base).constData(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *problem = QStringLiteral("%1 cannot be opened.").arg(place.base);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        close(fd);
        *problem = QStringLiteral("%1 cannot be opened.").arg(place.base);
        return -1;
    }
    *device = st.st_dev;
    for (qsizetype i = 0; i + 1 < place.parts.size(); ++i) {
        const int next = openFolderAt(fd, encoded(place.parts[i]).c_str());
        // errno is saved before close, which may change it.
        const int error = errno;
        close(fd);
        if (next < 0) {
            *problem = error == ENOENT
                           ? QStringLiteral("%1 no longer exists.").arg(place.path())
                           : QStringLiteral("%1 passes through a symbolic link or a file.")
                                 .arg(place.path());
            return -1;
        }
        fd = next;
    }
    return fd;
}

} // namespace

// Resets progress, then works in two phases. First every target's parent is opened and every
// target counted, so m_total is set before anything is deleted. Then the targets are removed
// through the parent descriptors kept from the first phase.
DeletionResult SourceDeleter::run(const DeletionPlan& plan) {
    DeletionResult result;
    m_done.store(0);
    m_total.store(0);
    // Each refusal from the plan counts as one failure.
    for (const QString& refused : plan.refused) {
        result.problems << refused;
        ++result.failed;
    }
    Walk walk{m_fault, m_cancel, m_done, result};

    // A checked target that awaits deletion, with its open parent descriptor. target points into
    // plan.targets.
    struct Opened {
        const DeletionTarget* target;
        int parent;
        dev_t device;
        std::string name;
        bool folder;
    };
    std::vector<Opened> opened;
    int total = 0;
    // A target whose parent cannot be opened counts as one failure and is not deleted.
    for (const DeletionTarget& target : plan.targets) {
        QString problem;
        dev_t device = 0;
        const int parent = openParent(target.place, &device, &problem);
        if (parent < 0) {
            result.problems << problem;
            ++result.failed;
            continue;
        }
        const std::string name = encoded(target.place.parts.back());
        struct stat st {};
        if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            close(parent);
            result.problems << QStringLiteral("%1 no longer exists.").arg(target.place.path());
            // A target that is already gone is reported but not counted as failed.
            continue;
        }
        const bool folder = S_ISDIR(st.st_mode);
        // A folder in place of a target planned as a single file is refused and counts as one
        // failure.
        if (folder && !target.tree) {
            close(parent);
            result.problems
                << QStringLiteral("%1 is a folder, not a file.").arg(target.place.path());
            ++result.failed;
            continue;
        }
        walk.device = device;
        // The walk stays on the same device as the base folder that openParent opened.
        total += walk.count(parent, name, folder, 0);
        opened.push_back({&target, parent, device, name, folder});
    }
    // Set once, after every target is counted, so done never runs ahead of a total counted from
    // only some of the targets.
    m_total.store(total);

    // Targets are removed in plan order, each relative to the parent descriptor opened during
    // counting.
    for (const Opened& o : opened) {
        // Once cancelled, the remaining parents are closed and nothing more is removed.
        if (m_cancel.load()) {
            close(o.parent);
            continue;
        }
        walk.device = o.device;
        const std::string path = encoded(o.target->place.path());
        if (o.folder)
            walk.removeTree(o.parent, o.name, path, 0);
        else
            walk.removeFile(o.parent, o.name, path);
        close(o.parent);
    }
    // The flag as it stands at the end; a cancel that comes after the last target still marks the
    // result.
    result.cancelled = m_cancel.load();
    return result;
}

// ---- Free space ---------------------------------------------------------------------------

double megabytes(quint64 bytes) {
    // Divides by 2^20, so 1048576 bytes give 1.0.
    return double(bytes) / 1048576.0;
}

// The space available to unprivileged users on the file system holding path.
double freeSpaceMB(const QString& path) {
    std::error_code error;
    const std::filesystem::space_info info =
        std::filesystem::space(std::filesystem::path(encoded(path)), error);
    // Any error gives 0.0, so 0 can mean either a full disk or a path that could not be queried.
    return error ? 0.0 : megabytes(quint64(info.available));
}

} // namespace kes::sourcefiles
