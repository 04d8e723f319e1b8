/*
 * Tests the copying of a flash diskette into a named level folder under a BIOS folder, from a
 * plain folder or from a FAT image read with mtools. The top-level start-up files are left out,
 * while everything else, including same-named files deeper down, is copied. The fixture builds the
 * diskette, images and old levels in one temporary folder. makeLevel's optional progress,
 * copy-fault and removal-fault callbacks let the tests count progress and inject errno values per
 * relative file name. Other tests cover the level-name rules and the removable-device check
 * against a made-up kernel tree.
 */
#include "support/files.h"
#include "support/gui/qtprinters.h"
#include "tools/flashcopy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

namespace kes {
namespace {

using flash::Source;

// Every entry below the folder, relative, sorted; folders end in "/".
QStringList tree(const QString& folder) {
    // Recurses with names sorted at each level. A folder's entry "X/" comes just before its
    // contents "X/...", so whole trees compare as single lists. Hidden and System entries are
    // included, so nothing left behind escapes a comparison.
    QStringList out;
    const QDir dir(folder);
    for (const QFileInfo& e : dir.entryInfoList(
             QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name)) {
        if (e.isDir()) {
            out << e.fileName() + u'/';
            for (const QString& below : tree(e.filePath()))
                out << e.fileName() + u'/' + below;
        } else {
            out << e.fileName();
        }
    }
    return out;
}

// Points MTOOLSRC at /dev/null so no user configuration changes how mtools reads the image, and
// sets MTOOLS_SKIP_CHECK. The result is true only if the program ends within 20 seconds, normally,
// with exit code 0.
bool run(const QString& program, const QStringList& args) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MTOOLSRC"), QStringLiteral("/dev/null"));
    env.insert(QStringLiteral("MTOOLS_SKIP_CHECK"), QStringLiteral("1"));
    p.setProcessEnvironment(env);
    p.start(program, args);
    return p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

class FlashCopyTest : public ::testing::Test {
protected:
    QString path(const QString& relative) const { return dir.filePath(relative); }
    void file(const QString& relative, const QByteArray& bytes) {
        const QString p = path(relative);
        // Parent folders are created first, so nested paths such as UTIL/DEEP can be written in
        // one call.
        QDir().mkpath(QFileInfo(p).absolutePath());
        ASSERT_TRUE(test::writeFile(p, bytes)) << p.toStdString();
    }
    // A diskette as a maker ships it: start-up files (in mixed case), the flash program,
    // start-up file names below the top level (kept), a subfolder two deep.
    void makeDiskette(const QString& root) {
        // The six top-level files before FLASH.EXE are the start-up files that no copy keeps.
        // config.sys is in lower case, so leaving them out does not depend on case.
        file(root + QStringLiteral("/AUTOEXEC.BAT"), "@echo off\r\nflash\r\n");
        file(root + QStringLiteral("/config.sys"), "FILES=20\r\n");
        file(root + QStringLiteral("/COMMAND.COM"), QByteArray(5000, 'c'));
        file(root + QStringLiteral("/MSDOS.SYS"), "x");
        file(root + QStringLiteral("/KQLBIO.COM"), "b");
        file(root + QStringLiteral("/KQLDOS.COM"), "d");
        file(root + QStringLiteral("/FLASH.EXE"), QByteArray(30000, 'f'));
        file(root + QStringLiteral("/KQ13.ROM"), QByteArray(131072, 'r'));
        file(root + QStringLiteral("/UTIL/AUTOEXEC.BAT"), "kept");
        file(root + QStringLiteral("/UTIL/DEEP/README.TXT"), "read me");
    }
    // In tree()'s order, so a level's listing can be compared with it directly.
    const QStringList kept{QStringLiteral("FLASH.EXE"),  QStringLiteral("KQ13.ROM"),
                           QStringLiteral("UTIL/"),      QStringLiteral("UTIL/AUTOEXEC.BAT"),
                           QStringLiteral("UTIL/DEEP/"), QStringLiteral("UTIL/DEEP/README.TXT")};

    // A 1.44 MB FAT image with the diskette above on it, labelled FLASH13.
    QString makeImage() {
        // The source tree sits in "imgsrc" inside the temporary folder.
        makeDiskette(QStringLiteral("imgsrc"));
        const QString image = path(QStringLiteral("flash.ima"));
        // -C creates the image file, -f 1440 gives its size, -v sets the label that readLabel must
        // return, and "::" with -i addresses the image itself.
        EXPECT_TRUE(run(QStringLiteral("mformat"),
                        {QStringLiteral("-C"), QStringLiteral("-f"), QStringLiteral("1440"),
                         QStringLiteral("-v"), QStringLiteral("FLASH13"), QStringLiteral("-i"),
                         image, QStringLiteral("::")}));
        // -s copies folders recursively. Each top-level entry is named, and all land in the
        // image's root "::/".
        QStringList args{QStringLiteral("-s"), QStringLiteral("-i"), image};
        for (const QString& name :
             QDir(path(QStringLiteral("imgsrc")))
                 .entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name))
            args << path(QStringLiteral("imgsrc/") + name);
        args << QStringLiteral("::/");
        EXPECT_TRUE(run(QStringLiteral("mcopy"), args));
        return image;
    }
    // An old level with one file of its own, for the checks that it stays whole.
    void makeOldLevel(const QString& name) {
        file(QStringLiteral("BIOS/") + name + QStringLiteral("/OLD.ROM"), "old");
    }

    Source folder(const QString& relative) const {
        Source s;
        s.kind = Source::Kind::Folder;
        s.path = path(relative);
        return s;
    }
    QString base() const { return path(QStringLiteral("BIOS")); }

    QTemporaryDir dir;
};

TEST(FlashLevelName, LevelTextRules) {
    const struct {
        const char* text;
        const char* name; // nullptr: refused
    } cases[] = {
        {"kq13", "KQ13"},       {"KQ13", "KQ13"},         {"a b", "A_B"},
        {"A_1", "A_1"},         {"ABCDEFGH", "ABCDEFGH"}, {"X", "X"},
        {"COM10", "COM10"},     {"CONX", "CONX"},         {"", nullptr},
        {"ABCDEFGHI", nullptr}, {"..", nullptr},          {".", nullptr},
        {"A/B", nullptr},       {"A\\B", nullptr},        {"A.B", nullptr},
        {"A-B", nullptr},       {"1ABC", nullptr},        {"_ABC", nullptr},
        {" AB", nullptr},       {"CON", nullptr},         {"con", nullptr},
        {"NUL", nullptr},       {"PRN", nullptr},         {"AUX", nullptr},
        {"COM1", nullptr},      {"LPT9", nullptr},        {"\xc3\x89T\xc3\x89", nullptr},
    };
    for (const auto& c : cases) {
        const std::optional<QString> got = flash::levelName(QString::fromUtf8(c.text));
        if (c.name)
            EXPECT_EQ(got, std::optional<QString>(QString::fromLatin1(c.name))) << c.text;
        else
            EXPECT_EQ(got, std::nullopt) << c.text;
    }
}

// The level name "kq13" is given in lower case, and the folder made is KQ13.
TEST_F(FlashCopyTest, ATreeIsCopiedWholeWithoutTheStartupFilesOfItsTopLevel) {
    makeDiskette(QStringLiteral("disk"));
    qint64 lastDone = -1, lastTotal = -1;
    const flash::Result r =
        flash::makeLevel(folder(QStringLiteral("disk")), base(), QStringLiteral("kq13"),
                         [&](qint64 done, qint64 total) {
                             lastDone = done;
                             lastTotal = total;
                         });
    ASSERT_EQ(r.error, 0) << r.detail.toStdString();
    EXPECT_EQ(r.levelDir, path(QStringLiteral("BIOS/KQ13")));
    // The base then holds only KQ13 with exactly the kept entries: no top-level start-up file, but
    // UTIL/AUTOEXEC.BAT is there.
    EXPECT_EQ(
        tree(base()), QStringList{QStringLiteral("KQ13/")} + [&] {
            QStringList l;
            for (const QString& k : kept)
                l << QStringLiteral("KQ13/") + k;
            return l;
        }());
    EXPECT_EQ(test::contentOf(path(QStringLiteral("BIOS/KQ13/KQ13.ROM"))), QByteArray(131072, 'r'));
    EXPECT_EQ(test::contentOf(path(QStringLiteral("BIOS/KQ13/UTIL/AUTOEXEC.BAT"))), "kept");
    // The last progress call reports done equal to total, here both 10.
    EXPECT_EQ(lastTotal, 10);
    EXPECT_EQ(lastDone, 10);
}

TEST_F(FlashCopyTest, AFatImageIsReadWithoutMountingIt) {
    const QString image = makeImage();
    Source s = flash::imageSource(image);
    QString label;
    EXPECT_EQ(flash::readLabel(s, label), 0);
    EXPECT_EQ(label, QStringLiteral("FLASH13"));
    // The image gives the same level as the folder source, without mounting anything.
    const flash::Result r = flash::makeLevel(s, base(), QStringLiteral("KQ13"));
    ASSERT_EQ(r.error, 0) << r.detail.toStdString();
    QStringList expected{QStringLiteral("KQ13/")};
    for (const QString& k : kept)
        expected << QStringLiteral("KQ13/") + k;
    EXPECT_EQ(tree(base()), expected);
    EXPECT_EQ(test::contentOf(path(QStringLiteral("BIOS/KQ13/FLASH.EXE"))), QByteArray(30000, 'f'));
    EXPECT_EQ(test::contentOf(path(QStringLiteral("BIOS/KQ13/UTIL/DEEP/README.TXT"))), "read me");
}

TEST_F(FlashCopyTest, AnExistingLevelIsReplacedOnlyByACompleteCopy) {
    makeDiskette(QStringLiteral("disk"));
    makeOldLevel(QStringLiteral("kq13")); // spelt in lower case by someone else
    const flash::Result r =
        flash::makeLevel(folder(QStringLiteral("disk")), base(), QStringLiteral("KQ13"));
    // The copy succeeds although a folder "kq13" is already there.
    ASSERT_EQ(r.error, 0);
    const QStringList entries = tree(base());
    EXPECT_EQ(entries.first(), QStringLiteral("KQ13/"));
    EXPECT_FALSE(entries.contains(QStringLiteral("KQ13/OLD.ROM")));
    EXPECT_TRUE(entries.contains(QStringLiteral("KQ13/FLASH.EXE")));
    // Only KQ13/ and the kept entries remain, so the lower-case old folder and its OLD.ROM are
    // gone, not left beside the new one.
    EXPECT_EQ(entries.size(), kept.size() + 1) << entries.join(u' ').toStdString();
}

// Every failure half-way: the error comes back, the old level is as it was, and no copy or
// temporary folder is left beside it.
TEST_F(FlashCopyTest, AFailureHalfWayLeavesNoLevelAndTheOldOneWhole) {
    makeDiskette(QStringLiteral("disk"));
    const QString image = makeImage();

    // A FAT whose chain for the second file stops at a bad cluster, and an image cut short
    // after its first files: mcopy itself reports neither.
    const QByteArray whole = test::contentOf(image);
    QByteArray badFat = whole;
    for (const int fat : {512, 512 + 9 * 512}) {
        badFat[fat + 4] = char((uchar(badFat[fat + 4]) & 0x0F) | 0x70); // cluster 3: bad
        badFat[fat + 5] = char(0xFF);
    }
    ASSERT_TRUE(test::writeFile(path(QStringLiteral("badfat.ima")), badFat));
    // Only the first 40000 bytes of the good image.
    ASSERT_TRUE(test::writeFile(path(QStringLiteral("short.ima")), whole.left(40000)));
    // As large as a 1440 KiB image, 1474560 bytes, but with no FAT structure at all.
    ASSERT_TRUE(test::writeFile(path(QStringLiteral("notfat.ima")), QByteArray(1474560, 'x')));

    const struct {
        const char* what;
        Source source;
        flash::CopyFault fault;
        int error;
    } cases[] = {
        {"damaged FAT", flash::imageSource(path(QStringLiteral("badfat.ima"))), {}, 57},
        {"truncated image", flash::imageSource(path(QStringLiteral("short.ima"))), {}, 57},
        {"not a FAT image", flash::imageSource(path(QStringLiteral("notfat.ima"))), {}, 57},
        {"missing image", flash::imageSource(path(QStringLiteral("none.ima"))), {}, 53},
        {"disk full on one file", folder(QStringLiteral("disk")),
         [](const QString& name) { return name == QStringLiteral("KQ13.ROM") ? ENOSPC : 0; }, 61},
        {"unreadable file", folder(QStringLiteral("disk")),
         [](const QString& name) {
             return name == QStringLiteral("UTIL/DEEP/README.TXT") ? EIO : 0;
         },
         57},
        {"medium removed", folder(QStringLiteral("gone")), {}, 71},
    };
    // The old level is made once, so every case must leave it whole for the next.
    makeOldLevel(QStringLiteral("KQ13"));
    for (const auto& c : cases) {
        const flash::Result r =
            flash::makeLevel(c.source, base(), QStringLiteral("KQ13"), {}, c.fault);
        EXPECT_EQ(r.error, c.error) << c.what;
        EXPECT_EQ(tree(base()),
                  (QStringList{QStringLiteral("KQ13/"), QStringLiteral("KQ13/OLD.ROM")}))
            << c.what;
        EXPECT_EQ(test::contentOf(path(QStringLiteral("BIOS/KQ13/OLD.ROM"))), "old") << c.what;
        // A new level fails the same way and leaves nothing.
        const flash::Result fresh =
            flash::makeLevel(c.source, base(), QStringLiteral("NEW1"), {}, c.fault);
        // Only a nonzero error is required for a fresh level, and no BIOS/NEW1 may appear.
        EXPECT_NE(fresh.error, 0) << c.what;
        EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("BIOS/NEW1")))) << c.what;
    }
}

// A tree that cannot be removed whole (the replaced level, or the temporary copy of a failed
// one) is reported with what was left; the rest of it is still removed and the level is made
// or kept as without the fault.
TEST_F(FlashCopyTest, ATreeLeftInPartByItsRemovalIsReported) {
    makeDiskette(QStringLiteral("disk"));
    makeOldLevel(QStringLiteral("KQ13"));
    file(QStringLiteral("BIOS/KQ13/SUB/HELD.ROM"), "held");
    file(QStringLiteral("BIOS/KQ13/SUB/GONE.ROM"), "gone");
    // Removal faults get names relative to the tree being removed, so "SUB/HELD.ROM" is matched
    // inside the old level.
    const flash::RemoveFault held = [](const QString& name) {
        return name == QStringLiteral("SUB/HELD.ROM") ? EBUSY : 0;
    };
    flash::Result r = flash::makeLevel(folder(QStringLiteral("disk")), base(),
                                       QStringLiteral("KQ13"), {}, {}, held);
    ASSERT_EQ(r.error, 0);
    ASSERT_FALSE(r.notRemoved.isEmpty());
    // The leftover tree is moved to a folder directly in the base, beside the level.
    EXPECT_EQ(QFileInfo(r.notRemoved).absolutePath(), base());
    // Only the held file and its folder remain. GONE.ROM and OLD.ROM were still removed.
    EXPECT_EQ(tree(r.notRemoved),
              (QStringList{QStringLiteral("SUB/"), QStringLiteral("SUB/HELD.ROM")}));
    // The new level is complete despite the fault.
    EXPECT_EQ(tree(base() + QStringLiteral("/KQ13")), kept);

    // A failed copy (the third file) whose temporary folder cannot be removed whole: the
    // error, the one file held back left in it, and the level as it was.
    ASSERT_TRUE(QDir(r.notRemoved).removeRecursively());
    int copied = 0;
    QString first;
    r = flash::makeLevel(
        folder(QStringLiteral("disk")), base(), QStringLiteral("KQ13"), {},
        [&copied](const QString&) { return ++copied == 3 ? EIO : 0; },
        [&first](const QString& name) {
            if (first.isEmpty()) first = name;
            return name == first ? EBUSY : 0;
        });
    // The same error as the unreadable-file case above.
    EXPECT_EQ(r.error, 57);
    ASSERT_FALSE(r.notRemoved.isEmpty());
    QStringList left = tree(r.notRemoved);
    // Folder entries are dropped, leaving just the one held file.
    left.removeIf([](const QString& e) { return e.endsWith(u'/'); });
    EXPECT_EQ(left, QStringList{first});
    EXPECT_EQ(tree(base() + QStringLiteral("/KQ13")), kept);

    // Without a fault nothing is left and nothing is reported.
    ASSERT_TRUE(QDir(r.notRemoved).removeRecursively());
    r = flash::makeLevel(folder(QStringLiteral("disk")), base(), QStringLiteral("KQ13"));
    EXPECT_EQ(r.error, 0);
    // With no fault, notRemoved stays empty.
    EXPECT_TRUE(r.notRemoved.isEmpty());
    EXPECT_EQ(tree(base()).first(), QStringLiteral("KQ13/"));
    EXPECT_EQ(tree(base()).size(), kept.size() + 1);
}

TEST_F(FlashCopyTest, AnInvalidLevelReachesNoPath) {
    makeDiskette(QStringLiteral("disk"));
    // Each name is refused by levelName, and the call returns error 64.
    for (const char* level : {"..", "A/B", "CON", "ABCDEFGHI", ""}) {
        const flash::Result r =
            flash::makeLevel(folder(QStringLiteral("disk")), base(), QString::fromLatin1(level));
        EXPECT_EQ(r.error, 64) << level;
    }
    // The base folder is never even created.
    EXPECT_FALSE(QFileInfo::exists(base()));
    // The whole temporary folder holds exactly one FLASH.EXE, the diskette's own, so nothing was
    // copied anywhere.
    EXPECT_EQ(tree(path(QString())).filter(QStringLiteral("FLASH.EXE")).size(), 1);
}

TEST(FlashVolumes, RemovableByTheKernelsFlagOfTheDisk) {
    QTemporaryDir dir;
    // An empty flag writes no "removable" file, as for the partitions.
    const auto make = [&](const QString& rel, const QByteArray& removable) {
        QDir().mkpath(dir.filePath(rel));
        if (!removable.isEmpty()) {
            ASSERT_TRUE(
                test::writeFile(dir.filePath(rel + QStringLiteral("/removable")), removable));
        }
    };
    // The kernel's layout: devices/<disk>/<partition>, and class/block links to each.
    make(QStringLiteral("devices/sdb"), "1\n");
    make(QStringLiteral("devices/sdb/sdb1"), {});
    make(QStringLiteral("devices/sda"), "0\n");
    make(QStringLiteral("devices/sda/sda1"), {});
    make(QStringLiteral("devices/mmcblk0"), "0\n");
    QDir().mkpath(dir.filePath(QStringLiteral("block")));
    // Each link in block/ is named after the last path part, so block/sdb1 points into
    // devices/sdb/sdb1, whose parent holds the disk's flag.
    for (const char* link : {"sdb", "sdb/sdb1", "sda", "sda/sda1", "mmcblk0"}) {
        const QString target = dir.filePath(QStringLiteral("devices/") + QString::fromLatin1(link));
        ASSERT_TRUE(QFile::link(
            target, dir.filePath(QStringLiteral("block/") + QFileInfo(target).fileName())));
    }
    const QString sys = dir.filePath(QStringLiteral("block"));
    const struct {
        const char* device;
        bool removable;
    } cases[] = {
        {"/dev/sdb1", true},     {"/dev/sdb", true},   {"/dev/sda1", false}, {"/dev/sda", false},
        {"/dev/mmcblk0", false}, {"/dev/sdc1", false}, {"tmpfs", false},     {"", false}};
    for (const auto& c : cases)
        EXPECT_EQ(flash::isRemovableDevice(QString::fromLatin1(c.device), sys), c.removable)
            << c.device;
}

} // namespace
} // namespace kes
