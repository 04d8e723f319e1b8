/*
 * Tests the RAID configuration model and how it is written out. Configurations are built from
 * arrays of channel and ID devices, logical drives and hot spares. The tests check the generated
 * .rds script text against golden files and the RAID levels offered for each device and drive
 * count. They also cover the limits, the rule that a pair is used once, renaming when an array is
 * deleted, marking of drives that no longer suit, list texts and file-name checks. The last part
 * tests atomic file replacement with failures injected at each step, and the mapping of errno
 * values onto console run-time error numbers.
 */
#include "tools/atomicfile.h"
#include "tools/raidconfig.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>

namespace kes::raid {
namespace {

// Golden files live in the KES_TOOLS_TEST_DATA folder; a failed open records a failure and readAll
// then returns empty, so the comparison fails too.
QByteArray golden(const char* name) {
    QFile file(QStringLiteral(KES_TOOLS_TEST_DATA "/") + QString::fromLatin1(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    // A missing file reads as "<missing>", so a vanished file is not mistaken for an empty one.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// An array with the given number of devices on channel 1 (IDs from `firstId`), in a fresh slot.
int arrayOf(RaidConfig& config, int devices, int firstId = 0, int channel = 1) {
    // Devices take IDs firstId through firstId+devices-1 on one channel; for example,
    // arrayOf(config, 3, 4) adds channel 1 IDs 4, 5 and 6.
    const int slot = config.addArray();
    for (int i = 0; i < devices; ++i)
        EXPECT_TRUE(config.AddPhysicalDevice(slot, channel, firstId + i));
    return slot;
}

TEST(RdsFile, ExampleArrayMatchesTheExpectedFileByteForByte) {
    RaidConfig config;
    // Stripe index 1 selects 16 KB. Array A has three devices, a 500 MB RAID 5 drive and a RAID 0
    // drive that takes the remaining space.
    config.setStripeIndex(1);
    const int a = arrayOf(config, 3);
    config.AddLogicalDrive(a, 500, QStringLiteral("5"));
    config.AddLogicalDrive(a, kRemainingSpace, QStringLiteral("0"));
    EXPECT_EQ(config.stripeSize(), 16);
    EXPECT_EQ(rdsFileText(config), golden("example.rds"));
}

TEST(RdsFile, HotSparesWithoutArraysGiveHeaderStripeAndOneBlockEach) {
    RaidConfig config;
    // The hot spares are channel 1 ID 3 and channel 2 ID 15.
    ASSERT_TRUE(config.AddHotSpare(1, 3));
    ASSERT_TRUE(config.AddHotSpare(2, 15));
    EXPECT_EQ(rdsFileText(config), golden("hotspares.rds"));
    // A hot spare's command ends at its state: nothing follows HSP that the tool would take
    // for one more argument.
    const QList<QByteArray> lines = rdsFileText(config).split('\n');
    ASSERT_GE(lines.size(), 12);
    // Each line ends in CR before the newline it was split on, so the file uses CRLF line ends;
    // the two hot-spare commands sit three lines apart.
    EXPECT_EQ(lines[8], "%ZORBPATH%\\ARRCFG SETSTATE 1 1 3 HSP\r");
    EXPECT_EQ(lines[11], "%ZORBPATH%\\ARRCFG SETSTATE 1 2 15 HSP\r");
}

TEST(RdsFile, ArrayWithoutDrivesGivesOnlyItsBlankLineAndLaterArraysStartNewOnes) {
    RaidConfig config;
    // Array A has two devices and no drives; array B has channel 2 IDs 0 to 2.
    arrayOf(config, 2);
    const int b = arrayOf(config, 3, 0, 2);
    config.AddLogicalDrive(b, 100, QStringLiteral("0"));
    config.AddLogicalDrive(b, 200, QStringLiteral("5"));
    const QList<QByteArray> lines = rdsFileText(config).split('\n');
    // Seven header lines, A's blank line, B's blank line and its two drives.
    ASSERT_GE(lines.size(), 14);
    EXPECT_EQ(lines[7], " \r");
    EXPECT_EQ(lines[8], " \r");
    // B's first drive is created with NEWARRAY, followed by the channel and ID pairs 2 0, 2 1 and
    // 2 2; its second drive names array B by letter.
    EXPECT_EQ(lines[9], "%ZORBPATH%\\ARRCFG CREATE 1 LOGICALDRIVE NEWARRAY 100 0 2 0 2 1 2 2 "
                        "NOPROMPT\r");
    EXPECT_EQ(lines[11], "%ZORBPATH%\\ARRCFG CREATE 1 LOGICALDRIVE B 200 5 2 0 2 1 2 2 NOPROMPT\r");
}

TEST(RaidConfig, StripeSizesAreEightToSixtyFourKilobytes) {
    RaidConfig config;
    // The default index is 0, which gives 8 KB; each later index doubles the size.
    EXPECT_EQ(config.stripeSize(), 8);
    EXPECT_EQ(RaidConfig::stripeSizeTexts(), QStringList({"8 KB", "16 KB", "32 KB", "64 KB"}));
    const std::pair<int, int> cases[] = {{0, 8}, {1, 16}, {2, 32}, {3, 64}};
    for (const auto& [index, size] : cases) {
        config.setStripeIndex(index);
        EXPECT_EQ(config.stripeSize(), size) << index;
    }
}

TEST(RaidConfig, ValidRaidLevelAndOfferedLevelsByDeviceAndDriveCount) {
    struct Case {
        int devices, drives;
        const char* valid; // the levels ValidRaidLevel accepts, which are the ones offered
    };
    // Read from the table: 0 needs one device, 1E and 5 need three, and 1 needs an even count of
    // devices. 5E needs four devices and is withdrawn once two drives already exist.
    const Case cases[] = {
        {0, 0, ""},         {1, 0, "0"},           {2, 0, "0 1"},
        {3, 0, "0 1E 5"},   {4, 0, "0 1 1E 5 5E"}, {4, 1, "0 1 1E 5 5E"},
        {4, 2, "0 1 1E 5"}, {5, 0, "0 1E 5 5E"},   {6, 3, "0 1 1E 5"},
    };
    for (const Case& c : cases) {
        RaidConfig config;
        const int a = arrayOf(config, c.devices);
        for (int i = 0; i < c.drives; ++i)
            config.AddLogicalDrive(a, 10, QStringLiteral("0"));
        QStringList accepted;
        for (const QString& level : raidLevels())
            if (config.ValidRaidLevel(a, level)) accepted << level;
        const QStringList expected = QString::fromLatin1(c.valid).split(u' ', Qt::SkipEmptyParts);
        EXPECT_EQ(accepted, expected) << c.devices << " devices, " << c.drives << " drives";
        EXPECT_EQ(config.offeredLevels(a), expected) << c.devices << " devices";
        // A level outside raidLevels, such as "10", is never rejected.
        EXPECT_TRUE(config.ValidRaidLevel(a, QStringLiteral("10"))) << "other texts pass";
    }
}

TEST(RaidConfig, EditingADriveDoesNotCountItAgainstFiveE) {
    RaidConfig config;
    const int a = arrayOf(config, 4);
    config.AddLogicalDrive(a, 10, QStringLiteral("0"));
    // The second drive, index 1, is the 5E drive.
    config.AddLogicalDrive(a, 10, QStringLiteral("5E"));
    // Counting both drives withholds 5E; passing index 1 leaves out the drive being edited, so 5E
    // is offered again.
    EXPECT_FALSE(config.offeredLevels(a).contains(QStringLiteral("5E")));
    EXPECT_TRUE(config.offeredLevels(a, 1).contains(QStringLiteral("5E")));
}

TEST(RaidConfig, DeletingAnArrayRenamesTheLaterOnesAndKeepsTheirContents) {
    RaidConfig config;
    // A is channel 1 IDs 0 and 1 with two drives, B is IDs 4 to 6 with one drive, and C is ID 8
    // with no drives.
    const int a = arrayOf(config, 2, 0);
    config.AddLogicalDrive(a, 100, QStringLiteral("1"));
    config.AddLogicalDrive(a, 200, QStringLiteral("0"));
    const int b = arrayOf(config, 3, 4);
    config.AddLogicalDrive(b, kRemainingSpace, QStringLiteral("5"));
    const int c = arrayOf(config, 1, 8);
    EXPECT_EQ(config.totalLogicalDriveCount(), 3);

    // Deleting A moves B to slot 0 under the letter A and C to slot 1 under the letter B, and A's
    // two drives leave the total.
    config.deleteArray(a);
    ASSERT_EQ(config.arrayCount(), 2);
    EXPECT_EQ(config.totalLogicalDriveCount(), 1);
    EXPECT_EQ(config.arrayListText(0), QStringLiteral("A"));
    EXPECT_EQ(config.arrayListText(1), QStringLiteral("B"));
    EXPECT_EQ(config.getPhysicalDeviceCount(0), 3);
    EXPECT_EQ(config.getDeviceID(0, 0), 4);
    EXPECT_EQ(config.getDriveSize(0, 0), kRemainingSpace);
    EXPECT_EQ(config.getDriveLevel(0, 0), QStringLiteral("5"));
    EXPECT_EQ(config.getDeviceID(1, 0), 8);
    (void)c;
    // The freed pairs can be used again.
    EXPECT_FALSE(config.FindDuplicateDevice(1, 0));
    // Channel 1 ID 4 still belongs to the former B, while ID 0 was freed along with A.
    EXPECT_TRUE(config.FindDuplicateDevice(1, 4));
}

TEST(RaidConfig, LimitsOfArraysDevicesDrivesAndHotSpares) {
    RaidConfig config;
    // Slots are handed out in order, and at the limit addArray returns -1; arrayCount then shows
    // the limit is nine.
    for (int i = 0; i < kMaxArrays; ++i)
        EXPECT_EQ(config.addArray(), i);
    EXPECT_FALSE(config.canAddArray());
    EXPECT_EQ(config.addArray(), -1);
    EXPECT_EQ(config.arrayCount(), 9);

    // 17 devices in array A: all 16 IDs of channel 1 and one of channel 2.
    for (int i = 0; i < kMaxDevices; ++i)
        EXPECT_TRUE(config.AddPhysicalDevice(0, 1 + i / 16, i % 16)) << i;
    EXPECT_FALSE(config.canAddPhysicalDevice(0));
    EXPECT_FALSE(config.AddPhysicalDevice(0, 3, 0));
    EXPECT_EQ(config.getPhysicalDeviceCount(0), 17);
    // The refused pair was not recorded anywhere.
    EXPECT_FALSE(config.FindDuplicateDevice(3, 0));

    for (int i = 0; i < kMaxDrives; ++i)
        EXPECT_TRUE(config.AddLogicalDrive(0, 10 + i, QStringLiteral("0")));
    EXPECT_FALSE(config.canAddLogicalDrive(0));
    EXPECT_FALSE(config.AddLogicalDrive(0, 99, QStringLiteral("0")));
    EXPECT_EQ(config.getLogicalDriveCount(0), 9);
    EXPECT_EQ(config.totalLogicalDriveCount(), 9);

    for (int i = 0; i < kMaxHotSpares; ++i)
        EXPECT_TRUE(config.AddHotSpare(3 + i / 16, i % 16)) << i;
    EXPECT_FALSE(config.canAddHotSpare());
    EXPECT_FALSE(config.AddHotSpare(4, 15));
    EXPECT_EQ(config.hotSpareCount(), 17);
}

TEST(RaidConfig, APairIsUsedOnceAcrossArraysAndHotSpares) {
    RaidConfig config;
    // A holds channel 1 IDs 0 and 1, B starts empty, and channel 2 ID 5 is a hot spare.
    const int a = arrayOf(config, 2, 0);
    const int b = config.addArray();
    ASSERT_TRUE(config.AddHotSpare(2, 5));

    EXPECT_FALSE(config.AddPhysicalDevice(b, 1, 1)) << "device of another array";
    EXPECT_FALSE(config.AddPhysicalDevice(a, 1, 0)) << "device of the same array";
    EXPECT_FALSE(config.AddPhysicalDevice(b, 2, 5)) << "hot spare";
    EXPECT_FALSE(config.AddHotSpare(1, 1)) << "hot spare on an array's device";
    EXPECT_FALSE(config.AddHotSpare(2, 5)) << "hot spare twice";
    EXPECT_TRUE(config.AddPhysicalDevice(b, 2, 1)) << "same ID, other channel";
    EXPECT_EQ(config.getPhysicalDeviceCount(b), 1);
    EXPECT_EQ(config.hotSpareCount(), 1);

    // Editing: the entry being edited does not count against itself.
    EXPECT_FALSE(config.pairInUseElsewhere(1, 0, a, 0));
    EXPECT_TRUE(config.pairInUseElsewhere(1, 1, a, 0));
    EXPECT_TRUE(config.pairInUseElsewhere(2, 5, a, 0));
    // With no array, index 0 names hot spare 0, so the spare's own pair is ignored while A's
    // devices still count.
    EXPECT_FALSE(config.pairInUseElsewhere(2, 5, std::nullopt, 0));
    EXPECT_TRUE(config.pairInUseElsewhere(1, 0, std::nullopt, 0));
}

TEST(RaidConfig, DrivesLeftUnsuitedByADeletedDeviceAreMarkedAndNamed) {
    RaidConfig config;
    const int a = arrayOf(config, 4);
    config.AddLogicalDrive(a, 100, QStringLiteral("1"));
    config.AddLogicalDrive(a, kRemainingSpace, QStringLiteral("5"));
    EXPECT_EQ(config.arrayListText(a), QStringLiteral("A"));
    EXPECT_EQ(config.driveListText(a, 0), QStringLiteral("100 (MB), Level:1"));
    EXPECT_FALSE(config.unsuitedDescription());

    // Deleting index 3 leaves three devices. Level 1 wants an even count, so it no longer suits,
    // while level 5 still works with three.
    config.deletePhysicalDevice(a, 3); // three devices: "1" no longer suits, "5" still does
    EXPECT_EQ(config.arrayListText(a), QStringLiteral("A *"));
    // An unsuited drive gets " *", and so does the array that holds it.
    EXPECT_EQ(config.driveListText(a, 0), QStringLiteral("100 (MB), Level:1 *"));
    EXPECT_EQ(config.driveListText(a, 1), QStringLiteral("MAX (MB), Level:5"));
    ASSERT_TRUE(config.unsuitedDescription());
    // The description numbers drives from 1 and names the array letter and its device count.
    EXPECT_EQ(*config.unsuitedDescription(),
              QStringLiteral("Logical drive 1 (Level:1) of RAID array A does not suit the "
                             "array's 3 physical device(s).  Change its RAID level or the "
                             "array's physical devices before saving."));

    // 1E suits three devices, so both marks and the description go away.
    config.setLogicalDrive(a, 0, 100, QStringLiteral("1E"));
    EXPECT_EQ(config.arrayListText(a), QStringLiteral("A"));
    EXPECT_FALSE(config.unsuitedDescription());
}

TEST(RaidConfig, ListTexts) {
    EXPECT_EQ(deviceText(Device{2, 15}), QStringLiteral("Channel: 2, ID: 15"));
    EXPECT_EQ(driveText(LogicalDrive{500, QStringLiteral("1E")}),
              QStringLiteral("500 (MB), Level:1E"));
    // Remaining space prints as MAX.
    EXPECT_EQ(driveText(LogicalDrive{kRemainingSpace, QStringLiteral("0")}),
              QStringLiteral("MAX (MB), Level:0"));
    EXPECT_EQ(arrayLetter(0), QStringLiteral("A"));
    EXPECT_EQ(arrayLetter(8), QStringLiteral("I"));
}

TEST(RaidConfig, OnlyPlainFileNamesAreAccepted) {
    // Separators of either kind, drive prefixes, an empty name and bare "." or ".." are refused;
    // "..x.rds" passes because it is still a single plain name.
    const std::pair<const char*, bool> cases[] = {
        {"setup.rds", true},  {"A B.rds", true},   {"", false},          {".", false},
        {"..", false},        {"../x.rds", false}, {"sub/x.rds", false}, {"..\\x.rds", false},
        {"C:\\x.rds", false}, {"..x.rds", true},
    };
    for (const auto& [name, plain] : cases)
        EXPECT_EQ(plainFileName(QString::fromLatin1(name)), plain) << name;
}

// Writing ---------------------------------------------------------------------------------

class AtomicWrite : public ::testing::Test {
protected:
    // Each test starts with a fresh folder that already holds setup.rds with "old contents\r\n".
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("setup.rds"));
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old contents\r\n");
    }
    QStringList entries() const {
        // Hidden and system files are listed too, so a temporary file left behind would show up.
        return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }
    QTemporaryDir dir;
    QString path;
};

TEST_F(AtomicWrite, ReplacesTheFileAndLeavesNothingElse) {
    // Success returns 0.
    EXPECT_EQ(writeFileAtomically(path, "new\r\n"), 0);
    EXPECT_EQ(readAll(path), QByteArray("new\r\n"));
    EXPECT_EQ(entries(), QStringList{QStringLiteral("setup.rds")});
}

TEST_F(AtomicWrite, AFailureAtAnyStepLeavesTheOldFileAndNoTemporaryFile) {
    const std::pair<WriteStep, int> cases[] = {
        {WriteStep::Create, EACCES},
        {WriteStep::Write, ENOSPC},
        {WriteStep::Sync, EIO},
        {WriteStep::Rename, EROFS},
    };
    for (const auto& [failing, error] : cases) {
        // The hook is asked at each step and returns the errno to inject, or 0 to let that step
        // run.
        const int result = writeFileAtomically(
            path, "new contents", [&](WriteStep step) { return step == failing ? error : 0; });
        // The injected error is returned as is; since the old file survives each failure, every
        // iteration starts from the same state.
        EXPECT_EQ(result, error) << int(failing);
        EXPECT_EQ(readAll(path), QByteArray("old contents\r\n")) << int(failing);
        EXPECT_EQ(entries(), QStringList{QStringLiteral("setup.rds")}) << int(failing);
    }
}

TEST_F(AtomicWrite, AVanishedFolderIsReportedAsAMissingPath) {
    // The RAID subfolder is never created.
    const QString gone = dir.filePath(QStringLiteral("RAID/setup.rds"));
    const int error = writeFileAtomically(gone, "new");
    EXPECT_EQ(error, ENOENT);
    // With the folder flag set, ENOENT maps to 76.
    EXPECT_EQ(runTimeErrorForErrno(error, true), 76);
    EXPECT_FALSE(QFile::exists(gone));
}

TEST(RunTimeErrors, ErrnoValuesMapOntoTheConsoleTable) {
    // The flag only changes ENOENT here: 76 when it is set and 53 when it is not; every other
    // value is shown only with it set.
    const std::tuple<int, bool, int> cases[] = {
        {ENOENT, true, 76}, {ENOENT, false, 53},      {ENOTDIR, true, 76}, {EACCES, true, 70},
        {EPERM, true, 70},  {ENOSPC, true, 61},       {EDQUOT, true, 61},  {EIO, true, 57},
        {ENOMEM, true, 7},  {ENAMETOOLONG, true, 64}, {EROFS, true, 75},   {EISDIR, true, 75},
    };
    for (const auto& [error, folder, number] : cases)
        EXPECT_EQ(runTimeErrorForErrno(error, folder), number) << error;
}

} // namespace
} // namespace kes::raid
