// The image store as files: numbering, image names, description files, and completing and
// dropping a reservation without ever touching a file outside the store.
#include "imaging/cloneimage.h"
#include "imaging/imagestore.h"

#include "imagetestdata.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace kes::imaging {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh folder, and store() is the folder the store functions are given.
struct TempDir : testdata::StoreFolder {
    TempDir() : StoreFolder("kes-store-") {}
};

void writeText(const fs::path& p, const std::string& text) {
    // Binary and truncating, so CRLF line ends reach the file as written and any earlier content
    // is replaced in full.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Three chunks by default. Each byte is i * 7 modulo 256 (i = 40 gives 280, stored as 24), so the
// image holds varied, repeatable bytes.
void writeImage(const fs::path& p, std::size_t bytes = 3 * kMinChunkSize) {
    ImageWriter writer;
    ASSERT_TRUE(writer.create(p.string(), bytes, {kMinChunkSize, 1}));
    std::vector<std::uint8_t> data(bytes);
    for (std::size_t i = 0; i < bytes; ++i)
        data[i] = std::uint8_t(i * 7);
    ASSERT_TRUE(writer.write(data));
    ASSERT_TRUE(writer.finish());
}

// Builds a description's text the way formatDescription writes it. Setting pending marks a
// reservation whose image is not yet complete.
std::string description(const std::string& name, const std::string& image, bool pending = false) {
    ImageDescription d;
    d.name = name;
    d.donorName = "PC-1";
    d.operatingSystem = "WXPprof";
    d.image = image;
    d.pending = pending;
    return formatDescription(d);
}

TEST(ImageStoreNumbering, TheLowestNumberNoDescriptionAndNoImageFileUses) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> descriptions; // file, Image value
        std::vector<std::string> imageFiles;
        int expected;
    };
    // A number is taken by a description's Image value or by an image file name, in any letter
    // case. Text between the digits and .PQI in an Image value still takes the number.
    // CLONEx00.PQI, CLONE0001.PQI and XCLONE000.PQI leave 0 free. A.TXT carries an empty Image
    // value, which in a description would stop the numbering, so its case shows that .TXT files
    // are skipped.
    std::vector<Case> cases = {
        {"empty store", {}, {}, 0},
        {"0 and 2 taken", {{"A.LPC", "CLONE000.PQI"}, {"B.LPC", "CLONE002.PQI"}}, {}, 1},
        {"an image file without description blocks its number", {}, {"CLONE000.PQI"}, 1},
        {"case ignored in file names", {}, {"clone000.pqi", "Clone001.Pqi"}, 2},
        {"case ignored in Image values", {{"A.lpc", "clone000.pqi"}}, {}, 1},
        {"an Image value with text between the digits and .PQI",
         {{"A.LPC", "CLONE000 old.PQI"}},
         {},
         1},
        {"an Image value that is no image name blocks nothing",
         {{"A.LPC", "CLONEx00.PQI"}},
         {"CLONE0001.PQI", "XCLONE000.PQI"},
         0},
        {"files of other extensions are not descriptions", {{"A.TXT", ""}}, {}, 0},
        {"numbers taken out of order",
         {{"A.LPC", "CLONE001.PQI"}},
         {"CLONE003.PQI", "CLONE000.PQI"},
         2},
    };
    // Every number but 999 taken, then all of them.
    Case almost{"only 999 left", {}, {}, 999};
    // imageFileName gives a file for each number from 0 to 998, so 999 is still a valid, free
    // number.
    for (int n = 0; n < 999; ++n)
        almost.imageFiles.push_back(imageFileName(n));
    cases.push_back(almost);
    Case full = almost;
    full.what = "none left";
    // With 999 taken too, no number is left and the scan returns kNoImageNumber.
    full.imageFiles.push_back("CLONE999.PQI");
    full.expected = kNoImageNumber;
    cases.push_back(full);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        for (const auto& [file, image] : c.descriptions)
            writeText(fs::path(dir.store()) / file, description("x" + file, image));
        for (const std::string& file : c.imageFiles)
            writeText(fs::path(dir.store()) / file, "");
        const NumberScan scan = nextFreeNumber(dir.store());
        EXPECT_EQ(scan.number, c.expected);
        // No store here holds a description with an empty Image value, so missingImage stays
        // empty.
        EXPECT_FALSE(scan.missingImage);
    }
}

TEST(ImageStoreNumbering, ADescriptionWithoutImageStopsTheNumbering) {
    TempDir dir;
    writeText(fs::path(dir.store()) / "Good.LPC", description("Good", "CLONE000.PQI"));
    writeText(fs::path(dir.store()) / "Broken.LPC",
              "[Client]\r\nName=Broken\r\n[Clone]\r\nImage=\r\n");
    // Number 1 is free, yet a description with an empty Image value makes the scan return no
    // number and name that file in missingImage.
    const NumberScan scan = nextFreeNumber(dir.store());
    EXPECT_EQ(scan.number, kNoImageNumber);
    ASSERT_TRUE(scan.missingImage);
    EXPECT_EQ(*scan.missingImage, "Broken.LPC");
}

TEST(ImageStoreNames, EachRefusedKindOfNameSaysWhy) {
    // 24 characters pass and 25 fail. Spaces inside a name pass, while a leading space or a
    // trailing dot or space is refused.
    const struct {
        std::string name;
        const char* because; // part of the reason, or "" for a name that is taken
    } cases[] = {
        {"Sales XP", ""},
        {"w2k-base_01 (gold)", ""},
        {"", "empty"},
        {"a/b", "path separator"},
        {"a\\b", "path separator"},
        {"..", ".."},
        {"x..y", ".."},
        {".", "image store itself"},
        {std::string("a\tb"), "control character"},
        {std::string("a\x7f"), "control character"},
        {"a:b", "Windows"},
        {"what?", "Windows"},
        {"star*", "Windows"},
        {"name.", "dot or a space"},
        {"name ", "dot or a space"},
        {" name", "space"},
        {std::string(25, 'a'), "longer than 24"},
        {std::string(24, 'a'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string problem = imageNameProblem(c.name);
        // An empty because marks a name that must pass, so its problem text must be empty.
        if (*c.because == 0)
            EXPECT_EQ(problem, "");
        else
            EXPECT_NE(problem.find(c.because), std::string::npos) << problem;
    }
}

TEST(ImageStoreDescription, ReadsWhatItWritesAndTheFirstSectionAndKeyCount) {
    ImageDescription d;
    // The name holds a byte above 0x7F, which the round trip must keep unchanged.
    d.name = "Gold \xE9";
    d.donorName = "PC-7";
    d.operatingSystem = "W2Kadv";
    d.image = "CLONE042.PQI";
    d.pending = true;
    const ImageDescription back = parseDescription(formatDescription(d));
    // formatDescription writes version 3.1 even though the test sets none.
    EXPECT_EQ(back.version, "3.1");
    EXPECT_EQ(back.name, d.name);
    EXPECT_EQ(back.donorName, d.donorName);
    EXPECT_EQ(back.operatingSystem, d.operatingSystem);
    EXPECT_EQ(back.image, d.image);
    EXPECT_TRUE(back.pending);

    // Section and key names match in any case, and spaces around keys and values are trimmed.
    // Quotes around a value are dropped, and the first of a repeated key wins (First, not Second).
    // Only the first [Client] and first [Clone] sections are read, so DonorName and the later
    // Pending=1 are ignored.
    const ImageDescription edited = parseDescription(
        "; a comment\n[client]\n name = First \nNAME=Second\n[Clone]\nimage=\"CLONE001.PQI\"\n"
        "Pending=0\n[Client]\nDonorName=ignored\n[CLONE]\nPending=1\n");
    EXPECT_EQ(edited.name, "First");
    EXPECT_EQ(edited.donorName, "") << "a second Client section does not count";
    EXPECT_EQ(edited.image, "CLONE001.PQI");
    EXPECT_FALSE(edited.pending) << "only the value 1 marks a reservation";
}

TEST(ImageStoreDescription, ANewDescriptionNeverReplacesOneOfTheSameNameInAnyCase) {
    TempDir dir;
    const fs::path existing = fs::path(dir.store()) / "gold.lpc";
    writeText(existing, "kept");
    ImageDescription d;
    d.name = "GOLD";
    d.image = "CLONE000.PQI";
    // GOLD matches gold.lpc ignoring case, so the write is refused as Exists and the old file
    // keeps its text.
    const StoreStatus status = writeNewDescription(dir.store(), d);
    EXPECT_EQ(status.error, StoreError::Exists);
    EXPECT_EQ(readText(existing), "kept");
    EXPECT_FALSE(fs::exists(fs::path(dir.store()) / "GOLD.LPC"));

    d.name = "Silver";
    // A StoreStatus converts to true on success.
    ASSERT_TRUE(writeNewDescription(dir.store(), d)) << "another name is written";
    // The file holds exactly the formatted text, named after the description's name.
    EXPECT_EQ(readText(fs::path(dir.store()) / "Silver.LPC"), formatDescription(d));
    // This counts every entry in the store. Two entries, gold.lpc and Silver.LPC, mean nothing
    // written beside them remains.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.store()))
        ++files;
    EXPECT_EQ(files, 2u) << "no temporary file is left";

    d.name = "../outside";
    // A name with a path separator is refused before anything is written, so no file appears in
    // the parent folder.
    EXPECT_EQ(writeNewDescription(dir.store(), d).error, StoreError::BadName);
    EXPECT_FALSE(fs::exists(dir.path / "outside.LPC"));
}

TEST(ImageStoreReservation, CompletesOnlyWhenTheCapturedImageIsWhole) {
    TempDir dir;
    const fs::path lpc = fs::path(dir.store()) / "Gold.LPC";
    const fs::path image = fs::path(dir.store()) / "CLONE004.PQI";
    writeText(lpc, description("Gold", "CLONE004.PQI", true));

    // The reservation names CLONE004.PQI, which does not exist yet, so completing fails as
    // ImageInvalid.
    EXPECT_EQ(completeImage(dir.store(), "Gold").error, StoreError::ImageInvalid)
        << "no image file yet";
    writeText(image, "not an image at all");
    // A file that is no image fails the same way. The name "gold" finds Gold.LPC, and the
    // reservation stays pending.
    EXPECT_EQ(completeImage(dir.store(), "gold").error, StoreError::ImageInvalid);
    EXPECT_EQ(isPending(dir.store(), "Gold"), std::optional<bool>(true));

    fs::remove(image);
    writeImage(image);
    // With a whole image in place, completion clears pending and keeps the name and image in the
    // description.
    ASSERT_TRUE(completeImage(dir.store(), "gold", true));
    EXPECT_EQ(isPending(dir.store(), "Gold"), std::optional<bool>(false));
    const ImageDescription after = parseDescription(readText(lpc));
    EXPECT_EQ(after.name, "Gold");
    EXPECT_EQ(after.image, "CLONE004.PQI");
    // A second completion is refused as NotPending, and an unknown name as NotFound.
    EXPECT_EQ(completeImage(dir.store(), "Gold").error, StoreError::NotPending);
    EXPECT_EQ(completeImage(dir.store(), "Silver").error, StoreError::NotFound);
}

TEST(ImageStoreReservation, DroppingRemovesTheReservationAndItsStartedImageOnly) {
    TempDir dir;
    const fs::path store = dir.store();
    writeText(store / "Gold.LPC", description("Gold", "CLONE004.PQI", true));
    writeText(store / "CLONE004.PQI", "half a capture");
    writeText(store / "CLONE005.PQI", "another image");
    // "GOLD" finds Gold.LPC in any case. Dropping deletes that file and CLONE004.PQI, the image it
    // names, while CLONE005.PQI, named by no description, stays.
    ASSERT_TRUE(dropReservation(dir.store(), "GOLD"));
    EXPECT_FALSE(fs::exists(store / "Gold.LPC"));
    EXPECT_FALSE(fs::exists(store / "CLONE004.PQI"));
    EXPECT_TRUE(fs::exists(store / "CLONE005.PQI"));

    // A reservation whose capture never started has no image file.
    writeText(store / "Silver.LPC", description("Silver", "CLONE006.PQI", true));
    // A reservation whose image file never appeared still drops without error.
    EXPECT_TRUE(dropReservation(dir.store(), "Silver"));
    EXPECT_FALSE(fs::exists(store / "Silver.LPC"));
}

TEST(ImageStoreReservation, DroppingNeverTouchesACompleteImageOrAnythingOutsideTheStore) {
    TempDir dir;
    const fs::path store = dir.store();
    // The sentinel lies beside the store, so any step that left the store or followed a link to it
    // would change or remove it.
    const fs::path sentinel = dir.path / "sentinel.PQI";
    writeText(sentinel, "outside the store");
    const struct {
        const char* what;
        std::string name;
        std::string lpc;  // description text ("" writes none)
        bool imageIsLink; // CLONE004.PQI is a link to the sentinel
        bool lpcIsLink;   // the description file is a link to a description outside
        StoreError error;
    } cases[] = {
        {"a complete image", "Gold", description("Gold", "CLONE004.PQI", false), false, false,
         StoreError::NotPending},
        {"an Image value leading out", "Gold", description("Gold", "../sentinel.PQI", true), false,
         false, StoreError::BadImageName},
        {"an absolute Image value", "Gold", description("Gold", sentinel.string(), true), false,
         false, StoreError::BadImageName},
        {"an image file that is a link", "Gold", description("Gold", "CLONE004.PQI", true), true,
         false, StoreError::Link},
        {"a description file that is a link", "Gold", "", false, true, StoreError::Link},
        {"a name leading out", "../sentinel", "", false, false, StoreError::BadName},
        {"no description", "Gold", "", false, false, StoreError::NotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts clean. fs::remove removes a link itself, not its target, so an earlier
        // case's link never reaches Outside.LPC or the sentinel.
        fs::remove(store / "Gold.LPC");
        fs::remove(store / "CLONE004.PQI");
        if (!c.lpc.empty()) writeText(store / "Gold.LPC", c.lpc);
        if (c.lpcIsLink) {
            // The outside description is a pending reservation, so a drop that followed the link
            // would treat it as droppable.
            writeText(dir.path / "Outside.LPC", description("Gold", "CLONE004.PQI", true));
            fs::create_symlink(dir.path / "Outside.LPC", store / "Gold.LPC");
        }
        if (c.imageIsLink) fs::create_symlink(sentinel, store / "CLONE004.PQI");
        // Every case is refused with its own error, and the sentinel's text is unchanged
        // afterwards.
        EXPECT_EQ(dropReservation(dir.store(), c.name).error, c.error);
        EXPECT_EQ(readText(sentinel), "outside the store");
        if (c.lpcIsLink) {
            EXPECT_TRUE(fs::exists(dir.path / "Outside.LPC"));
            EXPECT_TRUE(fs::is_symlink(store / "Gold.LPC"));
        }
        // Wherever a description was written it is still there, since no refused drop removes it.
        if (!c.lpc.empty()) {
            EXPECT_TRUE(fs::exists(store / "Gold.LPC")) << "nothing removed";
        }
    }
}

} // namespace
} // namespace kes::imaging
