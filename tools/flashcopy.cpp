/*
 * Copies a maker's flash diskette, either a mounted folder or a FAT image read through mtools,
 * into a level directory under a base folder. makeLevel checks the name with levelName and creates
 * a hidden temporary directory beside the level. It fills that directory with copyImage (mdir
 * listing, mcopy, then a size check) or copyFolder (FolderCopy counts the files, then copies
 * them). It then strips the start-up files, and putInPlace gives the copy the level's name,
 * swapping it with any existing level. Every failure comes back as a Result carrying a run-time
 * error number, and the temporary copy is removed with removeTree.
 */
#include "tools/flashcopy.h"

#include "platform/pathmap.h"
#include "tools/atomicfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStorageInfo>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kes::flash {

namespace {

constexpr int kErrorIo = 57;
constexpr int kErrorNotReady = 71;
constexpr int kErrorAccess = 75;

// Encodes with the same local file-name encoding that fromNative decodes, so names read from the
// medium map back to the same bytes.
fs::path native(const QString& path) {
    return fs::path(QFile::encodeName(path).toStdString());
}

QString fromNative(const fs::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.string()));
}

// The pattern is anchored at both ends and is case-sensitive, so "COM1" matches and "COM10" does
// not; levelName upper-cases before calling, which makes "nul" match as "NUL".
bool deviceName(const QString& name) {
    static const QRegularExpression device(
        QStringLiteral("^(CON|PRN|AUX|NUL|CLOCK\\$|COM[1-9]|LPT[1-9])$"));
    return device.match(name).hasMatch();
}

// mtools with the program's own settings: no user configuration file, no geometry checks
// (maker images are not always of a standard size), plain C number formats.
QProcessEnvironment mtoolsEnvironment() {
    // Starts from the whole system environment and overrides only these three variables.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MTOOLS_SKIP_CHECK"), QStringLiteral("1"));
    env.insert(QStringLiteral("MTOOLSRC"), QStringLiteral("/dev/null"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    return env;
}

// Runs an mtools program to its end; progress is called while it runs. Returns whether it
// started and exited with status 0; its standard output goes to out.
bool runMtools(const QString& program, const QStringList& arguments, const Progress& progress,
               QByteArray* out = nullptr) {
    QProcess process;
    process.setProcessEnvironment(mtoolsEnvironment());
    process.setStandardInputFile(QProcess::nullDevice());
    // When nobody reads the output it goes to the null device, so the child cannot block on a full
    // pipe.
    if (!out) process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForStarted(10000)) return false;
    // Polls every 100 ms so progress(0, -1) keeps the window painted; the total stays unknown
    // while mtools runs.
    while (!process.waitForFinished(100)) {
        // waitForFinished also returns false when the process has already stopped, and without
        // this break the loop would never end.
        if (process.state() == QProcess::NotRunning) break;
        if (progress) progress(0, -1);
    }
    if (out) *out = process.readAllStandardOutput();
    // A crash counts as failure even when the exit code reads 0.
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

struct ListedFile {
    QStringList folders; // below the root
    QString name;        // long name, else the short one
    qint64 size = 0;
};

// The image's volume label and every file with its size, read from mdir's listing. False when
// the image cannot be read as a FAT volume.
bool listImage(const QString& image, QString& label, std::vector<ListedFile>* files) {
    QByteArray out;
    QStringList args{QStringLiteral("-a"), QStringLiteral("-f"), QStringLiteral("-i"), image,
                     QStringLiteral("::/")};
    // "-/" asks mdir to list every subfolder; without it, for example from readLabel, only the
    // root is listed, which is enough for the label.
    if (files) args.prepend(QStringLiteral("-/"));
    if (!runMtools(QStringLiteral("mdir"), args, {}, &out)) return false;

    static const QRegularExpression volume(QStringLiteral("^ Volume in drive . is (.*)$"));
    static const QRegularExpression folder(QStringLiteral("^Directory for ::/(.*)$"));
    // The captures are the 8-column short name, the 3-column extension, the size or <DIR>, the
    // date, the time and an optional long name. A line with "README  " and "TXT", size 1234 and no
    // long name gives README.TXT of 1234 bytes.
    static const QRegularExpression entry(
        QStringLiteral("^(.{8}) (.{3}) +(<DIR>|\\d+) +(\\S+) +(\\S+)(?: (?: (.+))?)?$"));
    // A listing without a volume line leaves the label empty.
    label.clear();
    // Holds the segments of the latest "Directory for" header. "::/UTIL/BIN" gives [UTIL, BIN],
    // and the root gives an empty list because empty parts are skipped.
    QStringList current;
    for (const QByteArray& raw : out.split('\n')) {
        const QString line = QString::fromLocal8Bit(raw);
        if (const auto m = volume.match(line); m.hasMatch()) {
            label = m.captured(1).trimmed();
            continue;
        }
        if (const auto m = folder.match(line); m.hasMatch()) {
            current = m.captured(1).split(u'/', Qt::SkipEmptyParts);
            continue;
        }
        const auto m = entry.match(line);
        // Headers, blank lines, folder entries (including "." and "..") and label-only calls add
        // nothing.
        if (!m.hasMatch() || !files || m.captured(3) == QStringLiteral("<DIR>")) continue;
        ListedFile file;
        file.folders = current;
        file.name = m.captured(6).trimmed();
        if (file.name.isEmpty()) {
            file.name = m.captured(1).trimmed();
            const QString ext = m.captured(2).trimmed();
            if (!ext.isEmpty()) file.name += u'.' + ext;
        }
        file.size = m.captured(3).toLongLong();
        files->push_back(file);
    }
    // Success rests only on mdir's exit status; a listing that matches no entries still returns
    // true with no files.
    return true;
}

Result failure(int error, const QString& detail = {}) {
    Result r;
    r.error = error;
    r.detail = detail;
    return r;
}

// A failure reported without an error code is treated as EIO.
int errorOf(const std::error_code& ec, bool namesFolder) {
    return runTimeErrorForErrno(ec ? ec.value() : EIO, namesFolder);
}

// Holds references to the caller's fault and progress callbacks, so it lives only inside
// copyFolder. total is filled by count before copy raises done towards it, and result keeps the
// failure that stopped the walk.
struct FolderCopy {
    const CopyFault& fault;
    const Progress& progress;
    qint64 total = 0;
    qint64 done = 0;
    Result result;

    // Counts every entry that is not a folder, links and special files included, without following
    // links, so the total matches what copy visits.
    bool count(const fs::path& folder) {
        std::error_code ec;
        fs::directory_iterator it(folder, ec), end;
        if (ec) return fail(errorOf(ec, true), folder);
        for (; it != end; it.increment(ec)) {
            const fs::file_status status = it->symlink_status(ec);
            if (ec) break;
            if (fs::is_directory(status)) {
                if (!count(it->path())) return false;
            } else {
                ++total;
            }
        }
        if (ec) return fail(errorOf(ec, true), folder);
        return true;
    }

    // relative is the path below the medium's root with a trailing slash, so a file BIOS.DAT in
    // UTIL is named "UTIL/BIOS.DAT".
    bool copy(const fs::path& from, const fs::path& to, const QString& relative) {
        std::error_code ec;
        fs::directory_iterator it(from, ec), end;
        if (ec) return fail(errorOf(ec, true), from);
        for (; it != end; it.increment(ec)) {
            const fs::path source = it->path();
            const fs::path target = to / source.filename();
            const QString name = relative + fromNative(source.filename());
            const fs::file_status status = it->symlink_status(ec);
            if (ec) return fail(errorOf(ec, false), source);
            if (fs::is_directory(status)) {
                // create_directory returns false without an error when the folder already exists,
                // and that case carries on.
                if (!fs::create_directory(target, ec) && ec) return fail(errorOf(ec, true), target);
                if (!copy(source, target, name + u'/')) return false;
                continue;
            }
            const bool link = fs::is_symlink(status);
            // Devices, FIFOs and sockets are refused before the test seam is consulted.
            if (!link && !fs::is_regular_file(status)) return refuse(name, false);
            if (fault) {
                if (const int injected = fault(name))
                    return fail(runTimeErrorForErrno(injected, false), source);
            }
            // A link is copied as the file it names only when that file lies on the medium.
            fs::path real = source;
            if (link) {
                // canonical resolves the whole chain of links. A target off the medium, one that
                // is missing, or a folder is refused.
                real = fs::canonical(source, ec);
                if (ec || !onMedium(real) || fs::is_directory(real, ec)) return refuse(name, true);
            }
            // copyFile checks the real place again on the open descriptor, because the link can
            // change between canonical and open.
            const int copied = copyFile(real, target);
            if (copied == kRefusedLink) return refuse(name, true);
            if (copied == kRefusedKind) return refuse(name, false);
            if (copied != 0) return fail(runTimeErrorForErrno(copied, false), source);
            ++done;
            if (progress) progress(done, total);
        }
        if (ec) return fail(errorOf(ec, true), from);
        return true;
    }

    // The first failure returns false all the way up the recursion, so result holds only that one.
    bool fail(int error, const fs::path& where) {
        result = failure(error, fromNative(where));
        return false;
    }

    // Not a regular file or folder on the medium: nothing of it is copied, and the copy ends.
    bool refuse(const QString& name, bool link) {
        result = failure(kErrorAccess, name);
        result.refused = name;
        result.refusedLink = link;
        return false;
    }

    // The medium's root, without links; set before the copy starts.
    fs::path root;
    std::string rootText;

    // Needs the root text plus a '/' as a prefix. With root /media/usb, /media/usb/A passes, while
    // /media/usb2/A (next character '2') and /media/usb itself (not longer) do not.
    bool onMedium(const fs::path& real) const {
        const std::string text = real.string();
        return text.size() > rootText.size() && text.compare(0, rootText.size(), rootText) == 0 &&
               text[rootText.size()] == '/';
    }

    // Negative, so they cannot be mistaken for a positive errno or for 0.
    static constexpr int kRefusedLink = -1;
    static constexpr int kRefusedKind = -2;

    // Copies one file of the medium: it is opened without following a link and without
    // waiting (a FIFO swapped in), and it must be a regular file whose real place, as the
    // kernel knows the open descriptor, lies on the medium. 0, an errno, or a refusal.
    int copyFile(const fs::path& from, const fs::path& to) const {
        // O_NOFOLLOW makes a link in the last component fail with ELOOP, which is read as a
        // refused link. O_NONBLOCK keeps the open of a FIFO from hanging until the type check
        // refuses it.
        const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                                                O_CLOEXEC);
        if (in < 0) return errno == ELOOP ? kRefusedLink : errno;
        struct stat st {};
        if (::fstat(in, &st) != 0) {
            const int error = errno;
            ::close(in);
            return error;
        }
        if (!S_ISREG(st.st_mode)) {
            ::close(in);
            return kRefusedKind;
        }
        std::error_code ec;
        // On Linux the /proc fd link names the file actually opened, whatever path led to it.
        const fs::path opened =
            fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(in), ec);
        if (ec || !onMedium(opened)) {
            ::close(in);
            return kRefusedLink;
        }
        const int flags = ::fcntl(in, F_GETFL);
        // Blocking reads are restored once the descriptor is known to be a regular file.
        if (flags >= 0) ::fcntl(in, F_SETFL, flags & ~O_NONBLOCK);
        // O_EXCL and O_NOFOLLOW make an entry already at the target, a planted link included, fail
        // instead of being written through.
        const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               0644);
        if (out < 0) {
            const int error = errno;
            ::close(in);
            return error;
        }
        int error = 0;
        char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(in, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = errno;
                break;
            }
            if (n == 0) break;
            // write may take only part of the buffer, so this loop sends the rest; EINTR retries.
            for (ssize_t written = 0; written < n;) {
                const ssize_t w = ::write(out, buffer + written, std::size_t(n - written));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) {
                    error = errno;
                    break;
                }
                written += w;
            }
            if (error) break;
        }
        if (error == 0) {
            // Keeps the source's access and modification times, only for a copy that completed.
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            ::futimens(out, times);
        }
        // A write error can first show up at close, so close's failure is reported when nothing
        // failed before.
        if (::close(out) != 0 && error == 0) error = errno;
        ::close(in);
        return error;
    }
};

// Checks that every file the image lists arrived whole: mcopy passes over a cluster chain
// that ends early (a damaged FAT, a truncated image) without a failing status.
Result checkImageCopy(const std::vector<ListedFile>& files, const QString& folder) {
    for (const ListedFile& file : files) {
        QStringList parts = file.folders;
        parts << file.name;
        // The file is looked up under folder by its folder and name parts. A file listed at 1234
        // bytes but copied at 1024 fails with "UTIL/BIOS.DAT".
        const QFileInfo copied(PathMap::matchExisting(folder, parts));
        if (!copied.isFile() || copied.size() != file.size)
            return failure(kErrorIo, parts.join(u'/'));
    }
    // A default Result is success: error 0, every text empty.
    return {};
}

Result copyImage(const Source& source, const QString& folder, const Progress& progress) {
    QString label;
    std::vector<ListedFile> files;
    if (!QFileInfo(source.path).isFile()) return failure(53, source.path);
    if (!listImage(source.path, label, &files)) return failure(kErrorIo, source.path);
    if (progress) progress(0, qint64(files.size()));
    // -s copies recursively, -Q stops at the first error, and -m keeps modification times; "::/"
    // copies the whole image root into folder.
    const QStringList args{QStringLiteral("-s"),
                           QStringLiteral("-Q"),
                           QStringLiteral("-m"),
                           QStringLiteral("-i"),
                           source.path,
                           QStringLiteral("::/"),
                           folder};
    if (!runMtools(QStringLiteral("mcopy"), args, progress)) return failure(kErrorIo, source.path);
    Result checked = checkImageCopy(files, folder);
    // The final progress is reported only after the size check passes.
    if (checked.error == 0 && progress) progress(qint64(files.size()), qint64(files.size()));
    return checked;
}

Result copyFolder(const Source& source, const QString& folder, const Progress& progress,
                  const CopyFault& fault) {
    if (!QFileInfo(source.path).isDir()) return failure(kErrorNotReady, source.path);
    // The braces follow field order: fault, progress, total, done, result, root, rootText.
    FolderCopy copy{fault, progress, 0, 0, {}, {}, {}};
    std::error_code ec;
    // The root is resolved once, so onMedium compares real paths against the real root.
    copy.root = fs::canonical(native(source.path), ec);
    if (ec) return failure(kErrorNotReady, source.path);
    copy.rootText = copy.root.string();
    if (!copy.count(native(source.path))) return copy.result;
    if (progress) progress(0, copy.total);
    if (!copy.copy(native(source.path), native(folder), QString())) return copy.result;
    return {};
}

Result removeStartupFiles(const QString& folder) {
    const QStringList names = startupFiles();
    const QDir dir(folder);
    // Only the top level is searched, with hidden and system files included; folders never match.
    // The comparison ignores case, so autoexec.bat is removed too.
    for (const QFileInfo& entry : dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (!names.contains(entry.fileName(), Qt::CaseInsensitive)) continue;
        std::error_code ec;
        // remove returns false without an error when the file is already gone, and that is no
        // failure.
        if (!fs::remove(native(entry.filePath()), ec) && ec)
            return failure(errorOf(ec, false), entry.filePath());
    }
    return {};
}

// Removes a folder and everything in it, going on past an entry that cannot be removed.
// False when something is left; a folder that is not there is no failure.
bool removeTree(const fs::path& folder, const RemoveFault& fault, const QString& relative = {}) {
    std::error_code ec;
    // Entries are gathered first so that removing them does not disturb the directory walk.
    std::vector<fs::directory_entry> entries;
    fs::directory_iterator it(folder, ec), end;
    // A missing folder counts as removed; any other error to open it leaves it reported as not
    // removed.
    if (ec) return ec == std::errc::no_such_file_or_directory;
    for (; it != end; it.increment(ec))
        entries.push_back(*it);
    // An error partway through the listing still removes what was listed, but the tree is reported
    // as not whole.
    bool whole = !ec;
    for (const fs::directory_entry& entry : entries) {
        const QString name = relative + fromNative(entry.path().filename());
        std::error_code own;
        // symlink_status keeps a link to a folder from being followed: the link itself is removed.
        if (fs::is_directory(entry.symlink_status(own))) {
            whole = removeTree(entry.path(), fault, name + u'/') && whole;
            continue;
        }
        if (fault && fault(name) != 0) {
            whole = false;
            continue;
        }
        if (!fs::remove(entry.path(), own) && own) whole = false;
    }
    if (!whole) return false;
    // The folder itself is removed only when all its contents went.
    return fs::remove(folder, ec) || !ec;
}

bool removeTree(const QString& folder, const RemoveFault& fault) {
    return removeTree(native(folder), fault);
}

// Puts the finished copy in place of the existing level (or under the level's name when there
// is none). The existing level is replaced in one step where the file system can swap two
// names, else moved aside just before and back again when the new one cannot take its place.
Result putInPlace(const QString& made, const QString& baseDir, const QString& level,
                  const RemoveFault& removeFault) {
    const QString target = PathMap::joinPath(baseDir, level);
    const QString existing = existingLevel(baseDir, level);
    const QByteArray madeName = QFile::encodeName(made);
    const QByteArray targetName = QFile::encodeName(target);
    // With no existing level, a plain rename gives the copy its name.
    if (existing.isEmpty()) {
        if (::rename(madeName.constData(), targetName.constData()) != 0)
            return failure(runTimeErrorForErrno(errno, true), target);
        return {};
    }
    const QByteArray existingName = QFile::encodeName(existing);
    // RENAME_EXCHANGE swaps both names in one step, so after it made holds the old level, which is
    // then removed.
    if (::renameat2(AT_FDCWD, madeName.constData(), AT_FDCWD, existingName.constData(),
                    RENAME_EXCHANGE) == 0) {
        Result done;
        if (!removeTree(made, removeFault)) done.notRemoved = made; // now the old level
        // The existing level may be spelt in another case, such as Level1 for LEVEL1; the new one
        // takes the upper-cased name.
        if (existing != target) ::rename(existingName.constData(), targetName.constData());
        return done;
    }
    // The fallback for file systems that cannot swap: an empty directory named
    // ".LEVEL1.old.XXXXXX", onto which rename can move the existing level.
    QByteArray aside = QFile::encodeName(PathMap::joinPath(baseDir, u'.' + level)) + ".old.XXXXXX";
    if (!::mkdtemp(aside.data())) return failure(runTimeErrorForErrno(errno, true), existing);
    if (::rename(existingName.constData(), aside.constData()) != 0) {
        const int error = errno;
        ::rmdir(aside.constData());
        return failure(runTimeErrorForErrno(error, true), existing);
    }
    if (::rename(madeName.constData(), targetName.constData()) != 0) {
        const int error = errno;
        ::rename(aside.constData(), existingName.constData());
        return failure(runTimeErrorForErrno(error, true), target);
    }
    Result done;
    const QString old = QFile::decodeName(aside);
    // A leftover old level is reported in notRemoved; the new level is in place all the same.
    if (!removeTree(old, removeFault)) done.notRemoved = old;
    return done;
}

} // namespace

QString refusedText(const Result& result) {
    if (result.refused.isEmpty()) return {};
    const QString entry = u'"' + result.refused + u'"';
    if (result.refusedLink)
        return QStringLiteral("The entry %1 of the diskette is a link that does not lead to a "
                              "file on the diskette.  Nothing was copied.")
            .arg(entry);
    return QStringLiteral("The entry %1 of the diskette is not a file or a folder (it is a "
                          "device, a FIFO or a socket).  Nothing was copied.")
        .arg(entry);
}

QStringList startupFiles() {
    return {QStringLiteral("AUTOEXEC.BAT"), QStringLiteral("CONFIG.SYS"),
            QStringLiteral("MSDOS.SYS"),    QStringLiteral("COMMAND.COM"),
            QStringLiteral("KQLBIO.COM"),   QStringLiteral("KQLDOS.COM")};
}

// "flash 1" gives "FLASH_1". "1ST" (starts with a digit), "LEVEL-1", "nul" and any name longer
// than 8 characters after the replacement give nullopt.
std::optional<QString> levelName(const QString& text) {
    QString name = text;
    name.replace(u' ', u'_');
    name = name.toUpper();
    if (name.isEmpty() || name.size() > 8) return std::nullopt;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        const bool letter = c >= u'A' && c <= u'Z';
        const bool digit = c >= u'0' && c <= u'9';
        if (i == 0 ? !letter : !(letter || digit || c == u'_')) return std::nullopt;
    }
    if (deviceName(name)) return std::nullopt;
    return name;
}

bool isRemovableDevice(const QString& device, const QString& sysBlock) {
    if (!device.startsWith(QStringLiteral("/dev/"))) return false;
    // A link such as a /dev/disk/by-id name is resolved to the kernel's device name; the path is
    // used as given when it cannot be resolved.
    const QString name = QFileInfo(QFileInfo(device).canonicalFilePath().isEmpty()
                                       ? device
                                       : QFileInfo(device).canonicalFilePath())
                             .fileName();
    const QFileInfo node(PathMap::joinPath(sysBlock, name));
    if (!node.exists()) return false;
    // A partition's own folder has no flag of its own that counts: its disk's does.
    const QString real = node.canonicalFilePath();
    // The device's own folder is tried first, then its parent, and the first readable flag
    // decides. For /dev/sdb1 that is .../sdb/sdb1/removable, then .../sdb/removable.
    for (const QString& folder : {real, QFileInfo(real).absolutePath()}) {
        QFile flag(PathMap::joinPath(folder, QStringLiteral("removable")));
        if (flag.open(QIODevice::ReadOnly)) return flag.readAll().trimmed() == "1";
    }
    return false;
}

std::vector<Source> removableVolumes(const QString& sysBlock) {
    std::vector<Source> found;
    for (const QStorageInfo& volume : QStorageInfo::mountedVolumes()) {
        if (!volume.isValid() || !volume.isReady()) continue;
        if (!isRemovableDevice(QString::fromLocal8Bit(volume.device()), sysBlock)) continue;
        Source s;
        s.kind = Source::Kind::Folder;
        s.path = volume.rootPath();
        s.label = volume.name();
        // "DISK1 (/media/usb)", or "(/media/usb)" when the volume has no label.
        s.text = (s.label.isEmpty() ? QString() : s.label + u' ') + u'(' + s.path + u')';
        found.push_back(s);
    }
    return found;
}

Source imageSource(const QString& imageFile) {
    Source s;
    // The label stays empty until readLabel fills it.
    s.kind = Source::Kind::Image;
    s.path = imageFile;
    s.text = QStringLiteral("Image: ") + QFileInfo(imageFile).fileName();
    return s;
}

int readLabel(const Source& source, QString& label) {
    if (source.kind == Source::Kind::Image) {
        if (!QFileInfo(source.path).isFile()) return 53;
        // mdir is run without a file list, so only the label is read; success proves the image
        // opens as FAT.
        return listImage(source.path, label, nullptr) ? 0 : kErrorIo;
    }
    const QStorageInfo volume(source.path);
    if (!QFileInfo(source.path).isDir() || !volume.isValid() || !volume.isReady())
        return kErrorNotReady;
    label = volume.name();
    return 0;
}

QString existingLevel(const QString& baseDir, const QString& level) {
    const QString name = PathMap::findEntry(baseDir, level);
    if (name.isEmpty()) return {};
    const QString path = PathMap::joinPath(baseDir, name);
    // A file rather than a directory under the level's name does not count as a level.
    return QFileInfo(path).isDir() ? path : QString();
}

Result makeLevel(const Source& source, const QString& baseDir, const QString& level,
                 const Progress& progress, const CopyFault& fault, const RemoveFault& removeFault) {
    const std::optional<QString> name = levelName(level);
    if (!name) return failure(64, level);
    std::error_code ec;
    fs::create_directories(native(baseDir), ec);
    if (ec) return failure(errorOf(ec, true), baseDir);

    // The temporary directory is hidden and lies in baseDir, so putInPlace's rename stays on one
    // file system.
    QByteArray temp = QFile::encodeName(PathMap::joinPath(baseDir, u'.' + *name)) + ".XXXXXX";
    if (!::mkdtemp(temp.data())) return failure(runTimeErrorForErrno(errno, true), baseDir);
    const QString made = QFile::decodeName(temp);
    ::chmod(temp.constData(), 0755);

    Result result = source.kind == Source::Kind::Image ? copyImage(source, made, progress)
                                                       : copyFolder(source, made, progress, fault);
    // Each step runs only when the one before succeeded.
    if (result.error == 0) result = removeStartupFiles(made);
    if (result.error == 0) result = putInPlace(made, baseDir, *name, removeFault);
    if (result.error != 0) {
        // The temporary copy is still there when any step failed, also when the fallback in
        // putInPlace could not move it into place.
        if (!removeTree(made, removeFault)) result.notRemoved = made;
        return result;
    }
    // The level directory carries the normalised name, not the text that was passed in.
    result.levelDir = PathMap::joinPath(baseDir, *name);
    return result;
}

} // namespace kes::flash
