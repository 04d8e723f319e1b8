// Importing and exporting through the site window's commands with the built-in engine on a
// temporary site: every kind of bad input ends with 0, 13 or 31 and its message, the good
// rows are in, the bad ones are in the log beside the file with their line numbers, and the
// systems already stored stay as they were. Exports keep the chosen name and leave no
// partial file.
#include "console/context.h"
#include "console/kessite.h"
#include "integration/realsite.h"
#include "localengine/localengine.h"
#include "support/gui/scriptedservices.h"
#include "systems/databasetransfer.h"

#include "support/gui/treerows.h"
#include <QAction>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>

namespace kes {
namespace {

using I32 = std::int32_t;

// Drives the site window's import and export commands over a RealSite and compares the engine's
// records byte for byte. SetUp creates the import folder, opens the engine, stores two systems
// carrying a comment, a BIOS password and key bytes, then builds the window and installs the
// transfer commands. stored() snapshots every system by name as its bytes, so each case can show
// that older records are untouched. The import test feeds each case's file through the scripted
// file chooser, expects one prompt with the matching text, and checks the new names, the tree's
// row count and the log lines.
const QString kImportTitle = QStringLiteral("Kestrane - Database Import");
const QString kExportTitle = QStringLiteral("Kestrane - Database Export");
// The CRLF header most cases start with; the no-header case omits it on purpose.
const QByteArray kHeader = "Name,Address,Comment,Location\r\n";

class TransferThroughTheConsole : public ::testing::Test, protected RealSite {
protected:
    void SetUp() override {
        ASSERT_TRUE(QDir().mkpath(files()));
        ASSERT_TRUE(open());
        addSystem(QStringLiteral("OLD_1"), QStringLiteral("00A0C9000001"));
        addSystem(QStringLiteral("OLD_2"), QStringLiteral("00A0C9000002"));
        site = std::make_unique<KesSite>(context);
        installDatabaseTransfers(context, *site);
        site->activateFirstTime();
    }

    // The folder name holds a space, so every path quoted in a message carries it too.
    QString files() const { return root.path() + QStringLiteral("/Import Files"); }
    QString file(const QString& name) const { return files() + u'/' + name; }

    I32 addSystem(const QString& name, const QString& address) {
        SystemRecord r;
        SystemDiffRecord d;
        I32 key = 0;
        std::uint8_t mode = ClientMode::New;
        EXPECT_EQ(engine.GetFullClientDetails(key, r, mode, d), 0);
        r.setName(name);
        r.setAddress(address);
        r.setComment(QStringLiteral("stored before"));
        // These secrets are stored here so the export test can show they never reach the exported
        // file.
        r.setBiosPassword(QStringLiteral("Sesame4711"));
        r.setPowerOnPasswordKeysBytes(QByteArray("\x1f\x1e\x30KEYS9Z"));
        EXPECT_EQ(engine.PutFullClientDetails(key, r, d), 0);
        return key;
    }
    // Every system the engine holds, by name, as its bytes.
    std::map<QString, QByteArray> stored() {
        std::map<QString, QByteArray> out;
        I32 cursor = 0;
        // Same cursor walk as in the search test; the map is keyed by Name, so two systems sharing
        // a name would keep only the first.
        while (engine.GetNextClientByProfile(cursor, UnassignedSystems) == 0 && cursor != 0) {
            SystemRecord r;
            SystemDiffRecord d;
            I32 key = cursor;
            std::uint8_t mode = ClientMode::Read;
            EXPECT_EQ(engine.GetFullClientDetails(key, r, mode, d), 0);
            out.emplace(r.Name(), r.toBytes());
        }
        return out;
    }
    int unassignedRows() const {
        return siteTree(site, QStringLiteral("treSiteClient"))->topLevelItemCount();
    }
    // ASSERT inside a void helper ends only this helper, not the test.
    static void write(const QString& path, const QByteArray& bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }
    static QByteArray read(const QString& path) {
        QFile f(path);
        // A missing or unreadable file reads as empty.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    std::unique_ptr<KesSite> site;
};

TEST_F(TransferThroughTheConsole, EveryBadInputEndsWithItsAnswerAndMessage) {
    const QString utf16Text = QStringLiteral(
        "Name,Address,Comment\r\nWIDE_1,00B0C9000001,\"gr\u00fc\u00dfe \u20ac\"\r\n");
    // The two mark bytes, then utf16Text's code units copied raw; size() counts 16-bit units, so
    // each character costs two bytes.
    QByteArray utf16("\xFF\xFE");
    utf16 += QByteArray(reinterpret_cast<const char*>(utf16Text.utf16()), utf16Text.size() * 2);

    // One import run: what the file holds, the expected answer, the names new afterwards and the
    // starts of the expected log lines.
    struct Case {
        const char* what;
        std::optional<QByteArray> content; // none: nothing there when the import runs
        I32 answer;
        std::vector<QString> imported; // names new in the engine afterwards
        std::vector<QString> logLines; // each the start of a log line, in order
        // Only the folder case overrides the default name.
        QString name = QStringLiteral("in.txt");
    };
    const std::vector<Case> cases = {
        {"empty", QByteArray(), 13, {}, {QStringLiteral("File ")}},
        {"binary",
         QByteArray("\x7F"
                    "ELF\x02\x01\x01\0\0\0\0",
                    12) +
             QByteArray(5000, '\0'),
         13,
         {},
         {QStringLiteral("File ")}},
        {"UTF-16 with its mark", utf16, 0, {QStringLiteral("WIDE_1")}, {}},
        {"a 10 MB line between good rows",
         kHeader + "GOOD_1,00B0C9000011,a,b\r\nHUGE,00B0C9000012," + QByteArray(10 << 20, 'z') +
             ",b\r\nGOOD_2,00B0C9000013,c,d\r\n",
         13,
         {QStringLiteral("GOOD_1"), QStringLiteral("GOOD_2")},
         {QStringLiteral("Line 3: the row is longer than 1048576 bytes")}},
        {"duplicates in the file and against the database",
         kHeader + "DUP_1,00B0C9000021,,\r\n"
                   "dup_1,00B0C9000022,,\r\n"
                   "DUP_2,00b0c9000021,,\r\n"
                   "old_1,00B0C9000023,,\r\n"
                   "NEW_1,00a0c9000002,,\r\n",
         13,
         {QStringLiteral("DUP_1")},
         {QStringLiteral("Line 3: Name \"dup_1\" is in use"),
          QStringLiteral("Line 4: Address \"00B0C9000021\" is in use"),
          QStringLiteral("Line 5: Name \"old_1\" is in use"),
          QStringLiteral("Line 6: Address \"00A0C9000002\" is in use")}},
        {"hostile text",
         kHeader + "HOST_1,00B0C9000031,\"100% 'sure', \"\"quoted\"\"\r\n%s%n; DROP TABLE x;--\","
                   "\"a,b\"\r\n"
                   "HOST_2,00B0C9000032,\"bell\x07\",x\r\n"
                   "HOST_3,00B0C9000033,it's,\"\"\"\"\r\n"
                   "HOST_4,00B0C9000034,bad\"quote,x\r\n",
         13,
         {QStringLiteral("HOST_1"), QStringLiteral("HOST_3")},
         {QStringLiteral("Line 4: Comment holds control characters"),
          QStringLiteral("Line 6: a quote stands inside a field")}},
        {"removed between the dialog and the import",
         std::nullopt,
         13,
         {},
         {QStringLiteral("File ")}},
        {"a folder given as the file",
         std::nullopt,
         13,
         {},
         {QStringLiteral("File ")},
         QStringLiteral("folder.txt")},
        {"a file without its header line",
         QByteArray("ROW_1,00B0C9000041\r\n"),
         13,
         {},
         {QStringLiteral("File ")}},
    };
    // Makes folder.txt a folder, so that case chooses a directory.
    QDir().mkpath(file(QStringLiteral("folder.txt")));
    const QString log = file(QStringLiteral("ZBERROR.LOG"));
    std::map<QString, QByteArray> before = stored();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing the log and in.txt at each start lets a case see only its own log, and leaves
        // nothing to import for the removed-file case.
        QFile::remove(log);
        QFile::remove(file(QStringLiteral("in.txt")));
        if (c.content) write(file(c.name), *c.content);
        const QString chosen = file(c.name);
        services.files.choose(chosen);
        // Success names the chosen file; any failure names the log beside it.
        const QString text =
            c.answer == 0
                ? QStringLiteral("Data imported successfully from ") + chosen + u'.'
                : QStringLiteral(
                      "Error occurred while importing data.  Details have been recorded in ") +
                      log + u'.';
        services.prompter.expect(kImportTitle, text, Prompter::Ok);
        site->findChild<QAction*>(QStringLiteral("mnuSiteImportClients"))->trigger();
        // No answer left pending means the expected prompt was shown exactly as scripted.
        EXPECT_EQ(services.prompter.pendingAnswers(), 0);

        const std::map<QString, QByteArray> after = stored();
        // Every system stored before the case is still there with identical bytes.
        for (const auto& [name, bytes] : before) {
            ASSERT_EQ(after.count(name), 1u) << name.toStdString();
            EXPECT_EQ(after.at(name), bytes) << name.toStdString();
        }
        std::vector<QString> added;
        // Names come out in the map's sorted order, so each expected list is written in that
        // order, such as GOOD_1 before GOOD_2.
        for (const auto& [name, bytes] : after)
            if (!before.count(name)) added.push_back(name);
        EXPECT_EQ(added, c.imported);
        // The unassigned tree must hold one row per stored system, so the window was refreshed
        // after the import.
        EXPECT_EQ(unassignedRows(), int(after.size()));

        if (c.logLines.empty()) {
            EXPECT_FALSE(QFile::exists(log));
        } else {
            const QStringList lines =
                QString::fromLatin1(read(log)).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
            ASSERT_EQ(std::size_t(lines.size()), c.logLines.size()) << read(log).left(400).data();
            for (std::size_t i = 0; i < c.logLines.size(); ++i)
                EXPECT_TRUE(lines[qsizetype(i)].startsWith(c.logLines[i]))
                    << lines[qsizetype(i)].toStdString();
            // A whole-file failure logs one line naming the chosen file.
            if (c.logLines[0] == QStringLiteral("File ")) {
                EXPECT_TRUE(lines[0].startsWith(QStringLiteral("File ") + chosen +
                                                QStringLiteral(" was not imported: ")));
            }
        }
        // Later cases compare against a state that includes this case's imports.
        before = after;
    }
    const std::map<QString, QByteArray> all = stored();
    SystemRecord wide = *SystemRecord::fromBytes(all.at(QStringLiteral("WIDE_1")));
    EXPECT_EQ(wide.Comment(), QStringLiteral("gr\u00fc\u00dfe \u20ac"));
    SystemRecord hostile = *SystemRecord::fromBytes(all.at(QStringLiteral("HOST_1")));
    // Doubled quotes come back single, the CRLF inside the quotes is kept, and the percent signs
    // and SQL-like text are stored as plain characters.
    EXPECT_EQ(hostile.Comment(),
              QStringLiteral("100% 'sure', \"quoted\"\r\n%s%n; DROP TABLE x;--"));
    EXPECT_EQ(hostile.Location(), QStringLiteral("a,b"));
    EXPECT_EQ(SystemRecord::fromBytes(all.at(QStringLiteral("HOST_3")))->Location(),
              QStringLiteral("\""));
    EXPECT_TRUE(context.databasesChanged);
}

// The chosen file's folder does not exist, so the log cannot be written; the message still names
// the log path in that folder, and the engine is unchanged.
TEST_F(TransferThroughTheConsole, ALogThatCannotBeWrittenIs31NamingWhereItWasMeant) {
    // The folder of the file is gone by the time the import runs.
    const QString gone = root.path() + QStringLiteral("/Gone Folder/in.txt");
    services.files.choose(gone);
    services.prompter.expect(
        kImportTitle,
        QStringLiteral("An error or errors occurred during this process and an additional error "
                       "occurred while attempting to record details in the error log file ") +
            root.path() + QStringLiteral("/Gone Folder/ZBERROR.LOG."),
        Prompter::Ok);
    const auto before = stored();
    site->findChild<QAction*>(QStringLiteral("mnuSiteImportClients"))->trigger();
    EXPECT_EQ(services.prompter.pendingAnswers(), 0);
    EXPECT_EQ(stored(), before);
    // Nothing went to the current folder.
    EXPECT_FALSE(QFile::exists(QDir::current().filePath(QStringLiteral("ZBERROR.LOG"))));
}

TEST_F(TransferThroughTheConsole, ExportKeepsTheNameWritesNoSecretsAndLeavesNoPartialFile) {
    const QString target = file(QStringLiteral("Site Export.Txt"));
    services.files.choose(target);
    services.prompter.expect(kExportTitle, QStringLiteral("Creating ") + target, Prompter::Ok);
    services.prompter.expect(kExportTitle, target + QStringLiteral(" created successfully."),
                             Prompter::Ok);
    site->findChild<QAction*>(QStringLiteral("mnuSiteExportClients"))->trigger();
    EXPECT_EQ(services.prompter.pendingAnswers(), 0);
    // Hidden files are listed too, so a leftover temporary file would show up beside the export.
    EXPECT_EQ(QDir(files()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("Site Export.Txt")});
    const QByteArray exported = read(target);
    EXPECT_TRUE(exported.contains("OLD_1"));
    // Neither the password nor the key bytes appear, whether as plain text or as hex in either
    // case.
    EXPECT_FALSE(exported.contains("Sesame4711"));
    EXPECT_FALSE(exported.contains("KEYS9Z"));
    EXPECT_FALSE(exported.toUpper().contains(QByteArray("KEYS9Z").toHex().toUpper()));

    // Onto a folder that has vanished: the engine's failure is reported, and no file appears.
    const QString lost = root.path() + QStringLiteral("/Vanished/Profiles.TXT");
    services.files.choose(lost);
    services.prompter.expect(kExportTitle, QStringLiteral("Creating ") + lost, Prompter::Ok);
    services.prompter.expect(
        kExportTitle, QStringLiteral("Error occurred while creating the database export file."),
        Prompter::Ok);
    site->findChild<QAction*>(QStringLiteral("mnuSiteExportProfiles"))->trigger();
    EXPECT_EQ(services.prompter.pendingAnswers(), 0);
    // A failed export leaves no file and does not create the missing folder.
    EXPECT_FALSE(QFile::exists(lost));
    EXPECT_FALSE(QDir(root.path() + QStringLiteral("/Vanished")).exists());
}

} // namespace
} // namespace kes
