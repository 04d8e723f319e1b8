/*
 * Tests SiteFolders, which turns server names into folders under a servers root, provisions a
 * server's folder layout and maps UNC-style texts to local paths. Name handling is checked through
 * bareServerName, and root selection through the KESTRANE_HOME and KESTRANE_SHARES variables.
 * prepareServer is checked for its first provisioning, for a second run that restores what is
 * missing and keeps edits, for a site already in use, for case-insensitive matching of existing
 * folders, and for refusals. Each fixture test builds SiteFolders with explicit "data" and
 * "servers" roots inside a fresh QTemporaryDir, so the environment plays no part. The servers root
 * itself only appears once prepareServer succeeds.
 */
#include "localengine/store/sitefolders.h"

#include "engine/engine.h"
#include "imaging/disposalpattern.h"
#include "localengine/store/codelist.h"

#include "support/files.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <optional>

namespace kes {
namespace {

using test::contentOf;
using test::modeOf;
using test::writeFile;

// The eight default scripts expected under KST/DEFAULTS: each must be mode 0600 and byte-equal to
// the built-in data named "defaults/" plus the file name.
const char* const kScripts[] = {"savea.mns",    "saveb.mns",    "saveold.mns",    "savenew.mns",
                                "restorea.mns", "restoreb.mns", "restoreold.mns", "restorenew.mns"};

// Sets an environment variable for the scope, putting back what was there.
class EnvGuard {
public:
    // The old value is recorded only when the variable is set, so the destructor can tell "was set
    // to empty" apart from "was unset" and restore whichever it was.
    EnvGuard(const char* name, const QByteArray& value) : name_(name) {
        if (qEnvironmentVariableIsSet(name)) old_ = qgetenv(name);
        qputenv(name, value);
    }
    // With no recorded value the variable is removed rather than set to empty, because an empty
    // value and an unset one can lead the code under test down different paths.
    ~EnvGuard() {
        if (old_)
            qputenv(name_, *old_);
        else
            qunsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the guard; every caller here passes a
    // string literal.
    const char* name_;
    // Empty means the variable was not set when the guard was made.
    std::optional<QByteArray> old_;
};

// Gives each test an empty temporary folder with the data root at "data" and the servers root at
// "servers" inside it.
class SiteFoldersTest : public ::testing::Test {
protected:
    // An ASSERT in SetUp ends the test before its body runs, so no test touches a temporary folder
    // that could not be made.
    void SetUp() override { ASSERT_TRUE(tmp_.isValid()); }

    QString servers() const { return tmp_.filePath(QStringLiteral("servers")); }
    // Each call builds a new SiteFolders from explicit roots, which take precedence over the
    // environment (see the roots test below).
    SiteFolders folders() const {
        return SiteFolders(tmp_.filePath(QStringLiteral("data")), servers());
    }

    QTemporaryDir tmp_;
};

// Leading and trailing slashes or backslashes and surrounding spaces are stripped. Any separator
// left inside, a space, a semicolon, a non-ASCII letter, or a name of "." or ".." gives an empty
// result. For example, the C++ text "\\\\\\\\srv-01\\\\" is four backslashes, then srv-01, then
// two backslashes, which strips down to "srv-01". The last case is "é" written as UTF-8 bytes, and
// it is refused.
TEST(SiteFolderNames, BareServerName) {
    const struct {
        const char* text;
        const char* bare;
    } cases[] = {
        {"NAME", "NAME"},
        {"\\\\Name", "Name"},
        {"\\\\\\\\srv-01\\\\", "srv-01"},
        {"//host.example_1/", "host.example_1"},
        {"  \\\\Pc7  ", "Pc7"},
        {"", ""},
        {"\\\\", ""},
        {".", ""},
        {"\\\\..", ""},
        {"a/b", ""},
        {"\\\\srv\\share", ""},
        {"has space", ""},
        {"semi;colon", ""},
        {"caf\xC3\xA9", ""},
    };
    // Streaming the input text names the failing case, since all cases share one assertion.
    for (const auto& c : cases)
        EXPECT_EQ(SiteFolders::bareServerName(QString::fromUtf8(c.text)), QString::fromUtf8(c.bare))
            << c.text;
}

// The local name must pass through bareServerName unchanged, because prepareServer and the UNC
// texts take it as it is.
TEST(SiteFolderNames, LocalServerNameIsUsable) {
    const QString local = SiteFolders::localServerName();
    EXPECT_FALSE(local.isEmpty());
    EXPECT_EQ(SiteFolders::bareServerName(local), local);
}

// Each block scopes its guards, so both variables are put back before the next block sets them
// again. An empty KESTRANE_HOME acts like an unset one, and an empty KESTRANE_SHARES makes the
// servers root "<data root>/servers".
TEST(SiteFolderRoots, EnvironmentChoosesTheRoots) {
    {
        EnvGuard home("KESTRANE_HOME", "/srv/kes-home");
        EnvGuard shares("KESTRANE_SHARES", "");
        // Only the data root comes from KESTRANE_HOME here; the servers root below is derived from
        // it by appending "/servers".
        EXPECT_EQ(SiteFolders::defaultDataRoot(), QStringLiteral("/srv/kes-home"));
        const SiteFolders f;
        EXPECT_EQ(f.dataRoot(), QStringLiteral("/srv/kes-home"));
        EXPECT_EQ(f.serversRoot(), QStringLiteral("/srv/kes-home/servers"));
    }
    {
        EnvGuard home("KESTRANE_HOME", "");
        EnvGuard shares("KESTRANE_SHARES", "/mnt/shares");
        // Only the suffix is compared, because the part before "/kestrane" depends on the host.
        EXPECT_TRUE(SiteFolders::defaultDataRoot().endsWith(QStringLiteral("/kestrane")));
        EXPECT_EQ(SiteFolders().serversRoot(), QStringLiteral("/mnt/shares"));
        // Roots given by the caller win over the environment.
        EXPECT_EQ(SiteFolders(QStringLiteral("/d"), QStringLiteral("/s")).serversRoot(),
                  QStringLiteral("/s"));
    }
}

// First provisioning of the local server. The servers root, the server folder and its KST, RPL and
// VELD$$ folders, plus seven KST subfolders, must all be mode 0700. The scripts and the code list
// must be mode 0600. systemBaseFolder answers with native separators, while productText and
// rplText answer in the UNC form "\\\\name\\KST\\" with a trailing backslash.
TEST_F(SiteFoldersTest, LocalServerIsProvisionedOwnerOnly) {
    SiteFolders f = folders();
    const QString local = SiteFolders::localServerName();
    ASSERT_EQ(f.prepareServer(local), EngineCode::Ok);

    const QString server = servers() + u'/' + local;
    const QString kst = server + QStringLiteral("/KST");
    EXPECT_EQ(f.systemBaseFolder(local), QDir::toNativeSeparators(kst));
    EXPECT_EQ(f.productText(local), QStringLiteral("\\\\") + local + QStringLiteral("\\KST\\"));
    EXPECT_EQ(f.rplText(local), QStringLiteral("\\\\") + local + QStringLiteral("\\RPL\\"));

    for (const QString& folder : {servers(), server, kst, server + QStringLiteral("/RPL"),
                                  server + QStringLiteral("/VELD$$")})
        EXPECT_EQ(modeOf(folder), 0700) << qPrintable(folder);
    for (const char* name : {"BIOS", "EC", "RAID", "PQImages", "DEFAULTS", "LOGIN", "IMGWIZ"})
        EXPECT_EQ(modeOf(kst + u'/' + QLatin1String(name)), 0700) << name;
    for (const char* name : kScripts) {
        const QString path = kst + QStringLiteral("/DEFAULTS/") + QLatin1String(name);
        EXPECT_EQ(modeOf(path), 0600) << name;
        // The provisioned scripts must be byte-identical to the built-in data, so any change to
        // the built-in defaults shows up here.
        EXPECT_EQ(contentOf(path), builtInData(QStringLiteral("defaults/") + QLatin1String(name)))
            << name;
    }
    EXPECT_EQ(modeOf(kst + QStringLiteral("/ZBCODE.LST")), 0600);
    EXPECT_EQ(contentOf(kst + QStringLiteral("/ZBCODE.LST")), CodeList::builtIn());
    // Loading the written code list checks that it is usable, not merely present.
    EXPECT_TRUE(CodeList::load(kst + QStringLiteral("/ZBCODE.LST")));

    // The databases and the settings file are left to the engine.
    const QStringList files = QDir(kst).entryList(QDir::Files, QDir::Name);
    // KST must hold exactly the code list and the three disposal pattern files, sorted by name; no
    // database or settings file is created at this stage.
    EXPECT_EQ(files, (QStringList{QStringLiteral("ZBCODE.LST"), QStringLiteral("ZBSCRUBH.GTF"),
                                  QStringLiteral("ZBSCRUBL.GTF"), QStringLiteral("ZBSCRUBM.GTF")}));
}

// A second provisioning must restore a deleted folder, script and code list, while keeping an
// edited script untouched. Calling it with the upper-case name must resolve to the same server
// folder.
TEST_F(SiteFoldersTest, ProvisioningAgainAddsWhatIsMissingAndKeepsEdits) {
    SiteFolders f = folders();
    const QString local = SiteFolders::localServerName();
    ASSERT_EQ(f.prepareServer(local), EngineCode::Ok);
    const QString kst = f.systemBaseFolder(local);
    const QString script = kst + QStringLiteral("/DEFAULTS/savea.mns");
    ASSERT_TRUE(writeFile(script, "; our own backup steps\n"));
    ASSERT_TRUE(QDir(kst + QStringLiteral("/LOGIN")).removeRecursively());
    ASSERT_TRUE(QFile::remove(kst + QStringLiteral("/DEFAULTS/restoreb.mns")));
    ASSERT_TRUE(QFile::remove(kst + QStringLiteral("/ZBCODE.LST")));

    // In another spelling of the same name, and twice.
    ASSERT_EQ(f.prepareServer(local.toUpper()), EngineCode::Ok);
    ASSERT_EQ(f.prepareServer(local), EngineCode::Ok);
    EXPECT_EQ(contentOf(script), QByteArray("; our own backup steps\n"));
    EXPECT_EQ(modeOf(kst + QStringLiteral("/LOGIN")), 0700);
    EXPECT_EQ(modeOf(kst + QStringLiteral("/DEFAULTS/restoreb.mns")), 0600);
    EXPECT_EQ(contentOf(kst + QStringLiteral("/ZBCODE.LST")), CodeList::builtIn());
    // A single entry proves the upper-case call reused the existing folder instead of making a
    // second one, which a case-sensitive file system would otherwise allow.
    EXPECT_EQ(QDir(servers()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{local});
}

// Once ZBCLIENT.INI exists the site counts as in use: a deleted code list is not written again,
// and the settings file keeps its bytes.
TEST_F(SiteFoldersTest, ASiteInUseIsNotFilledInAgain) {
    SiteFolders f = folders();
    const QString local = SiteFolders::localServerName();
    ASSERT_EQ(f.prepareServer(local), EngineCode::Ok);
    const QString kst = f.systemBaseFolder(local);
    ASSERT_TRUE(writeFile(kst + QStringLiteral("/ZBCLIENT.INI"), "[Site]\n"));
    ASSERT_TRUE(QFile::remove(kst + QStringLiteral("/ZBCODE.LST")));
    ASSERT_EQ(f.prepareServer(local), EngineCode::Ok);
    EXPECT_FALSE(QFileInfo::exists(kst + QStringLiteral("/ZBCODE.LST")));
    EXPECT_EQ(contentOf(kst + QStringLiteral("/ZBCLIENT.INI")), QByteArray("[Site]\n"));
}

// Converts the built-in pattern text to QByteArray so it can be compared with the file's raw
// bytes.
QByteArray builtInPattern(imaging::DisposalLevel level) {
    return QByteArray::fromStdString(imaging::builtInDisposalPattern(level));
}

// Disposal patterns follow a different rule from the code list. They are written at the first
// provisioning and must parse, and on a site in use a missing pattern is written again. An
// administrator's file is never replaced, even when it does not parse.
TEST_F(SiteFoldersTest, DisposalPatternsAreWrittenWhenMissingAndEditsKept) {
    using imaging::DisposalLevel;
    SiteFolders f = folders();
    const QString local = SiteFolders::localServerName();
    ASSERT_EQ(f.prepareServer(local), EngineCode::Ok);
    const QString kst = f.systemBaseFolder(local);
    const QString quick = kst + QStringLiteral("/ZBSCRUBL.GTF");
    const QString medium = kst + QStringLiteral("/ZBSCRUBM.GTF");
    const QString high = kst + QStringLiteral("/ZBSCRUBH.GTF");
    // Each pair binds a pattern file to its level; SCOPED_TRACE adds the file path to any failure
    // inside the loop.
    for (const auto& [file, level] :
         {std::pair{quick, DisposalLevel::Quick}, std::pair{medium, DisposalLevel::Medium},
          std::pair{high, DisposalLevel::High}}) {
        SCOPED_TRACE(file.toStdString());
        const QByteArray text = contentOf(file);
        EXPECT_EQ(text, builtInPattern(level));
        EXPECT_TRUE(imaging::parseDisposalPattern(text.toStdString()).ok);
        EXPECT_EQ(modeOf(file), 0600);
    }

    // The site comes into use; an administrator edits one pattern, and one goes missing (as
    // on a site made before the patterns were provisioned).
    ASSERT_TRUE(writeFile(kst + QStringLiteral("/ZBCLIENT.INI"), "[Site]\n"));
    const QByteArray edited = "Version=1\nPass=Pattern 55AA Verify\nPass=Random\n";
    ASSERT_TRUE(writeFile(medium, edited));
    ASSERT_TRUE(QFile::remove(high));
    ASSERT_TRUE(QFile::remove(kst + QStringLiteral("/ZBCODE.LST")));
    ASSERT_EQ(f.prepareServer(local), EngineCode::Ok);
    EXPECT_EQ(contentOf(medium), edited);
    EXPECT_EQ(contentOf(high), builtInPattern(DisposalLevel::High));
    EXPECT_EQ(contentOf(quick), builtInPattern(DisposalLevel::Quick));
    // Unlike the patterns, the code list of a site in use is not replaced.
    EXPECT_FALSE(QFileInfo::exists(kst + QStringLiteral("/ZBCODE.LST")));

    // Even a malformed pattern of the administrator's stays as it is (the agent refuses it).
    ASSERT_TRUE(writeFile(quick, "zero everything\n"));
    ASSERT_EQ(f.prepareServer(local), EngineCode::Ok);
    EXPECT_EQ(contentOf(quick), QByteArray("zero everything\n"));
}

// A lower-case zbscrubh.gtf already counts as the High pattern: no upper-case copy is added and
// its bytes are kept, while the Quick and Medium files are still written. QDir::Name sorts
// case-sensitively, so upper-case names come first in the expected list.
TEST_F(SiteFoldersTest, DisposalPatternsInAnotherSpellingAreKept) {
    ASSERT_TRUE(QDir().mkpath(servers() + QStringLiteral("/Depot/KST")));
    ASSERT_TRUE(writeFile(servers() + QStringLiteral("/Depot/KST/zbscrubh.gtf"),
                          "Version=1\nPass=Byte FF\n"));
    SiteFolders f = folders();
    ASSERT_EQ(f.prepareServer(QStringLiteral("Depot")), EngineCode::Ok);
    const QDir kst(servers() + QStringLiteral("/Depot/KST"));
    EXPECT_EQ(
        kst.entryList({QStringLiteral("*.gtf"), QStringLiteral("*.GTF")}, QDir::Files, QDir::Name),
        (QStringList{QStringLiteral("ZBSCRUBL.GTF"), QStringLiteral("ZBSCRUBM.GTF"),
                     QStringLiteral("zbscrubh.gtf")}));
    EXPECT_EQ(contentOf(kst.filePath(QStringLiteral("zbscrubh.gtf"))),
              QByteArray("Version=1\nPass=Byte FF\n"));
}

// An existing "Depot/Kst" is found for "DEPOT". The missing RPL and VELD$$ folders are made beside
// it in their own spelling, not a second KST. Returned texts use the server spelling found on
// disk; productText still says KST, while systemBaseFolder gives the on-disk "Kst". rplText also
// accepts a name with leading backslashes.
TEST_F(SiteFoldersTest, ExistingServerIsFoundWithoutRegardToCase) {
    ASSERT_TRUE(QDir().mkpath(servers() + QStringLiteral("/Depot/Kst/BIOS")));
    SiteFolders f = folders();
    ASSERT_EQ(f.prepareServer(QStringLiteral("DEPOT")), EngineCode::Ok);

    const QString server = servers() + QStringLiteral("/Depot");
    EXPECT_EQ(
        QDir(server).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
        (QStringList{QStringLiteral("Kst"), QStringLiteral("RPL"), QStringLiteral("VELD$$")}));
    EXPECT_TRUE(QFileInfo(server + QStringLiteral("/Kst/DEFAULTS/savenew.mns")).isFile());
    EXPECT_EQ(f.productText(QStringLiteral("depot")), QStringLiteral("\\\\Depot\\KST\\"));
    EXPECT_EQ(f.rplText(QStringLiteral("\\\\DePoT")), QStringLiteral("\\\\Depot\\RPL\\"));
    EXPECT_EQ(f.systemBaseFolder(QStringLiteral("depot")),
              QDir::toNativeSeparators(server + QStringLiteral("/Kst")));
}

// Refusals answer ServerUnusable. The first three create nothing, not even the servers root.
TEST_F(SiteFoldersTest, UnknownOrUnusableServersAreRefused) {
    SiteFolders f = folders();
    // "not-" plus the local name is a well-formed name, but it is neither the local server nor an
    // existing folder, so this case shows that only the local server is created from nothing.
    EXPECT_EQ(f.prepareServer(QStringLiteral("not-") + SiteFolders::localServerName()),
              EngineCode::ServerUnusable);
    EXPECT_EQ(f.prepareServer(QStringLiteral("..")), EngineCode::ServerUnusable);
    EXPECT_EQ(f.prepareServer(QString()), EngineCode::ServerUnusable);
    EXPECT_FALSE(QFileInfo::exists(servers()));

    // A server "folder" that is a file, and a layout whose folder cannot be made.
    ASSERT_TRUE(QDir().mkpath(servers() + QStringLiteral("/Blocked")));
    // A file sits where the KST folder should be, so the layout cannot be completed.
    ASSERT_TRUE(writeFile(servers() + QStringLiteral("/Blocked/KST"), "not a folder"));
    EXPECT_EQ(f.prepareServer(QStringLiteral("blocked")), EngineCode::ServerUnusable);
    // The server folder itself is a plain file, so the server cannot be used.
    ASSERT_TRUE(writeFile(servers() + QStringLiteral("/Plain"), "not a folder"));
    EXPECT_EQ(f.prepareServer(QStringLiteral("Plain")), EngineCode::ServerUnusable);
}

// When the servers root is a file, even the local server cannot be provisioned.
TEST_F(SiteFoldersTest, LocalServerCannotBeMadeUnderAFile) {
    ASSERT_TRUE(writeFile(servers(), "not a folder"));
    SiteFolders f = folders();
    EXPECT_EQ(f.prepareServer(SiteFolders::localServerName()), EngineCode::ServerUnusable);
}

// For UNC texts, each component is matched to an existing entry without regard to case, and
// unmatched components keep their spelling. "." and doubled separators vanish, and forward slashes
// work as separators. In these cases ".." removes a component but never the server or share named
// first, and at the very top it is dropped. Texts that are not UNC only have their backslashes
// turned into slashes.
TEST_F(SiteFoldersTest, NativePath) {
    ASSERT_TRUE(QDir().mkpath(servers() + QStringLiteral("/Srv/Kst/BIOS")));
    ASSERT_TRUE(writeFile(servers() + QStringLiteral("/Srv/Kst/BIOS/Flash.Bin"), "x"));
    const SiteFolders f = folders();
    const QString root = servers();

    // UNC texts, expected under the servers root.
    const struct {
        const char* text;
        const char* path;
    } unc[] = {
        {"\\\\name\\KST\\bios", "/name/KST/bios"},
        {"\\\\srv\\KST\\bios", "/Srv/Kst/BIOS"},
        {"\\\\SRV\\kst\\Bios\\FLASH.BIN", "/Srv/Kst/BIOS/Flash.Bin"},
        {"\\\\srv\\KST\\", "/Srv/Kst/"},
        {"\\\\srv\\KST\\New\\Sub", "/Srv/Kst/New/Sub"},
        {"\\\\srv\\KST\\bios\\..\\EC", "/Srv/Kst/EC"},
        {"\\\\srv\\KST\\.\\bios\\\\flash.bin", "/Srv/Kst/BIOS/Flash.Bin"},
        {"\\\\srv\\KST\\..\\..\\..\\etc\\passwd", "/Srv/Kst/etc/passwd"},
        {"\\\\srv\\..\\..\\etc", "/Srv/etc"},
        {"\\\\..\\..\\etc", "/etc"},
        {"\\\\srv/kst/bios", "/Srv/Kst/BIOS"},
    };
    // Every UNC result is expected under the servers root, so root is prefixed to the expected
    // relative path.
    for (const auto& c : unc)
        EXPECT_EQ(f.nativePath(QLatin1String(c.text)), root + QLatin1String(c.path)) << c.text;

    // Other texts keep their spelling apart from the separators.
    const struct {
        const char* text;
        const char* path;
    } other[] = {
        {"", ""},
        {"C:\\Tools\\Edit.exe", "C:/Tools/Edit.exe"},
        {"relative\\Kst\\BIOS", "relative/Kst/BIOS"},
        {"\\single\\lead", "/single/lead"},
    };
    // Non-UNC texts are not placed under the root: a single leading backslash gives an absolute
    // path and a drive-letter text stays as written.
    for (const auto& c : other)
        EXPECT_EQ(f.nativePath(QLatin1String(c.text)), QLatin1String(c.path)) << c.text;

    // An absolute path has its existing components matched, the rest kept.
    EXPECT_EQ(f.nativePath(root + QStringLiteral("/SRV/KST/bios/New")),
              root + QStringLiteral("/Srv/Kst/BIOS/New"));
    EXPECT_EQ(f.nativePath(root + QStringLiteral("/Srv/Kst/BIOS")),
              root + QStringLiteral("/Srv/Kst/BIOS"));
}

} // namespace
} // namespace kes
