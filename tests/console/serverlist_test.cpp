/*
 * Tests the server list. ServerListFile reads a shipped INI file in the program folder, or a user
 * copy in the config folder that takes its place once it is written. readServerNames returns the
 * stored names and reports gaps through the prompter. storeServerChoice adds a new name and writes
 * the show-list check box. It warns when the tenth name is added and refuses an eleventh. The
 * fixture gives each test its own temporary folders and a ScriptedPrompter, so unused expected
 * prompts fail at the end of each test.
 */
#include "console/serverlist.h"
#include "platform/ini.h"
#include "support/gui/scriptedservices.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kes {
namespace {

// True only when the value starts with "yes" or "true" in any case; a leading space, "1" or a
// shorter prefix gives false.
TEST(ShowServerListValue, StartsWithYesOrTrueInAnyCase) {
    const std::pair<const char*, bool> cases[] = {
        {"yes", true},  {"Yes", true},    {"YESTERDAY", true}, {"TRUE...", true},
        {"true", true}, {"Truest", true}, {"No", false},       {"1", false},
        {"", false},    {" yes", false},  {"False", false},    {"ye", false},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(showServerListValue(QString::fromLatin1(value)), expected) << value;
}

class ServerListTest : public ::testing::Test {
protected:
    // Only the program folder is made; the config folder is left missing, so tests can see it
    // created or block it.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        QDir().mkpath(programFolder());
    }
    QString programFolder() const { return dir.filePath(QStringLiteral("program")); }
    QString configFolder() const { return dir.filePath(QStringLiteral("config")); }
    ServerListFile file() const { return ServerListFile(programFolder(), configFolder()); }
    void writeShipped(const QByteArray& text) {
        QFile f(programFolder() + QStringLiteral("/ZBSERVER.INI"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    // Builds a [ServerNames] section with Count and the names ServerName1 to ServerNameN, each set
    // to \\SRVi (four backslashes in C++ make two); stored(2) ends with ServerName2=\\SRV2.
    QByteArray stored(int count) {
        QByteArray text =
            "[ServerNames]\nShowServerListDialog=Yes\nCount=" + QByteArray::number(count) + "\n";
        for (int i = 1; i <= count; ++i)
            text +=
                "ServerName" + QByteArray::number(i) + "=\\\\SRV" + QByteArray::number(i) + "\n";
        return text;
    }

    QTemporaryDir dir;
    ScriptedPrompter prompter;
};

// With no file at all, the list is shown, DefaultVal is off, Count is 0 and no names or prompts
// come up.
TEST_F(ServerListTest, DefaultsWithoutAnyFile) {
    ServerListFile list = file();
    EXPECT_TRUE(list.showServerList());
    EXPECT_FALSE(list.defaultVal());
    EXPECT_EQ(list.count(), 0);
    EXPECT_TRUE(readServerNames(list, prompter).isEmpty());
}

// Stricter than showServerListValue: only "true", in any case, turns DefaultVal on. Each pass
// rewrites the file, and file() builds a new reader to read it.
TEST_F(ServerListTest, DefaultValIsSetOnlyByTrue) {
    for (const auto& [value, expected] : {std::pair{"true", true}, std::pair{"TRUE", true},
                                          std::pair{"Yes", false}, std::pair{"truex", false}}) {
        writeShipped(QByteArray("[Console]\nDefaultVal=") + value + "\n");
        EXPECT_EQ(file().defaultVal(), expected) << value;
    }
}

TEST_F(ServerListTest, WritesGoToTheUserCopyWhichIsReadFirst) {
    writeShipped(stored(2));
    ServerListFile list = file();
    // The program folder is made read-only so that any write beside the program would fail; write
    // access is given back so the temporary folder can be removed.
    QFile::setPermissions(programFolder(), QFile::ReadOwner | QFile::ExeOwner);
    QStringList names = readServerNames(list, prompter);
    // false is the check box value, which showServerList reports below.
    storeServerChoice(list, names, QStringLiteral("\\\\NewOne"), false, prompter);
    QFile::setPermissions(programFolder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    EXPECT_TRUE(prompter.shown().empty());
    EXPECT_EQ(list.readPath(), list.userPath());
    EXPECT_EQ(list.count(), 3);
    EXPECT_EQ(list.name(1), QStringLiteral("\\\\SRV1")) << "the shipped names are kept";
    EXPECT_EQ(list.name(3), QStringLiteral("\\\\NewOne")) << "the case typed is kept";
    EXPECT_FALSE(list.showServerList());
    // The shipped file is read directly, without ServerListFile, to prove its Count is still 2.
    EXPECT_EQ(IniFile(list.shippedPath())
                  .readInt(QStringLiteral("ServerNames"), QStringLiteral("Count"), 0),
              2)
        << "the file beside the program is never written";
}

TEST_F(ServerListTest, AKnownNameChangesNeitherCountNorNames) {
    // Server names are the same whatever their case: a name stored in another case is known.
    for (const char* chosen : {"\\\\SRV2", "\\\\srv2", "\\\\Srv3"}) {
        SCOPED_TRACE(chosen);
        writeShipped(stored(3));
        QFile::remove(configFolder() + QStringLiteral("/ZBSERVER.INI"));
        ServerListFile list = file();
        QStringList names = readServerNames(list, prompter);
        storeServerChoice(list, names, QString::fromLatin1(chosen), true, prompter);
        EXPECT_EQ(list.count(), 3);
        EXPECT_EQ(names, QStringList({"\\\\SRV1", "\\\\SRV2", "\\\\SRV3"}));
        EXPECT_EQ(list.name(2), QStringLiteral("\\\\SRV2")) << "the stored spelling is kept";
        // A slot past Count reads as an empty string.
        EXPECT_EQ(list.name(4), QString());
        EXPECT_TRUE(prompter.shown().empty());
    }
}

TEST_F(ServerListTest, TheTenthNameIsStoredAfterItsWarning) {
    writeShipped(stored(9));
    ServerListFile list = file();
    QStringList names = readServerNames(list, prompter);
    // The tenth name brings up a warning but is still stored.
    prompter.expect(QStringLiteral("Kestrane"),
                    QStringLiteral("This is the 10th server name being saved.  KST only saves "
                                   "the first ten server names."),
                    Prompter::Ok);
    storeServerChoice(list, names, QStringLiteral("TENTH"), true, prompter);
    EXPECT_EQ(list.count(), 10);
    EXPECT_EQ(list.name(10), QStringLiteral("TENTH"));
}

TEST_F(ServerListTest, AnEleventhNameIsNotStored) {
    writeShipped(stored(10));
    ServerListFile list = file();
    QStringList names = readServerNames(list, prompter);
    ASSERT_EQ(names.size(), 10);
    prompter.expect(QStringLiteral("Kestrane"),
                    QStringLiteral("You have previously reached the limit of ten server names.  "
                                   "KST cannot store this name."),
                    Prompter::Ok);
    // With ten names already stored, the eleventh is refused and the list is left unchanged.
    storeServerChoice(list, names, QStringLiteral("ELEVENTH"), false, prompter);
    EXPECT_EQ(list.count(), 10);
    EXPECT_EQ(list.name(11), QString());
    EXPECT_EQ(names.size(), 10);
    EXPECT_FALSE(list.showServerList()) << "the check box is written in every case";
}

TEST_F(ServerListTest, AnEmptySlotShowsTheFailureAndTheRestIsRead) {
    // ServerName2 is missing: the gap is reported once, and the names that remain are still
    // returned in order.
    writeShipped("[ServerNames]\nCount=3\nServerName1=A\nServerName3=C\n");
    prompter.expect(QStringLiteral("Kestrane"), QStringLiteral("Failed to open ZBSERVER.INI"),
                    Prompter::Ok);
    EXPECT_EQ(readServerNames(file(), prompter), QStringList({"A", "C"}));
}

TEST_F(ServerListTest, AFailedWriteIsReported) {
    // The config folder cannot be made: a file stands in its place.
    QFile blocker(configFolder());
    // A plain file at the config path makes the folder impossible to create, so writing the user
    // copy fails.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    ServerListFile list = file();
    QStringList names;
    prompter.expect(QStringLiteral("Kestrane"), QStringLiteral("Failed to open ZBSERVER.INI"),
                    Prompter::Ok);
    storeServerChoice(list, names, QStringLiteral("ONE"), true, prompter);
    // When the write fails, the new name is not added to the caller's list.
    EXPECT_TRUE(names.isEmpty());
}

} // namespace
} // namespace kes
