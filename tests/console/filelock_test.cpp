/*
 * Tests a file lock that only one FileLock object can hold at a time, and a prompter that answers
 * message boxes from a script file and logs each one. The lock is taken on an existing file
 * without cutting its contents. Release with true deletes the file only for the holder, and a
 * missing folder gives a failure rather than a busy lock.
 */
#include "console/filelock.h"
#include "console/fileprompter.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kes {
namespace {

TEST(FileLock, OneHolderAtATimeAndTheFileIsNeverTruncated) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ZORBLOCK.KEY"));
    QFile existing(path);
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("contents");
    existing.close();

    FileLock first, second;
    ASSERT_EQ(first.acquire(path), FileLock::Result::Taken);
    EXPECT_EQ(second.acquire(path), FileLock::Result::HeldElsewhere);
    EXPECT_FALSE(second.held());
    second.release(true); // holds nothing: must not delete the holder's file
    EXPECT_TRUE(QFileInfo::exists(path));
    ASSERT_TRUE(existing.open(QIODevice::ReadOnly));
    EXPECT_EQ(existing.readAll(), QByteArray("contents"));
    existing.close();

    // Only the holder's release removes the file; after that the other object can take the lock,
    // creating the file anew.
    first.release(true);
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_EQ(second.acquire(path), FileLock::Result::Taken);
    EXPECT_TRUE(QFileInfo::exists(path));
}

TEST(FileLock, AMissingFolderIsAFailureNotAHolder) {
    QTemporaryDir dir;
    FileLock lock;
    EXPECT_EQ(lock.acquire(dir.filePath(QStringLiteral("no/such/ZORBLOCK.KEY"))),
              FileLock::Result::Failed);
    EXPECT_FALSE(lock.held());
}

TEST(FilePrompter, AnswersFromTheScriptThenDefaultsAndLogsEveryBox) {
    QTemporaryDir dir;
    const QString script = dir.filePath(QStringLiteral("answers"));
    const QString log = dir.filePath(QStringLiteral("log"));
    QFile f(script);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Answers are read one per line and matched without regard to case, so cancel answers the
    // first box.
    f.write("cancel\nYes\n");
    f.close();
    FilePrompter prompter(script, log);
    EXPECT_EQ(prompter.show(Prompter::Icon::Question, QStringLiteral("T"), QStringLiteral("a\nb"),
                            Prompter::Ok | Prompter::Cancel, Prompter::Ok),
              Prompter::Cancel);
    // "Yes" is not offered: the default button answers.
    EXPECT_EQ(prompter.show(Prompter::Icon::Critical, QStringLiteral("K"), QStringLiteral("c"),
                            Prompter::Ok, Prompter::Ok),
              Prompter::Ok);
    // The script has run out, so the default button answers.
    EXPECT_EQ(prompter.show(Prompter::Icon::None, QString(), QStringLiteral("d"),
                            Prompter::Yes | Prompter::No, Prompter::No),
              Prompter::No);
    QFile written(log);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    // Each log line holds icon, title, text and answer separated by tabs. A newline in the text is
    // written as backslash n, and an empty title leaves an empty field.
    EXPECT_EQ(written.readAll(), QByteArray("Question\tT\ta\\nb\tCancel\n"
                                            "Critical\tK\tc\tOk\n"
                                            "None\t\td\tNo\n"));
}

} // namespace
} // namespace kes
