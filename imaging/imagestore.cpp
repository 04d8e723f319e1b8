/*
 * Keeps the clone image store: a folder of CLONEnnn.PQI image files, each named by an INI-like
 * .LPC description holding the image's name, donor, operating system, image file and an optional
 * pending mark. Names are matched without regard to ASCII case, and of several spellings the first
 * in byte order wins. New descriptions are written to a synced temporary file and named with
 * link(), so one never replaces another; completing a pending image rewrites its description
 * through rename(), and dropping one removes the image before the description. nextFreeNumber
 * combines the descriptions' Image values with the image files present to find the lowest free
 * number.
 */
#include "imaging/imagestore.h"

#include "imaging/cloneimage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

namespace kes::imaging {
namespace {

// Larger files are refused by readSmallFile rather than read.
constexpr std::size_t kMaxDescriptionBytes = 1024 * 1024;

// ASCII only: other bytes, UTF-8 included, compare as they are.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool endsWithIgnoringCase(std::string_view text, std::string_view end) {
    return text.size() >= end.size() &&
           sameIgnoringCase(text.substr(text.size() - end.size()), end);
}

// CR is stripped as well, so CRLF description lines trim clean.
std::string_view trim(std::string_view text) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string systemError(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

std::string join(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    return path;
}

// The regular file's bytes (never through a link); nullopt with the reason otherwise.
std::optional<std::string> readSmallFile(const std::string& path, StoreStatus* status) {
    // O_NOFOLLOW makes a symbolic link fail with ELOOP, reported as Link rather than Io.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (status)
            *status = {errno == ELOOP ? StoreError::Link : StoreError::Io,
                       systemError("Cannot read " + path, errno)};
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        std::uint64_t(st.st_size) > kMaxDescriptionBytes) {
        ::close(fd);
        if (status) *status = {StoreError::Io, path + " is not a description file."};
        return std::nullopt;
    }
    std::string bytes(std::size_t(st.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        // A file that shrank after fstat, or a read error, just ends the loop; the string is cut
        // to the bytes actually read.
        if (n <= 0) break;
        got += std::size_t(n);
    }
    ::close(fd);
    bytes.resize(got);
    return bytes;
}

// Writes bytes to a new file beside `path` and syncs it; the temporary file's path, or
// nullopt with the reason.
std::optional<std::string> writeTemporary(const std::string& path, const std::string& bytes,
                                          StoreStatus* status) {
    static std::atomic<unsigned> counter{0};
    // The name sits in path's folder, so the caller's link() or rename() stays within one
    // filesystem; O_EXCL refuses a leftover of the same name.
    const std::string temporary =
        path + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        *status = {StoreError::Io, systemError("Cannot write " + path, errno)};
        return std::nullopt;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            *status = {StoreError::Io, systemError("Cannot write " + path, error)};
            return std::nullopt;
        }
        done += std::size_t(n);
    }
    // Synced before the name is handed back, so the caller only links or renames content already
    // written out.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        *status = {StoreError::Io, systemError("Cannot write " + path, error)};
        return std::nullopt;
    }
    return temporary;
}

struct Located {
    std::string path;
    ImageDescription description;
};

// The description file of a name, read; or the status that says why not.
std::optional<Located> locate(const std::string& store, std::string_view imageName,
                              StoreStatus* status) {
    if (std::string problem = imageNameProblem(imageName); !problem.empty()) {
        *status = {StoreError::BadName, problem};
        return std::nullopt;
    }
    const std::optional<std::string> file = findDescription(store, imageName);
    if (!file) {
        *status = {StoreError::NotFound,
                   "There is no description file for the image " + std::string(imageName) + "."};
        return std::nullopt;
    }
    Located found{join(store, *file), {}};
    const std::optional<std::string> text = readSmallFile(found.path, status);
    if (!text) return std::nullopt;
    // parseDescription never fails, so any file found and read yields a description, possibly with
    // empty fields.
    found.description = parseDescription(*text);
    return found;
}

} // namespace

// Writes the three sections in a fixed order with CRLF lines and unquoted values; Pending=1
// appears only for a pending image.
std::string formatDescription(const ImageDescription& d) {
    std::string text;
    text += "[Release]\r\nVersion=" + d.version + "\r\n";
    text += "[Client]\r\nName=" + d.name + "\r\nDonorName=" + d.donorName +
            "\r\nOperatingSystem=" + d.operatingSystem + "\r\n";
    text += "[Clone]\r\nImage=" + d.image + "\r\n";
    if (d.pending) text += "Pending=1\r\n";
    return text;
}

ImageDescription parseDescription(std::string_view text) {
    ImageDescription d;
    // Cleared so a file without Version yields an empty version rather than the default.
    d.version.clear();
    struct Key {
        const char* section;
        const char* key;
        std::string* value;
        bool seen = false;
    };
    std::string pending;
    // Each entry ties a section and key to the field it fills; seen keeps the first value, so a
    // later duplicate key is ignored.
    Key keys[] = {
        {"Release", "Version", &d.version},    {"Client", "Name", &d.name},
        {"Client", "DonorName", &d.donorName}, {"Client", "OperatingSystem", &d.operatingSystem},
        {"Clone", "Image", &d.image},          {"Clone", "Pending", &pending}};
    std::set<std::string> sectionsSeen;
    std::string section;
    // counting is false before the first header and in a repeated section: in "[Clone] ... [clone]
    // Image=X" the second header has the same lowered name, so X is ignored.
    bool counting = false; // inside the first section of its name
    std::size_t start = 0;
    // The <= lets a final line without a newline count; a trailing newline only adds one empty
    // line, which is skipped.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            const std::size_t close = line.find(']');
            // A missing ']' takes the rest of the line as the name; "[ Clone ]" gives "clone".
            std::string_view name =
                trim(line.substr(1, close == std::string_view::npos ? line.npos : close - 1));
            section.clear();
            for (char c : name)
                section += lower(c);
            counting = sectionsSeen.insert(section).second;
            continue;
        }
        if (!counting) continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = trim(line.substr(0, equals));
        std::string_view value = trim(line.substr(equals + 1));
        // One pair of surrounding quotes is dropped: Image="CLONE004.PQI" gives CLONE004.PQI.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        for (Key& k : keys) {
            if (k.seen || !sameIgnoringCase(section, k.section) || !sameIgnoringCase(key, k.key))
                continue;
            *k.value = std::string(value);
            k.seen = true;
        }
    }
    // Only the exact text 1 marks the image pending.
    d.pending = pending == "1";
    return d;
}

// Accepts exactly "CLONE", three decimal digits and ".PQI" in any letter case: "clone042.Pqi"
// gives 42, "CLONE42.PQI" nothing.
std::optional<int> imageNumber(std::string_view fileName) {
    if (fileName.size() != 12 || !sameIgnoringCase(fileName.substr(0, 5), "CLONE") ||
        !sameIgnoringCase(fileName.substr(8), ".PQI"))
        return std::nullopt;
    int number = 0;
    for (char c : fileName.substr(5, 3)) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + (c - '0');
    }
    return number;
}

std::string imageFileName(int number) {
    char text[16];
    // The number is clamped into 0..kMaxImageNumber and padded to three digits, so 7 gives
    // CLONE007.PQI.
    std::snprintf(text, sizeof text, "CLONE%03d.PQI", std::clamp(number, 0, kMaxImageNumber));
    return text;
}

// The first rule broken gives the message; an empty string means every rule passed. Length is
// counted in bytes.
std::string imageNameProblem(std::string_view name) {
    if (name.empty()) return "The name is empty.";
    if (name.size() > kMaxImageNameLength)
        return "The name is longer than " + std::to_string(kMaxImageNameLength) +
               " characters, which is all a system parameter can hold.";
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return "The name holds a control character.";
        if (c == '/' || c == '\\')
            return "The name holds a path separator (\"/\" or \"\\\"): it must name a file in "
                   "the image store, not a folder.";
    }
    // Any "..", even inside a name such as "a..b", is refused.
    if (name.find("..") != std::string_view::npos)
        return "The name holds \"..\", which could lead out of the image store.";
    if (name == ".") return "The name \".\" names the image store itself.";
    for (char c : std::string_view("<>:\"|?*"))
        if (name.find(c) != std::string_view::npos)
            return std::string("The name holds the character ") + c +
                   ", which Windows file names cannot hold.";
    if (name.back() == '.' || name.back() == ' ' || name.front() == ' ')
        return "The name begins with a space or ends with a dot or a space, which Windows drops "
               "from file names.";
    return {};
}

std::vector<StoreEntry> listDescriptions(const std::string& store) {
    std::vector<StoreEntry> entries;
    DIR* dir = ::opendir(store.c_str());
    if (!dir) return entries;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        // The size test keeps a file named just ".LPC" out of the list.
        if (name.size() > 4 && endsWithIgnoringCase(name, ".LPC")) names.emplace_back(name);
    }
    ::closedir(dir);
    // Sorted in byte order so listings and the numbering do not depend on readdir order.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // Unreadable files, symbolic links among them, are skipped without a message.
        const std::optional<std::string> text = readSmallFile(join(store, name), nullptr);
        if (!text) continue;
        entries.push_back({name, parseDescription(*text)});
    }
    return entries;
}

std::optional<std::string> findDescription(const std::string& store, std::string_view name) {
    DIR* dir = ::opendir(store.c_str());
    if (!dir) return std::nullopt;
    std::optional<std::string> found;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view file = entry->d_name;
        // The name must be the whole file name before the suffix: for "Lab", "LAB.lpc" matches and
        // "Lab2.LPC" does not.
        if (file.size() == name.size() + 4 && endsWithIgnoringCase(file, ".LPC") &&
            sameIgnoringCase(file.substr(0, name.size()), name)) {
            // Of several spellings the first in byte order, whatever order readdir gives.
            if (!found || std::string(file) < *found) found = std::string(file);
        }
    }
    ::closedir(dir);
    return found;
}

NumberScan nextFreeNumber(const std::string& store) {
    NumberScan scan;
    std::vector<bool> used(kMaxImageNumber + 1, false);
    for (const StoreEntry& entry : listDescriptions(store)) {
        // An empty Image ends the scan at once, since that description's number cannot be known;
        // otherwise text between the digits and ".PQI" is allowed, so "CLONE012-old.PQI" marks 12.
        const std::string_view image = trim(entry.description.image);
        if (image.empty()) {
            scan.missingImage = entry.file;
            return scan;
        }
        // "CLONE", three digits, anything, ".PQI": the three digits are the number.
        if (image.size() >= 12 && sameIgnoringCase(image.substr(0, 5), "CLONE") &&
            endsWithIgnoringCase(image, ".PQI"))
            if (std::optional<int> n = imageNumber(std::string(image.substr(0, 8)) + ".PQI"))
                used[std::size_t(*n)] = true;
    }
    // Files present count as used even without a description, and numbers a description names
    // count even when their file is absent.
    if (DIR* dir = ::opendir(store.c_str())) {
        while (const dirent* entry = ::readdir(dir))
            if (std::optional<int> n = imageNumber(entry->d_name)) used[std::size_t(*n)] = true;
        ::closedir(dir);
    }
    // The lowest free number is taken; if none is free, number keeps its initial value.
    for (int n = 0; n <= kMaxImageNumber; ++n)
        if (!used[std::size_t(n)]) {
            scan.number = n;
            break;
        }
    return scan;
}

// The name, the image file name and a case-blind clash are all checked before anything is written.
StoreStatus writeNewDescription(const std::string& store, const ImageDescription& description) {
    if (std::string problem = imageNameProblem(description.name); !problem.empty())
        return {StoreError::BadName, problem};
    if (!imageNumber(description.image))
        return {StoreError::BadImageName,
                "\"" + description.image + "\" is not an image file name."};
    if (findDescription(store, description.name))
        return {StoreError::Exists, "The image name specified already exists"};
    const std::string path = join(store, description.name + ".LPC");
    StoreStatus status;
    const std::optional<std::string> temporary =
        writeTemporary(path, formatDescription(description), &status);
    if (!temporary) return status;
    // link() never replaces: of two writers of one name, one wins and the other is told.
    const int linked = ::link(temporary->c_str(), path.c_str());
    // errno is saved before unlink can change it.
    const int error = errno;
    ::unlink(temporary->c_str());
    if (linked != 0) {
        if (error == EEXIST) return {StoreError::Exists, "The image name specified already exists"};
        return {StoreError::Io, systemError("Cannot write " + path, error)};
    }
    return {};
}

StoreStatus completeImage(const std::string& store, std::string_view imageName,
                          bool readAllChunks) {
    StoreStatus status;
    std::optional<Located> found = locate(store, imageName, &status);
    if (!found) return status;
    ImageDescription& d = found->description;
    // Only a pending description is completed; a complete one gives NotPending and is left
    // untouched.
    if (!d.pending)
        return {StoreError::NotPending, "The image " + std::string(imageName) + " is complete."};
    if (!imageNumber(d.image))
        return {StoreError::BadImageName, "\"" + d.image + "\" is not an image file name."};
    const std::string imagePath = join(store, d.image);
    struct stat st {};
    // lstat, so a symbolic link in the image's place is refused rather than followed into the
    // check.
    if (::lstat(imagePath.c_str(), &st) != 0)
        return {StoreError::ImageInvalid, systemError("Cannot read " + imagePath, errno)};
    if (S_ISLNK(st.st_mode)) return {StoreError::Link, imagePath + " is a symbolic link."};
    if (ImageStatus checked = checkImage(imagePath, readAllChunks); !checked)
        return {StoreError::ImageInvalid, checked.message};
    d.pending = false;
    const std::optional<std::string> temporary =
        writeTemporary(found->path, formatDescription(d), &status);
    if (!temporary) return status;
    // rename() replaces the description in one step, so a reader sees either the pending or the
    // complete text.
    if (::rename(temporary->c_str(), found->path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary->c_str());
        return {StoreError::Io, systemError("Cannot write " + found->path, error)};
    }
    return {};
}

StoreStatus dropReservation(const std::string& store, std::string_view imageName) {
    StoreStatus status;
    std::optional<Located> found = locate(store, imageName, &status);
    if (!found) return status;
    const ImageDescription& d = found->description;
    if (!d.pending)
        return {StoreError::NotPending,
                "The image " + std::string(imageName) + " is complete; it is not removed."};
    if (!d.image.empty()) {
        if (!imageNumber(d.image))
            return {StoreError::BadImageName, "\"" + d.image + "\" is not an image file name."};
        const std::string imagePath = join(store, d.image);
        struct stat st {};
        // A missing image is accepted, so a reservation whose file was never written can still be
        // dropped; anything other than a regular file stops the drop.
        if (::lstat(imagePath.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode))
                return {StoreError::Link, imagePath + " is not a regular file; it is left alone."};
            if (::unlink(imagePath.c_str()) != 0)
                return {StoreError::Io, systemError("Cannot remove " + imagePath, errno)};
        } else if (errno != ENOENT) {
            return {StoreError::Io, systemError("Cannot read " + imagePath, errno)};
        }
    }
    // The description goes last: if removing the image fails, the description remains and the drop
    // can be repeated.
    if (::unlink(found->path.c_str()) != 0)
        return {StoreError::Io, systemError("Cannot remove " + found->path, errno)};
    return {};
}

// nullopt covers a bad name, a missing description and an unreadable file alike.
std::optional<bool> isPending(const std::string& store, std::string_view imageName) {
    StoreStatus status;
    const std::optional<Located> found = locate(store, imageName, &status);
    if (!found) return std::nullopt;
    return found->description.pending;
}

} // namespace kes::imaging
