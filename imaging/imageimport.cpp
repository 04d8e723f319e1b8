/*
 * Imports a clone image into the store: importImage checks the name, the source image, that no
 * description of the name exists and which number is free, then copyIntoPlace copies the file into
 * place under that number and writeNewDescription records it. copyIntoPlace fills a hidden
 * temporary file beside the target, syncs it, and gives it the target name with link(), which
 * fails rather than replace an existing file. copyBytes moves the bytes in slices, storing
 * progress and watching the cancel flag between them.
 */
#include "imaging/imageimport.h"

#include "imaging/cloneimage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kes::imaging {
namespace {

// Bytes moved per step: small enough for the progress and a cancel to be seen often.
constexpr std::size_t kSlice = 8u * 1024 * 1024;

std::string errorText(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

// A path without '/' lives in the current folder; "/x" gives an empty folder, which join turns
// back into "/name".
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string join(const std::string& folder, const std::string& name) {
    return (!folder.empty() && folder.back() == '/') ? folder + name : folder + "/" + name;
}

// Copies `size` bytes from in to out: in the kernel where it can (copy_file_range), else
// through a buffer. 0, or the errno of the failure; ECANCELED when cancelled.
int copyBytes(int in, int out, std::uint64_t size, ImportProgress& progress) {
    // Starts with copy_file_range and, once the kernel says it cannot copy between these files,
    // switches to read and write for the rest; the retry repeats the same slice, since the failed
    // call reported no bytes.
    bool kernel = true;
    std::vector<char> buffer;
    std::uint64_t done = 0;
    while (done < size) {
        if (progress.cancel.load()) return ECANCELED;
        // At most one slice per step: 20 MiB goes as 8, 8 and 4 MiB, each counted once it is done.
        const std::size_t want = std::size_t(std::min<std::uint64_t>(kSlice, size - done));
        ssize_t n = -1;
        if (kernel) {
            // Null offsets use and advance both files' own positions, so out's position stays
            // equal to done for sync_file_range below.
            n = ::copy_file_range(in, nullptr, out, nullptr, want, 0);
            if (n < 0 &&
                (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                kernel = false;
                continue;
            }
        } else {
            // The buffer is allocated once, and only if the fallback is taken.
            if (buffer.empty()) buffer.resize(kSlice);
            n = ::read(in, buffer.data(), want);
            if (n > 0) {
                ssize_t written = 0;
                while (written < n) {
                    const ssize_t w =
                        ::write(out, buffer.data() + written, std::size_t(n - written));
                    if (w < 0 && errno == EINTR) continue;
                    if (w < 0) return errno;
                    written += w;
                }
            }
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // Zero bytes before size is reached means the source is shorter than fstat reported.
        if (n == 0) return EIO; // the source ended early: it changed while it was copied
        // Start writing the slice out now, so that the sync at the end has little left to do
        // and the disk works while the next slice is copied.
        ::sync_file_range(out, off64_t(done), off64_t(n), SYNC_FILE_RANGE_WRITE);
        done += std::uint64_t(n);
        progress.copied.store(done);
        // The seam runs after progress is stored, so a test sees the count reached at the point it
        // fails the copy.
        if (progress.fault)
            if (const int error = progress.fault(done)) return error;
    }
    return 0;
}

} // namespace

ImportResult copyIntoPlace(const std::string& source, const std::string& target,
                           ImportProgress& progress) {
    ImportResult result;
    ImageStatus opened;
    const int in = openRegularFile(source, opened);
    if (in < 0) return {ImportError::Copy, opened.message, {}, {}};
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        const int error = errno;
        ::close(in);
        return {ImportError::Copy, errorText("Cannot read " + source, error), {}, {}};
    }
    // The copy stops at this length even if the source grows meanwhile.
    progress.total.store(std::uint64_t(st.st_size));
    progress.copied.store(0);
    // A hidden temporary name: never taken for an image by the numbering or the listings.
    static std::atomic<unsigned> counter{0};
    // The pid and a process-wide counter keep two imports from choosing one name, and the dot
    // prefix and .part suffix match neither imageNumber nor the .LPC listings.
    const std::string temporary =
        join(folderOf(target), ".import-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(counter.fetch_add(1)) + ".part");
    // The owner's only, like a captured image: a disk image holds whatever its donor held.
    const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return {ImportError::Copy, errorText("Cannot write " + temporary, error), {}, {}};
    }
    int error = copyBytes(in, out, std::uint64_t(st.st_size), progress);
    ::close(in);
    // Syncing before the link means the image name is only given to bytes already written out;
    // close is checked too, since it can report a write error.
    if (error == 0 && ::fsync(out) != 0) error = errno;
    if (::close(out) != 0 && error == 0) error = errno;
    // link() fails with EEXIST rather than replace a file of the target name, such as one another
    // import took meanwhile; the temporary is unlinked in every case, leaving the target as the
    // only name on success.
    if (error == 0 && ::link(temporary.c_str(), target.c_str()) != 0) error = errno;
    ::unlink(temporary.c_str());
    if (error == ECANCELED) return {ImportError::Cancelled, "The copy was cancelled.", {}, {}};
    if (error != 0) {
        return {
            ImportError::Copy, errorText("Cannot copy " + source + " to " + target, error), {}, {}};
    }
    return result;
}

// All checks run before anything is written (name, source image, existing description, free
// number), so a refused import leaves the store unchanged.
ImportResult importImage(const ImportRequest& request, ImportProgress& progress) {
    if (std::string problem = imageNameProblem(request.name); !problem.empty())
        return {ImportError::BadName, problem, {}, {}};
    if (ImageStatus checked = checkImage(request.source); !checked) {
        ImportResult refused{ImportError::NotAnImage, checked.message, {}, {}};
        refused.imageError = checked.error;
        return refused;
    }
    if (findDescription(request.store, request.name))
        return {ImportError::Exists, "The image name specified already exists", {}, {}};
    const NumberScan scan = nextFreeNumber(request.store);
    // A description without Image makes the used numbers unknowable, so the import stops and names
    // that file.
    if (scan.missingImage) return {ImportError::MissingImage, {}, {}, *scan.missingImage};
    if (scan.number == kNoImageNumber)
        return {ImportError::NoNumber,
                "There are too many clone images.  Cannot import any more.",
                {},
                {}};
    const std::string imageFile = imageFileName(scan.number);
    const std::string target = join(request.store, imageFile);
    ImportResult copied = copyIntoPlace(request.source, target, progress);
    if (!copied.ok()) return copied;
    ImageDescription description;
    description.name = request.name;
    description.donorName = kImportedDonor;
    description.operatingSystem = request.operatingSystem;
    description.image = imageFile;
    // A description of the name written by another writer since the check above makes this Exists;
    // either way the copied image is removed, so no image is left without a description.
    if (StoreStatus written = writeNewDescription(request.store, description); !written) {
        ::unlink(target.c_str());
        return {written.error == StoreError::Exists ? ImportError::Exists
                                                    : ImportError::Description,
                written.message,
                {},
                {}};
    }
    ImportResult result;
    result.imageFile = imageFile;
    return result;
}

} // namespace kes::imaging
