/*
 * Tests three helpers for the count file kept in a shared image folder. sharedFolderOf cuts a UNC
 * image path back to its folder. isWizardImagePath accepts only the wizard's exact path form under
 * a base. adjustSharedCount raises or lowers the number on the first line of SHARED.CNT. The
 * fixture gives each test a fresh temporary folder; its write and read helpers let a test seed the
 * file beforehand and see its exact bytes afterwards.
 */
#include "profiles/sharedcount.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kes {
namespace {

// The first path has its sixth backslash just before "image.ZBI", so the folder is everything
// before it. The second path stops at five backslashes and yields nullopt, as does an empty
// string.
TEST(SharedFolder, IsTheTextBeforeTheSixthBackslash) {
    EXPECT_EQ(sharedFolderOf(QStringLiteral("\\\\SRV\\KST\\IMGWIZ\\XP01\\image.ZBI")),
              QStringLiteral("\\\\SRV\\KST\\IMGWIZ\\XP01"));
    EXPECT_EQ(sharedFolderOf(QStringLiteral("\\\\SRV\\KST\\IMGWIZ\\image.ZBI")), std::nullopt);
    EXPECT_EQ(sharedFolderOf(QString()), std::nullopt);
}

// A lower-case server and folder are still accepted, so matching ignores case. The rejected forms
// are: a missing subfolder, a folder other than IMGWIZ, one level too deep, an empty subfolder, a
// drive path and another server.
TEST(SharedFolder, OnlyTheWizardsFormIsCounted) {
    const QString base = QStringLiteral("\\\\SRV\\KST\\");
    EXPECT_TRUE(isWizardImagePath(QStringLiteral("\\\\SRV\\KST\\IMGWIZ\\XP01\\a.ZBI"), base));
    EXPECT_TRUE(isWizardImagePath(QStringLiteral("\\\\srv\\kst\\imgwiz\\XP01\\a.ZBI"), base));
    for (const char* text :
         {"\\\\SRV\\KST\\IMGWIZ\\a.ZBI", "\\\\SRV\\KST\\OTHER\\XP01\\a.ZBI",
          "\\\\SRV\\KST\\IMGWIZ\\XP01\\deeper\\a.ZBI", "\\\\SRV\\KST\\IMGWIZ\\\\a.ZBI",
          "C:\\KST\\IMGWIZ\\XP01\\x\\a.ZBI", "\\\\OTHER\\KST\\IMGWIZ\\XP01\\a.ZBI"})
        EXPECT_FALSE(isWizardImagePath(QString::fromLatin1(text), base)) << text;
}

class SharedCount : public ::testing::Test {
protected:
    QString file() const { return dir.filePath(QStringLiteral("SHARED.CNT")); }
    void write(const QByteArray& bytes) {
        QFile f(file());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QByteArray read() const {
        QFile f(file());
        // "<missing>" stands in for an absent file, so a test can tell "no file" apart from an
        // empty one.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    QTemporaryDir dir;
};

// A new file is written with CRLF after the number.
TEST_F(SharedCount, MissingFileStartsAtZeroWhenRaised) {
    const CountResult r = adjustSharedCount(dir.path(), 1);
    EXPECT_EQ(r.end, CountEnd::Done);
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(read(), QByteArray("1\r\n"));
}

// Lowering a count that has no file reports Missing and must not create one.
TEST_F(SharedCount, MissingFileIsNotMadeWhenLowered) {
    EXPECT_EQ(adjustSharedCount(dir.path(), -1).end, CountEnd::Missing);
    EXPECT_EQ(read(), QByteArray("<missing>"));
}

// The rewrite keeps only the new number, so the "notes" line is dropped.
TEST_F(SharedCount, OnlyTheFirstLineCounts) {
    write("4\r\nnotes\r\n");
    const CountResult r = adjustSharedCount(dir.path(), -1);
    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(read(), QByteArray("3\r\n"));
}

TEST_F(SharedCount, UnreadableCountIsLeftAsItIs) {
    // An empty file, a leading blank line and a word all give Unreadable, and the file's bytes
    // stay exactly as they were.
    for (const QByteArray& bytes : {QByteArray(""), QByteArray("\r\n2\r\n"), QByteArray("two")}) {
        write(bytes);
        EXPECT_EQ(adjustSharedCount(dir.path(), 1).end, CountEnd::Unreadable);
        EXPECT_EQ(read(), bytes);
    }
}

TEST_F(SharedCount, FailedWriteIsReportedAndLeavesNoFile) {
    // The folder "gone" does not exist, so the write fails with a nonzero error code and nothing
    // appears at that path.
    const QString gone = dir.filePath(QStringLiteral("gone"));
    const CountResult r = adjustSharedCount(gone, 1);
    EXPECT_EQ(r.end, CountEnd::WriteFailed);
    EXPECT_NE(r.error, 0);
    EXPECT_FALSE(QFileInfo::exists(gone));
}

} // namespace
} // namespace kes
