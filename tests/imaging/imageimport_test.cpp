// Importing an image file into the store: only images of the store's format are taken, the copy
// lands under its CLONEnnn.PQI name only when whole, and a failed or cancelled copy leaves
// nothing behind.
#include "imaging/cloneimage.h"
#include "imaging/imageimport.h"

#include "imagetestdata.h"
#include "../support/fifo.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace kes::imaging {
namespace {

namespace fs = std::filesystem;

// Each test builds its own folder from testdata::StoreFolder with this prefix. The tests write
// store files under path / PQImages and expect them back from storeFiles(), while requests name
// the store through store().
struct TempDir : testdata::StoreFolder {
    TempDir() : StoreFolder("kes-import-") {}
};

// An image of random (incompressible) bytes, several chunks long.
void writeImage(const fs::path& p, std::size_t bytes) {
    ImageWriter writer;
    ASSERT_TRUE(writer.create(p.string(), bytes, {kMinChunkSize * 16, 1}));
    // The fixed seed writes the same bytes on every run, so a failing copy repeats exactly. Each
    // byte keeps only the low eight bits of a 64-bit draw.
    std::mt19937_64 gen(7);
    std::vector<std::uint8_t> data(bytes);
    for (auto& b : data)
        b = std::uint8_t(gen());
    ASSERT_TRUE(writer.write(data));
    ASSERT_TRUE(writer.finish());
}

std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, not
    // an error.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

ImportRequest request(const TempDir& dir, const fs::path& source, const std::string& name) {
    // Every import here passes "WXPprof" as the operating system, and the first test finds it
    // again in the written description. The name becomes the description file's name.
    return {source.string(), dir.store(), name, "WXPprof"};
}

TEST(ImageImport, AnImageLandsUnderTheNextNumberWithItsDescription) {
    TempDir dir;
    const fs::path source = dir.path / "donor.pqi";
    writeImage(source, 2 * 1024 * 1024);
    // A file that is no image already holds number 0, so the scan finds 000 taken and the import
    // must land as CLONE001.PQI.
    std::ofstream(dir.path / "PQImages" / "CLONE000.PQI") << "taken";
    ImportProgress progress;
    const ImportResult result = importImage(request(dir, source, "Gold"), progress);
    ASSERT_TRUE(result.ok()) << result.message;
    EXPECT_EQ(result.imageFile, "CLONE001.PQI");
    // The stored image is a byte-for-byte copy of the source, not a re-encoding.
    EXPECT_EQ(readText(dir.path / "PQImages" / "CLONE001.PQI"), readText(source));
    // total comes from the source's size and copied must reach it, so progress ends full on
    // success.
    EXPECT_EQ(progress.copied.load(), progress.total.load());
    EXPECT_EQ(progress.total.load(), fs::file_size(source));
    // The description is named after the request (Gold.LPC), carries the fixed donor name for
    // imports, and points at the new image. It is not pending because the image was whole before
    // the description was written.
    const ImageDescription d = parseDescription(readText(dir.path / "PQImages" / "Gold.LPC"));
    EXPECT_EQ(d.name, "Gold");
    EXPECT_EQ(d.donorName, "Imported Clone");
    EXPECT_EQ(d.operatingSystem, "WXPprof");
    EXPECT_EQ(d.image, "CLONE001.PQI");
    EXPECT_FALSE(d.pending);
    // The exact set shows that no temporary file is left beside the image.
    EXPECT_EQ(dir.storeFiles(),
              (std::set<std::string>{"CLONE000.PQI", "CLONE001.PQI", "Gold.LPC"}));
}

// A clone image holds whatever its donor's disk held: the store keeps an imported one as the
// owner's only, as it does a captured one, whatever the mode of the file it came from and
// whatever the process's umask lets through.
TEST(ImageImport, AnImportedImageIsTheOwnersOnly) {
    TempDir dir;
    const fs::path source = dir.path / "shared.pqi";
    writeImage(source, 1024 * 1024);
    // With mode 0644 on the source, an import that copied the source's mode would leave the stored
    // image group- and world-readable.
    fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    // A umask of 0 masks nothing, so a 0600 result can only come from the import setting the mode
    // itself. The old umask is restored right after the call, before any ASSERT could return early
    // and leave it at 0 for later tests.
    const mode_t before = ::umask(0);
    ImportProgress progress;
    const ImportResult result = importImage(request(dir, source, "Gold"), progress);
    ::umask(before);
    ASSERT_TRUE(result.ok()) << result.message;
    struct stat st {};
    ASSERT_EQ(::stat((dir.path / "PQImages" / result.imageFile).c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits and keeps the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ImageImport, RefusedImportsWriteNothing) {
    TempDir dir;
    const fs::path good = dir.path / "good.pqi";
    writeImage(good, 256 * 1024);
    const fs::path foreign = dir.path / "other-tool.pqi";
    {
        std::ofstream out(foreign, std::ios::binary);
        // These bytes are written straight to the file, not through ImageWriter, so the file was
        // never made by the image writer.
        out << "PQIMAGE\x01" << std::string(100000, 'x');
    }
    const fs::path damaged = dir.path / "damaged.pqi";
    fs::copy_file(good, damaged);
    // Cutting the last 10 bytes leaves a file that starts like an image but is not whole.
    fs::resize_file(damaged, fs::file_size(good) - 10);
    // Taken.LPC holds the name and number 0. The "TAKEN" case shows that the name clash is found
    // whatever the case.
    std::ofstream(dir.path / "PQImages" / "Taken.LPC")
        << "[Client]\r\nName=Taken\r\n[Clone]\r\nImage=CLONE000.PQI\r\n";

    const struct {
        const char* what;
        fs::path source;
        std::string name;
        ImportError error;
        const char* says;
    } cases[] = {
        {"another tool's file", foreign, "New", ImportError::NotAnImage, "not a Kestrane clone"},
        {"a damaged image", damaged, "New", ImportError::NotAnImage, ""},
        {"a missing file", dir.path / "gone.pqi", "New", ImportError::NotAnImage, ""},
        {"a name that exists", good, "TAKEN", ImportError::Exists, "already exists"},
        {"a name leading out", good, "../New", ImportError::BadName, "path separator"},
    };
    // All the cases share one store, and each must leave it exactly as it started, holding only
    // Taken.LPC.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ImportProgress progress;
        const ImportResult result = importImage(request(dir, c.source, c.name), progress);
        // A missing source is reported as NotAnImage, the same as a damaged one.
        EXPECT_EQ(result.error, c.error);
        // An empty says is found at position 0, so for those cases only the error code is checked.
        EXPECT_NE(result.message.find(c.says), std::string::npos) << result.message;
        EXPECT_EQ(dir.storeFiles(), (std::set<std::string>{"Taken.LPC"}));
    }
}

TEST(ImageImport, AFailedOrCancelledCopyLeavesNoImageAndNoTemporaryFile) {
    TempDir dir;
    const fs::path source = dir.path / "big.pqi";
    // At 20 MiB the copy takes more than one slice, so a fault on the first call strikes with part
    // of the file still uncopied.
    writeImage(source, 20 * 1024 * 1024);
    const struct {
        const char* what;
        int error; // injected after the first slice; 0 cancels there instead
        ImportError expected;
        const char* says;
    } cases[] = {
        {"disk full", ENOSPC, ImportError::Copy, "No space left on device"},
        {"write error", EIO, ImportError::Copy, "Input/output error"},
        {"cancelled", 0, ImportError::Cancelled, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ImportProgress progress;
        int calls = 0;
        // The hook is called as the copy goes. On the first call it returns the injected errno.
        // For the cancel case it instead sets the cancel flag and returns 0, so the flag and not
        // an error stops the copy. Every later call returns 0.
        progress.fault = [&](std::uint64_t) {
            if (++calls == 1 && c.error == 0) progress.cancel.store(true);
            return calls == 1 ? c.error : 0;
        };
        // Every case imports as Gold into the same store. This only works because each failed case
        // removes all it wrote.
        const ImportResult result = importImage(request(dir, source, "Gold"), progress);
        EXPECT_EQ(result.error, c.expected);
        EXPECT_NE(result.message.find(c.says), std::string::npos) << result.message;
        // copied staying below total shows that the failure came mid-copy, not after a whole copy.
        EXPECT_LT(progress.copied.load(), progress.total.load()) << "stopped part-way";
        // gtest streams the message only when the check fails, so begin() is dereferenced only on
        // a non-empty set.
        EXPECT_TRUE(dir.storeFiles().empty()) << *dir.storeFiles().begin();
    }
}

TEST(ImageImport, TheCopyNeverReplacesAFileThatAppearedMeanwhile) {
    TempDir dir;
    const fs::path source = dir.path / "img.pqi";
    writeImage(source, 1024 * 1024);
    // copyIntoPlace is aimed straight at a final name, without importImage's numbering.
    const fs::path target = dir.path / "PQImages" / "CLONE000.PQI";
    ImportProgress progress;
    // The target appears while the copy is under way, and the hook creates it only once. The copy
    // must then fail rather than put its bytes over that file.
    progress.fault = [&](std::uint64_t) {
        if (!fs::exists(target)) std::ofstream(target) << "captured meanwhile";
        return 0;
    };
    const ImportResult result = copyIntoPlace(source.string(), target.string(), progress);
    EXPECT_EQ(result.error, ImportError::Copy);
    EXPECT_EQ(readText(target), "captured meanwhile");
    // Only the file that appeared remains, so the partial copy was removed as well.
    EXPECT_EQ(dir.storeFiles(), (std::set<std::string>{"CLONE000.PQI"}));
}

// A path the user names may be a FIFO, a device or a folder: each is refused as what it is,
// before anything is read, and a FIFO that nobody writes to never holds the check up.
TEST(ImageImport, APathThatIsNoFileIsRefusedWithoutWaitingOnIt) {
    TempDir dir;
    const fs::path fifo = dir.path / "pipe.pqi";
    // Nothing ever writes to this FIFO, so a plain open for reading would wait on it.
    ASSERT_TRUE(test::makeFifo(fifo.string()));
    // A folder named like an image file, so the name alone does not mark it as a folder.
    const fs::path folder = dir.path / "folder.pqi";
    fs::create_directory(folder);
    const struct {
        const char* what;
        fs::path source;
    } cases[] = {
        {"a FIFO", fifo},
        {"a character device", "/dev/null"},
        {"a folder", folder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ImageStatus checked;
        ImportResult imported, copied;
        // The body calls all three entry points in turn. returned is false when the helper had to
        // release the FIFO, which the test reports as a check that waited for a writer.
        const bool returned = test::runReleasingFifo(fifo.string(), [&] {
            checked = checkImage(c.source.string());
            ImportProgress progress;
            imported = importImage(request(dir, c.source, "Gold"), progress);
            copied = copyIntoPlace(c.source.string(), (dir.path / "PQImages" / "CLONE000.PQI").string(),
                                   progress);
        });
        EXPECT_TRUE(returned) << "the check waited for a writer";
        // checkImage reports each kind of path as an Io error and says in its message what the
        // path is.
        EXPECT_EQ(checked.error, ImageError::Io);
        EXPECT_NE(checked.message.find("is not a regular file"), std::string::npos)
            << checked.message;
        // importImage passes checkImage's error on in imageError, while its own error is
        // NotAnImage.
        EXPECT_EQ(imported.error, ImportError::NotAnImage);
        EXPECT_EQ(imported.imageError, ImageError::Io);
        EXPECT_NE(imported.message.find("is not a regular file"), std::string::npos)
            << imported.message;
        // copyIntoPlace refuses the path on its own, without relying on an earlier check.
        EXPECT_EQ(copied.error, ImportError::Copy);
        EXPECT_NE(copied.message.find("is not a regular file"), std::string::npos)
            << copied.message;
        EXPECT_TRUE(dir.storeFiles().empty()) << *dir.storeFiles().begin();
    }
}

} // namespace
} // namespace kes::imaging
