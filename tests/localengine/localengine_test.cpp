/*
 * Each test drives a LocalEngine over its own temporary data root, provisioned and opened in
 * SetUp, and checks one behaviour through the engine's public calls, return codes and stored
 * records. The helpers store systems and profiles the way a caller does: a Get call in New mode
 * hands out a blank record, and a Put call stores it and writes the new key back. Many tests close
 * and reopen a database, or start a second LocalEngine on the same root, to tell what reaches the
 * disk from what lives only in the session. Others write files directly, such as raw bytes, a
 * foreign SQLite file, a cut code list or settings leftovers, then check the engine's answer and
 * what it did to those files.
 */
#include "engine/compatibility.h"
#include "engine/tables.h"
#include "imaging/disposalpattern.h"
#include "localengine/localengine.h"
#include "localengine/store/agentrecords.h"
#include "localengine/store/fieldtable.h"
#include "localengine/store/systemstore.h"
#include "platform/enginestring.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <optional>

#include <fcntl.h>
#include <unistd.h>

namespace kes {
namespace {

// A fresh site in a temporary data root: the local server, provisioned and open.
class LocalEngineTest : public ::testing::Test {
protected:
    // Settings are read before either database is opened, and on a fresh root this read is what
    // provisions the local server. An ASSERT failure here stops the test before its body can run
    // against half-opened state.
    void SetUp() override {
        // QTemporaryDir can fail to create its folder, and every later path would then point
        // nowhere.
        ASSERT_TRUE(dir.isValid());
        // The engine is held through a pointer so that tests can close it or keep using it while
        // they build second LocalEngine objects on the same root as locals.
        engine = std::make_unique<LocalEngine>(LocalEngine::Options{dir.path(), {}});
        ASSERT_EQ(engine->GetINIFile(settings), 0);
        ASSERT_EQ(engine->OpenProfilesDatabase(), 0);
        ASSERT_EQ(engine->OpenClientsDatabase(), 0);
    }

    // Builds the path of a file in the current server's system base folder, where the tests find
    // ZBCLIENT.DBS, ZBPROF.DBS, ZBCLIENT.INI, ZBCODE.LST and the disposal patterns; for example,
    // "ZBCLIENT.DBS" yields that base + "/ZBCLIENT.DBS".
    QString dbPath(const char* file) const {
        return engine->folders().systemBaseFolder(engine->currentServer()) + u'/' +
               QLatin1String(file);
    }

    // Stores a new system and answers its key.
    std::int32_t addSystem(const QString& address, const QString& location = {}) {
        // EXPECT rather than ASSERT throughout the helper, because gtest's ASSERT macros only
        // compile in functions that return void.
        SystemRecord r;
        SystemDiffRecord d;
        std::int32_t key = 0;
        std::uint8_t mode = ClientMode::New;
        // Key 0 with mode New only prepares a blank record with the next free name; nothing is
        // stored until the Put below.
        EXPECT_EQ(engine->GetFullClientDetails(key, r, mode, d), 0);
        r.setAddress(address);
        r.setLocation(location);
        // The Put writes the key it assigned back into key, which is why the key is passed by
        // reference and then checked to be nonzero.
        EXPECT_EQ(engine->PutFullClientDetails(key, r, d), 0);
        EXPECT_NE(key, 0);
        return key;
    }

    // Same two-step pattern for profiles; the final 0 given to Put leaves assigned systems alone,
    // while 1 marks them for processing (see ReprepareMarksAssignedSystemsForProcessing).
    std::int32_t addProfile(const QString& name, std::uint8_t type = ProfileType::OsClone) {
        ProfileRecord p;
        std::int32_t handle = 0;
        // The handle starts at 0 so that New mode gives out a fresh one.
        EXPECT_EQ(engine->GetFullProfileDetails(handle, p, ProfileMode::New), 0);
        p.setProfileName(name);
        p.setProfileType(type);
        EXPECT_EQ(engine->PutFullProfileDetails(handle, p, 0), 0);
        EXPECT_NE(handle, 0);
        return handle;
    }

    // Mode Read with a known key fills r; the difference record is filled too but is dropped. On
    // failure the EXPECT records it and a default record is returned.
    SystemRecord read(std::int32_t key) {
        SystemRecord r;
        SystemDiffRecord d;
        std::uint8_t mode = ClientMode::Read;
        EXPECT_EQ(engine->GetFullClientDetails(key, r, mode, d), 0);
        return r;
    }

    // Walks one list of systems, named by a profile handle or by UnassignedSystems or
    // SearchResults, and returns the keys in the engine's order.
    std::vector<std::int32_t> walk(std::int32_t profile) {
        std::vector<std::int32_t> keys;
        // A cursor of 0 asks for the first entry; each call replaces it with the next key.
        std::int32_t cursor = 0;
        // The walk ends on a nonzero code or when the cursor comes back as 0, so an empty list
        // yields an empty vector after one call.
        while (engine->GetNextClientByProfile(cursor, profile) == 0 && cursor != 0)
            keys.push_back(cursor);
        return keys;
    }

    // Declared before engine, so it is destroyed after the engine and the temporary root is
    // removed only once the engine has let go of its files.
    QTemporaryDir dir;
    std::unique_ptr<LocalEngine> engine;
    // Filled by GetINIFile in SetUp; tests change it and store it again with PutINIFile.
    SiteSettings settings;
};

TEST_F(LocalEngineTest, FirstUseProvisionsTheLocalServer) {
    // The server name is written as two backslashes and then the local server's name.
    EXPECT_EQ(settings.ServerName(), QStringLiteral("\\\\") + SiteFolders::localServerName());
    EXPECT_EQ(settings.SystemNameBase(), QStringLiteral("KST"));
    // The name is passed with a NUL character appended, and ValidateServerName accepts it in that
    // form.
    QString name = settings.ServerName() + QChar(u'\0'), rpl, product;
    EXPECT_EQ(engine->ValidateServerName(name, rpl, product), 0);
    // Both output folders end with a backslash; the product folder ends with the system name base.
    EXPECT_TRUE(product.endsWith(QStringLiteral("\\KST\\")));
    EXPECT_TRUE(rpl.endsWith(QStringLiteral("\\RPL\\")));
    QString base;
    EXPECT_EQ(engine->GetClientBase(base), 0);
    // GetClientBase gives the same folder that ValidateServerName reported as the product folder.
    EXPECT_EQ(base, product);
    QString unknown = QStringLiteral("\\\\no-such-server"), r2, p2;
    // A server that was never provisioned is answered with ServerUnusable rather than a generic
    // failure.
    EXPECT_EQ(engine->ValidateServerName(unknown, r2, p2), EngineCode::ServerUnusable);
}

// A site made before the disposal patterns were provisioned gets them when an engine starts
// on it; the one an administrator edited stays.
TEST_F(LocalEngineTest, StartingOnASiteInUseAddsMissingDisposalPatterns) {
    // Provisioning has written all three disposal patterns into the system base folder; the loop
    // below checks each one.
    const QString base = engine->folders().systemBaseFolder(engine->currentServer());
    const QString files[] = {base + QStringLiteral("/ZBSCRUBL.GTF"),
                             base + QStringLiteral("/ZBSCRUBM.GTF"),
                             base + QStringLiteral("/ZBSCRUBH.GTF")};
    for (const QString& f : files)
        ASSERT_TRUE(QFileInfo(f).isFile()) << f.toStdString();
    // Storing the settings first makes the second engine treat the root as a site already in use,
    // so it does not provision it afresh.
    ASSERT_EQ(engine->PutINIFile(settings), 0); // the site is in use
    ASSERT_TRUE(QFile::remove(files[0]));
    ASSERT_TRUE(QFile::remove(files[2]));
    // The middle pattern is overwritten with different valid-looking text, playing the
    // administrator's edit.
    QFile edited(files[1]);
    ASSERT_TRUE(edited.open(QIODevice::WriteOnly | QIODevice::Truncate));
    edited.write("Version=1\nPass=Byte FF Verify\n");
    edited.close();

    LocalEngine second(LocalEngine::Options{dir.path(), {}});
    SiteSettings read;
    // The missing patterns are restored during this settings read.
    ASSERT_EQ(second.GetINIFile(read), 0);
    for (const QString& f : {files[0], files[2]}) {
        QFile file(f);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << f.toStdString();
        // A restored file has to parse as a disposal pattern, not merely exist.
        const imaging::DisposalParse p =
            imaging::parseDisposalPattern(file.readAll().toStdString());
        EXPECT_TRUE(p.ok) << p.message;
    }
    QFile kept(files[1]);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    // Byte-for-byte equal: the edited file is neither replaced nor rewritten.
    EXPECT_EQ(kept.readAll(), QByteArray("Version=1\nPass=Byte FF Verify\n"));
}

// Names are the name base plus four digits. After KST0001 is deleted, the next New offers KST0001
// again rather than KST0003.
TEST_F(LocalEngineTest, NewSystemsTakeTheLowestFreeNumber) {
    const auto a = addSystem(QStringLiteral("000000000001"));
    const auto b = addSystem(QStringLiteral("000000000002"));
    EXPECT_EQ(read(a).Name(), QStringLiteral("KST0001"));
    EXPECT_EQ(read(b).Name(), QStringLiteral("KST0002"));
    ASSERT_EQ(engine->DeleteClient(a), 0);
    SystemRecord r;
    SystemDiffRecord d;
    std::int32_t key = 0;
    std::uint8_t mode = ClientMode::New;
    // Only the New call is made here, so nothing is stored; the offered record is checked on its
    // own.
    ASSERT_EQ(engine->GetFullClientDetails(key, r, mode, d), 0);
    EXPECT_EQ(r.Name(), QStringLiteral("KST0001"));
    // A record offered by New starts as BeingCreated with no profile.
    EXPECT_EQ(r.Status(), SystemStatus::BeingCreated);
    EXPECT_EQ(r.ProfileIndex(), NoProfile);
}

TEST_F(LocalEngineTest, NameBaseTooLongForFourDigitsHasNoFreeName) {
    // "ABCDEFG" plus "0001" gives "ABCDEFG0001" and succeeds; with the eight-character base the
    // New call answers 19 and no name is offered.
    for (const auto& [base, expected] : {std::pair{"ABCDEFG", 0}, {"ABCDEFGH", 19}}) {
        settings.setSystemNameBase(QString::fromLatin1(base));
        // The base takes effect through the stored settings, not through the local settings object
        // alone.
        ASSERT_EQ(engine->PutINIFile(settings), 0);
        SystemRecord r;
        SystemDiffRecord d;
        std::int32_t key = 0;
        std::uint8_t mode = ClientMode::New;
        EXPECT_EQ(engine->GetFullClientDetails(key, r, mode, d), expected) << base;
        if (expected == 0) {
            EXPECT_EQ(r.Name(), QString::fromLatin1(base) + QStringLiteral("0001"));
        }
    }
}

// Held while the systems are stored one by one and again when the name and address tables
// are built from the file at open.
TEST_F(LocalEngineTest, NamesAndAddressesAreUniqueWithoutRegardToCase) {
    // Three systems whose addresses differ only in their last byte or altogether.
    const auto a = addSystem(QStringLiteral("00AABBCCDDEE"));
    const auto b = addSystem(QStringLiteral("001122334455"));
    const auto c = addSystem(QStringLiteral("00AABBCCDDFF"));
    // Names in mixed case are stored on a and c, one of them starting with a non-ASCII letter.
    for (const auto& [key, name] : {std::pair{a, QStringLiteral("desk-a")},
                                    std::pair{c, QStringLiteral("Ärger-1")}}) {
        SystemRecord named = read(key);
        SystemDiffRecord none;
        std::int32_t k = key;
        named.setName(name);
        ASSERT_EQ(engine->PutFullClientDetails(k, named, none), 0);
    }
    // The same refusals are checked twice: once against the tables built as systems were stored,
    // and once after a reopen has rebuilt them from the file.
    for (const bool reopened : {false, true}) {
        SCOPED_TRACE(reopened ? "after reopening" : "in the session");
        if (reopened) {
            ASSERT_EQ(engine->SaveClientsDatabase(), 0);
            ASSERT_EQ(engine->CloseClientsDatabase(), 0);
            ASSERT_EQ(engine->OpenClientsDatabase(), 0);
        }
        // The record is read again before each attempt, so each Put changes exactly one field
        // compared with what is stored.
        SystemRecord r = read(b);
        SystemDiffRecord d;
        std::int32_t key = b;
        r.setName(QStringLiteral("DESK-A"));
        // "DESK-A" collides with "desk-a".
        EXPECT_EQ(engine->PutFullClientDetails(key, r, d), EngineCode::DuplicateSystemName);
        r = read(b);
        r.setName(QStringLiteral("ärger-1"));
        // "ärger-1" collides with "Ärger-1", so case folding applies beyond ASCII.
        EXPECT_EQ(engine->PutFullClientDetails(key, r, d), EngineCode::DuplicateSystemName);
        r = read(b);
        r.setAddress(QStringLiteral("00aabbccddee"));
        // The address check ignores case as well: lower-case hex matches the stored 00AABBCCDDEE.
        EXPECT_EQ(engine->PutFullClientDetails(key, r, d), EngineCode::DuplicateAddress);
        // A refused Put leaves the stored record as it was.
        EXPECT_EQ(read(b).Address(), QStringLiteral("001122334455"));
    }
}

// The first system is saved; the second exists only in the session.
TEST_F(LocalEngineTest, ChangesAreDurableOnlyWhenSaved) {
    addSystem(QStringLiteral("000000000001"));
    ASSERT_EQ(engine->SaveClientsDatabase(), 0);
    addSystem(QStringLiteral("000000000002"));
    // Unsaved systems already show in the lists during the session.
    EXPECT_EQ(walk(UnassignedSystems).size(), 2u); // visible at once
    ASSERT_EQ(engine->CloseClientsDatabase(), 0);
    ASSERT_EQ(engine->OpenClientsDatabase(), 0);
    // Closing without saving drops the second system, so only the saved one is in the file.
    EXPECT_EQ(walk(UnassignedSystems).size(), 1u); // the unsaved one is gone
}

// Both engines share one root; the first one opened both databases in SetUp.
TEST_F(LocalEngineTest, ASecondEngineFindsTheDatabasesLocked) {
    LocalEngine second(LocalEngine::Options{dir.path(), {}});
    SiteSettings s;
    // Settings can be read while another engine holds the databases.
    ASSERT_EQ(second.GetINIFile(s), 0);
    EXPECT_EQ(second.OpenClientsDatabase(), EngineCode::DatabaseLocked);
    EXPECT_EQ(second.OpenProfilesDatabase(), EngineCode::DatabaseLocked);
    // Closing one database frees only that one, and the second engine can then open it.
    ASSERT_EQ(engine->CloseClientsDatabase(), 0);
    EXPECT_EQ(second.OpenClientsDatabase(), 0);
}

// The systems database is closed first so its file can be rewritten underneath the engine.
TEST_F(LocalEngineTest, DamagedForeignOrMissingDatabasesAnswerTheirCodes) {
    ASSERT_EQ(engine->CloseClientsDatabase(), 0);
    const QString path = dbPath("ZBCLIENT.DBS");
    // The write-ahead file is removed so that only the main file decides what an open finds.
    QFile::remove(path + QStringLiteral("-wal"));

    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // The good content is kept for the truncated case further down.
    const QByteArray good = f.readAll();
    f.resize(0);
    // 4096 bytes of one repeated value replace the whole file, so even its header is gone.
    f.write(QByteArray(4096, '\x5A'));
    f.close();
    EXPECT_EQ(engine->OpenClientsDatabase(), EngineCode::DatabaseDamaged);

    // Truncated: the header survives, the pages do not.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The first 100 bytes are SQLite's database header, so the file still looks like SQLite but
    // its pages are missing.
    f.write(good.left(100));
    f.close();
    EXPECT_EQ(engine->OpenClientsDatabase(), EngineCode::DatabaseDamaged);

    // A valid SQLite file that is not a Systems database.
    QFile::remove(path);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    // A plain SQLite file with some other table still counts as damaged, so the engine checks more
    // than the file format.
    sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(engine->OpenClientsDatabase(), EngineCode::DatabaseDamaged);

    QFile::remove(path);
    // An absent file gets its own code, DatabaseMissing, distinct from a damaged one.
    EXPECT_EQ(engine->OpenClientsDatabase(), EngineCode::DatabaseMissing);
}

// A file the engine does not recognise as its own is never written to: not by the journal
// mode, not by the transaction that holds the file, not by a journal beside it.
TEST_F(LocalEngineTest, FilesNotOursAreLeftByteForByte) {
    // Both databases are closed so that each case below starts with nothing open.
    ASSERT_EQ(engine->CloseClientsDatabase(), 0);
    ASSERT_EQ(engine->CloseProfilesDatabase(), 0);
    QByteArray ours;
    {
        QFile f(dbPath("ZBCLIENT.DBS"));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        ours = f.readAll();
    }
    // At least 512 bytes, so cutting at 300 leaves a file that ends inside the first page.
    ASSERT_GE(ours.size(), 512);

    // A foreign SQLite database (rollback journal, no application id), made once.
    QByteArray foreign;
    {
        // The foreign file is made in a scratch folder so its own journal never appears beside the
        // engine's files.
        QTemporaryDir scratch;
        ASSERT_TRUE(scratch.isValid());
        const QString path = scratch.filePath(QStringLiteral("other.db"));
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1);", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        foreign = f.readAll();
    }
    // A sanity check that SQLite really wrote a database, identified by its header text.
    ASSERT_TRUE(foreign.startsWith("SQLite format 3"));
    QByteArray randomBytes(8192, Qt::Uninitialized);
    // A fixed seed gives the same bytes on every run, so a failure can be reproduced.
    QRandomGenerator generator(6);
    for (char& c : randomBytes)
        c = char(generator.bounded(256));

    const struct {
        const char* what;
        QByteArray bytes;
    } cases[] = {
        {"zero-length", QByteArray()},
        {"random bytes", randomBytes},
        {"foreign SQLite database", foreign},
        {"text file", "[Site]\r\nName=not a database\r\n"},
        {"SQLite header only", foreign.left(100)},
        {"ours cut inside its first page", ours.left(300)},
    };
    // Every case is tried both as the systems file and as the profiles file.
    for (const char* file : {"ZBCLIENT.DBS", "ZBPROF.DBS"}) {
        const QString path = dbPath(file);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(file) + ": " + c.what);
            // The old file is removed first so that the case's bytes are the whole file, and the
            // zero-length case really is empty.
            QFile::remove(path);
            {
                QFile f(path);
                ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                ASSERT_EQ(f.write(c.bytes), c.bytes.size());
            }
            // The database matching the file under test is opened.
            const std::int32_t rc = QLatin1String(file) == QLatin1String("ZBCLIENT.DBS")
                                        ? engine->OpenClientsDatabase()
                                        : engine->OpenProfilesDatabase();
            EXPECT_EQ(rc, EngineCode::DatabaseDamaged);
            // Both are closed whatever the open answered; their return codes are not checked,
            // since in most cases nothing opened.
            engine->CloseClientsDatabase();
            engine->CloseProfilesDatabase();
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            // The file must match the case bytes exactly after the failed open and the closes.
            EXPECT_TRUE(f.readAll() == c.bytes) << "the file was changed";
            // No journal, write-ahead or shared-memory file may be created beside a file the
            // engine refused.
            for (const char* side : {"-wal", "-journal", "-shm"})
                EXPECT_FALSE(QFile::exists(path + QLatin1String(side))) << side;
        }
    }
}

TEST_F(LocalEngineTest, AnyTextsSurviveAStoreAndRead) {
    // A fixed seed makes the random record image the same on every run.
    QRandomGenerator rng(42);
    QByteArray image(SystemRecord::Size, '\0');
    for (auto& b : image)
        b = char(rng.bounded(256));
    // Every byte of the record starts random; only the four fields set below get ordinary values.
    SystemRecord r = *SystemRecord::fromBytes(image);
    r.setName(QStringLiteral("GARBAGE1"));
    r.setAddress(QStringLiteral("00000000ABCD"));
    r.setStatus(SystemStatus::BeingCreated);
    r.setProfileIndex(NoProfile);
    SystemDiffRecord d;
    std::int32_t key = 0;
    // Key 0 with a full record stores it as a new system and returns the assigned key.
    ASSERT_EQ(engine->PutFullClientDetails(key, r, d), 0);
    ASSERT_EQ(engine->SaveClientsDatabase(), 0);
    // Saving, closing and reopening means the record is read back from the file, not from session
    // memory.
    ASSERT_EQ(engine->CloseClientsDatabase(), 0);
    ASSERT_EQ(engine->OpenClientsDatabase(), 0);
    const SystemRecord back = read(key);
    // Each field in the field table is compared by its decoded value, not by raw bytes.
    for (const auto& f : systemFields()) {
        if (f.column == QLatin1String("Status")) continue;
        QVariant stored = fieldValue(f, back.bytes()), given = fieldValue(f, r.bytes());
        // Trailing spaces are trimmed on both sides, because a text comes back as the fill rule
        // wrote it.
        if (f.kind == FieldKind::Text) { // texts are kept as the fill rule writes them
            stored = trimRightSpaces(stored.toString());
            given = trimRightSpaces(given.toString());
        }
        EXPECT_EQ(stored, given) << f.column.toStdString();
    }
}

TEST_F(LocalEngineTest, CompareModeMarksOnlyTheFieldsThatDiffer) {
    // The two systems differ in name, address and location; everything else comes from the same
    // New defaults.
    const auto a = addSystem(QStringLiteral("000000000001"), QStringLiteral("Hall"));
    const auto b = addSystem(QStringLiteral("000000000002"), QStringLiteral("Lab"));
    SystemRecord r;
    SystemDiffRecord d;
    std::int32_t key = a;
    std::uint8_t mode = ClientMode::Read;
    // Read mode loads a into r.
    ASSERT_EQ(engine->GetFullClientDetails(key, r, mode, d), 0);
    key = b;
    mode = ClientMode::Compare;
    // Compare mode with key b checks b's stored record against r and sets one flag in d for each
    // field that differs.
    ASSERT_EQ(engine->GetFullClientDetails(key, r, mode, d), 0);
    std::vector<int> flagged;
    for (int i = 0; i < SystemDiffRecord::FlagCount; ++i)
        if (d.flag(i)) flagged.push_back(i);
    // Name (the engine's index), address and location differ; nothing else.
    EXPECT_EQ(flagged,
              (std::vector<int>{EngineDiffIndex::Name, DiffIndex::Address, DiffIndex::Location}));
}

TEST_F(LocalEngineTest, StoringOverSeveralSystemsChangesOnlyTheClearedFields) {
    const auto a = addSystem(QStringLiteral("000000000001"), QStringLiteral("Hall"));
    const auto b = addSystem(QStringLiteral("000000000002"), QStringLiteral("Lab"));
    // The edited record takes a's values plus a new location and a contact.
    SystemRecord edited = read(a);
    edited.setLocation(QStringLiteral("Store room"));
    edited.setContact(QStringLiteral("not to be written"));
    SystemDiffRecord d;
    for (int i = 0; i < SystemDiffRecord::FlagCount; ++i)
        d.setFlag(i, true);
    d.setFlag(DiffIndex::Location, false);
    // The same record and flags are stored over both systems, as an edit of several systems at
    // once would do.
    for (auto key : {a, b}) {
        std::int32_t k = key;
        ASSERT_EQ(engine->PutFullClientDetails(k, edited, d), 0);
    }
    EXPECT_EQ(read(a).Location(), QStringLiteral("Store room"));
    EXPECT_EQ(read(b).Location(), QStringLiteral("Store room"));
    // b keeps its own name and address, and the contact set on the edited record is not written.
    EXPECT_EQ(read(b).Name(), QStringLiteral("KST0002"));
    EXPECT_EQ(read(b).Address(), QStringLiteral("000000000002"));
    EXPECT_EQ(read(b).Contact(), QString());

    // A ChangeFlags bit whose difference bit is set keeps the stored bit; the others are
    // the given ones.
    SystemRecord flagged = read(b);
    // The stored flags start as EcUpdate and Mark.
    flagged.setChangeFlags(std::int16_t(ChangeFlag::EcUpdate | ChangeFlag::Mark));
    std::int32_t k = b;
    SystemDiffRecord none;
    ASSERT_EQ(engine->PutFullClientDetails(k, flagged, none), 0);
    SystemRecord given = read(b);
    // The given record carries only Name.
    given.setChangeFlags(std::int16_t(ChangeFlag::Name));
    SystemDiffRecord keepMark;
    keepMark.setChangeFlagsDiff(ChangeFlag::Mark);
    // With only Mark's difference bit set, Mark comes from the stored value (1) and the other bits
    // come from the given record: EcUpdate 0 and Name 1, so Mark|Name results.
    ASSERT_EQ(engine->PutFullClientDetails(k, given, keepMark), 0);
    EXPECT_EQ(read(b).ChangeFlags(), std::int16_t(ChangeFlag::Mark | ChangeFlag::Name));

    // A profile that does not exist is not stored: the system keeps the one it has.
    std::int32_t profile = addProfile(QStringLiteral("Kept"));
    // b is assigned a real profile first, so there is something to keep.
    ASSERT_EQ(engine->MoveClient(k, profile), 0);
    SystemRecord unknown = read(b);
    unknown.setProfileIndex(profile + 1000);
    unknown.setComment(QStringLiteral("stored with it"));
    // The Put itself succeeds, and the rest of the record is stored.
    ASSERT_EQ(engine->PutFullClientDetails(k, unknown, none), 0);
    // The unknown handle is not stored; b stays with the profile it had.
    EXPECT_EQ(read(b).ProfileIndex(), profile);
    EXPECT_EQ(read(b).Comment(), QStringLiteral("stored with it"));
}

TEST_F(LocalEngineTest, AssigningMovesSystemsBetweenLists) {
    const auto p = addProfile(QStringLiteral("Win Clone"));
    const auto a = addSystem(QStringLiteral("000000000001"));
    const auto b = addSystem(QStringLiteral("000000000002"));
    std::int32_t key = a, profile = p;
    // MoveClient assigns a to p, taking it out of the unassigned list.
    ASSERT_EQ(engine->MoveClient(key, profile), 0);
    EXPECT_EQ(walk(p), (std::vector<std::int32_t>{a}));
    EXPECT_EQ(walk(UnassignedSystems), (std::vector<std::int32_t>{b}));
    EXPECT_EQ(read(a).ProfileIndex(), p);
    // Assigning a profile marks the system as UpdatePending.
    EXPECT_EQ(read(a).Status(), SystemStatus::UpdatePending);
    profile = 9999;
    // A profile handle that does not exist is refused with a nonzero code.
    EXPECT_NE(engine->MoveClient(key, profile), 0);
    profile = NoProfile;
    // NoProfile takes the system out of p's list again.
    ASSERT_EQ(engine->MoveClient(key, profile), 0);
    EXPECT_EQ(walk(p), std::vector<std::int32_t>{});
}

TEST_F(LocalEngineTest, BusySystemsAndTheirProfilesAreRefused) {
    const auto p = addProfile(QStringLiteral("Busy profile"));
    const auto a = addSystem(QStringLiteral("000000000001"));
    std::int32_t key = a, profile = p;
    ASSERT_EQ(engine->MoveClient(key, profile), 0);
    // The engine consults this predicate to know which systems are busy; here only a is.
    engine->setSystemBusyCheck([a](std::int32_t k) { return k == a; });

    // Moving, deleting and storing a busy system are all refused with SystemsBusy.
    EXPECT_EQ(engine->MoveClient(key, profile), EngineCode::SystemsBusy);
    EXPECT_EQ(engine->DeleteClient(a), EngineCode::SystemsBusy);
    SystemRecord r = read(a);
    SystemDiffRecord d;
    EXPECT_EQ(engine->PutFullClientDetails(key, r, d), EngineCode::SystemsBusy);
    // is_client_processing answers 1 for the system the predicate marks.
    EXPECT_EQ(engine->is_client_processing(a), 1);

    ProfileRecord pr;
    std::int32_t h = p;
    // p counts as busy here because its one assigned system a is busy. Configure mode is refused,
    // yet pr is still filled in.
    EXPECT_EQ(engine->GetFullProfileDetails(h, pr, ProfileMode::Configure),
              EngineCode::ProfileBusy);
    EXPECT_EQ(pr.ProfileName(), QStringLiteral("Busy profile")); // may still be viewed
    // Copy mode goes through for a busy profile.
    EXPECT_EQ(engine->GetFullProfileDetails(h, pr, ProfileMode::Copy), 0);
    // A busy profile cannot be deleted.
    EXPECT_EQ(engine->DeleteProfile(p), EngineCode::ProfileBusy);
}

TEST_F(LocalEngineTest, DeletingAProfileDeassignsItsSystems) {
    const auto p = addProfile(QStringLiteral("Old"));
    const auto a = addSystem(QStringLiteral("000000000001"));
    std::int32_t key = a, profile = p;
    ASSERT_EQ(engine->MoveClient(key, profile), 0);
    // Deleting the profile succeeds because a is not busy.
    ASSERT_EQ(engine->DeleteProfile(p), 0);
    // a is unassigned as part of the delete.
    EXPECT_EQ(read(a).ProfileIndex(), NoProfile);
    EXPECT_EQ(walk(UnassignedSystems), (std::vector<std::int32_t>{a}));
    std::int32_t handle = 0;
    // Starting the profile walk from 0 returns handle 0: no profiles are left.
    EXPECT_EQ(engine->GetNextProfile(handle), 0);
    EXPECT_EQ(handle, 0);
}

TEST_F(LocalEngineTest, ProfilesAreListedUniqueAndKeepTheirParameters) {
    const auto a = addProfile(QStringLiteral("Alpha"), ProfileType::OsInstall);
    const auto b = addProfile(QStringLiteral("Beta"), ProfileType::SecureDisposal);
    ProfileRecord p;
    std::int32_t h = 0;
    ASSERT_EQ(engine->GetFullProfileDetails(h, p, ProfileMode::New), 0);
    p.setProfileName(QStringLiteral("ALPHA"));
    // Profile names are unique regardless of case, so "ALPHA" collides with "Alpha".
    EXPECT_EQ(engine->PutFullProfileDetails(h, p, 0), EngineCode::DuplicateProfileName);

    h = a;
    ASSERT_EQ(engine->GetFullProfileDetails(h, p, ProfileMode::Configure), 0);
    // Parameters are set at both the first index and index 23 of two different arrays.
    p.setParam(ParamArray::SystemParamNames, 0, QStringLiteral("COMPUTERNAME"));
    p.setParam(ParamArray::SystemParamDescriptions, 23, QStringLiteral("last one"));
    ASSERT_EQ(engine->PutFullProfileDetails(h, p, 0), 0);
    // Save, close and open, so both the list and the parameters below come from the file.
    ASSERT_EQ(engine->SaveProfilesDatabase(), 0);
    ASSERT_EQ(engine->CloseProfilesDatabase(), 0);
    ASSERT_EQ(engine->OpenProfilesDatabase(), 0);

    std::vector<std::pair<QString, int>> listed;
    std::int32_t handle = 0;
    // Same cursor pattern as walk: start at 0 and stop on a nonzero code or when the handle comes
    // back 0.
    while (engine->GetNextProfile(handle) == 0 && handle != 0) {
        ProfileSkeleton s;
        ASSERT_EQ(engine->GetSkeletonProfile(handle, s), 0);
        listed.emplace_back(s.ProfileName(), s.ProfileType());
    }
    // Listed in creation order; 5 and 6 are the stored types of OsInstall and SecureDisposal as
    // the skeleton reports them. The refused "ALPHA" never appears.
    EXPECT_EQ(listed, (std::vector<std::pair<QString, int>>{{"Alpha", 5}, {"Beta", 6}}));
    h = a;
    ProfileRecord back;
    ASSERT_EQ(engine->GetFullProfileDetails(h, back, ProfileMode::Configure), 0);
    // The whole profile, parameters included, compares equal to what was stored.
    EXPECT_EQ(back, p);
    (void)b;
}

TEST_F(LocalEngineTest, ReprepareMarksAssignedSystemsForProcessing) {
    const auto p = addProfile(QStringLiteral("Image"));
    const auto a = addSystem(QStringLiteral("000000000001"));
    std::int32_t key = a, profile = p;
    ASSERT_EQ(engine->MoveClient(key, profile), 0);
    SystemRecord r = read(a);
    // The status is forced to Loaded so that a change can be seen.
    r.setStatus(SystemStatus::Loaded);
    SystemDiffRecord d;
    ASSERT_EQ(engine->PutFullClientDetails(key, r, d), 0);
    ProfileRecord pr;
    std::int32_t h = p;
    ASSERT_EQ(engine->GetFullProfileDetails(h, pr, ProfileMode::Configure), 0);
    // A Put with 0 leaves the assigned systems' status alone.
    ASSERT_EQ(engine->PutFullProfileDetails(h, pr, 0), 0);
    EXPECT_EQ(read(a).Status(), SystemStatus::Loaded);
    // A Put with 1 sets every system assigned to the profile back to UpdatePending.
    ASSERT_EQ(engine->PutFullProfileDetails(h, pr, 1), 0);
    EXPECT_EQ(read(a).Status(), SystemStatus::UpdatePending);
}

TEST_F(LocalEngineTest, CompatibilityAgreesWithTheMismatchList) {
    const auto a = addSystem(QStringLiteral("000000000001"));
    SystemRecord r = read(a);
    // The system reports 512 MB of RAM, a disk size of 0 and one video code.
    r.setRamSize(512);
    r.setDiskSize(0);
    r.setVideo(QStringLiteral("10DE0A20"));
    SystemDiffRecord d;
    std::int32_t key = a;
    ASSERT_EQ(engine->PutFullClientDetails(key, r, d), 0);

    struct Case {
        const char* name;
        std::function<void(ProfileRecord&)> set;
        std::vector<Mismatch> expected;
    };
    // Each case builds a new profile on top of New defaults and lists the mismatches expected
    // against system a.
    const Case cases[] = {
        {"no requirements", [](ProfileRecord&) {}, {}},
        {"disposal asks nothing",
         [](ProfileRecord& p) { p.setProfileType(ProfileType::SecureDisposal); },
         {}},
        {"ram", [](ProfileRecord& p) { p.setMinRamMB(1024); }, {Mismatch::InsufficientRam}},
        {"disk unknown", [](ProfileRecord& p) { p.setMinDiskMB(4000); }, {}},
        {"video",
         [](ProfileRecord& p) { p.setRequiredVideo(QStringLiteral("80862E32")); },
         {Mismatch::IncompatibleVideo}},
        {"same video",
         [](ProfileRecord& p) { p.setRequiredVideo(QStringLiteral("10DE0A20")); },
         {}},
        {"raid and ram",
         [](ProfileRecord& p) {
             p.setRaidRequired(1);
             p.setMinRamMB(1024);
         },
         {Mismatch::InsufficientRam, Mismatch::RaidRequiredNotFound}},
        // A clone of an operating system asks of every system that it has no RAID.
        {"os clone on raid",
         [](ProfileRecord& p) { p.setProfileType(ProfileType::OsClone); },
         {Mismatch::RaidProfileClientMismatch}},
    };
    int n = 0;
    std::int32_t asksNothing = 0, osClone = 0;
    for (const auto& c : cases) {
        ProfileRecord p;
        std::int32_t h = 0;
        ASSERT_EQ(engine->GetFullProfileDetails(h, p, ProfileMode::New), 0);
        p.setProfileName(QStringLiteral("Case %1").arg(++n));
        c.set(p);
        ASSERT_EQ(engine->PutFullProfileDetails(h, p, 0), 0);
        // Only for the last case is a given a detected RAID, before the checks below run.
        if (std::string_view(c.name) == "os clone on raid") {
            SystemRecord raid = read(a);
            raid.setRaidDetected(1);
            std::int32_t k = a;
            ASSERT_EQ(engine->PutFullClientDetails(k, raid, d), 0);
            osClone = h;
        }
        const bool nothing = std::string_view(c.name) == "disposal asks nothing";
        if (nothing) asksNothing = h;
        // Of these cases, profileAcceptsEverySystem holds only for the disposal profile.
        EXPECT_EQ(profileAcceptsEverySystem(p), nothing) << c.name;
        EXPECT_EQ(profileMismatches(read(a), p), c.expected) << c.name;
        std::int32_t k = a;
        // The engine's answer agrees with the mismatch list: Compatible when the list is empty,
        // Incompatible otherwise.
        EXPECT_EQ(engine->ClientIsCompatibleWithProfile(k, h),
                  c.expected.empty() ? EngineCode::Compatible : EngineCode::Incompatible)
            << c.name;
    }
    // Asked of a system that is not there, a profile that asks nothing still says so.
    std::int32_t gone = a + 1000, h = asksNothing;
    // A system key that does not exist is answered DatabaseDamaged, even for the profile that asks
    // nothing of any system.
    EXPECT_EQ(engine->ClientIsCompatibleWithProfile(gone, h), EngineCode::DatabaseDamaged);
    // The clone's answer follows the system's RAID as it is changed, saved and read again.
    auto cloneAnswer = [&] {
        std::int32_t k = a, p = osClone;
        return engine->ClientIsCompatibleWithProfile(k, p);
    };
    ASSERT_EQ(engine->SaveProfilesDatabase(), 0);
    ASSERT_EQ(engine->SaveClientsDatabase(), 0);
    // Closing and reopening means the answer is built from the saved RAID flag.
    ASSERT_EQ(engine->CloseClientsDatabase(), 0);
    ASSERT_EQ(engine->OpenClientsDatabase(), 0);
    EXPECT_EQ(cloneAnswer(), EngineCode::Incompatible) << "after reopening";
    SystemRecord none = read(a);
    none.setRaidDetected(0);
    std::int32_t k = a;
    // Clearing the RAID flag turns the clone's answer to Compatible.
    ASSERT_EQ(engine->PutFullClientDetails(k, none, d), 0);
    EXPECT_EQ(cloneAnswer(), EngineCode::Compatible) << "after the RAID went";
    none.setRaidDetected(1);
    none.setComment(QStringLiteral("RAID back, and a text changed with it"));
    // The flag is set again together with an unrelated text change, and the answer follows the
    // flag back to Incompatible.
    ASSERT_EQ(engine->PutFullClientDetails(k, none, d), 0);
    EXPECT_EQ(cloneAnswer(), EngineCode::Incompatible) << "after the RAID came back";
}

TEST_F(LocalEngineTest, SearchMatchesKeywordsAsBoundText) {
    const auto p = addProfile(QStringLiteral("Finance Image"));
    // Three systems with searchable locations; c's address ends in C3 and its location holds a
    // percent sign.
    const auto a = addSystem(QStringLiteral("000000000001"), QStringLiteral("Building 4 room 12"));
    const auto b = addSystem(QStringLiteral("000000000002"), QStringLiteral("Building 7"));
    const auto c = addSystem(QStringLiteral("0000000000C3"), QStringLiteral("50% off"));
    std::int32_t key = b, profile = p;
    // Only b is assigned to "Finance Image", so "finance" can only find b, through its profile's
    // name.
    ASSERT_EQ(engine->MoveClient(key, profile), 0);

    struct Case {
        const char* keywords;
        std::uint8_t mode;
        std::vector<std::int32_t> expected;
    };
    const Case cases[] = {
        {"building", 0, {a, b}},
        {"building finance", 0, {b}},
        {"room finance", 1, {a, b}},
        {"\"4 room\"", 0, {a}},
        {"\"room 4\"", 0, {}},
        {"%", 0, {c}},
        {"0000000000c3", 0, {c}},
        {"'; DROP TABLE systems; --", 1, {}},
        {"", 0, {}},
    };
    for (const auto& t : cases) {
        std::uint8_t mode = t.mode;
        // The keywords are passed with a NUL character appended.
        ASSERT_EQ(engine->Search(QString::fromLatin1(t.keywords) + QChar(u'\0'), mode), 0)
            << t.keywords;
        // Each search replaces the SearchResults list, which is walked like any other list.
        EXPECT_EQ(walk(SearchResults), t.expected) << t.keywords;
    }
    // Both systems not assigned to p are still listed, so the database was not altered by the
    // search text.
    EXPECT_EQ(walk(UnassignedSystems).size(), 2u); // the table is still there
}

TEST_F(LocalEngineTest, SettingsSurviveAnotherEngine) {
    settings.setSystemNameBase(QStringLiteral("LAB"));
    // Engine53 is stored as 32 bytes of one value.
    settings.setEngine53(QByteArray(32, '\x7E'));
    ASSERT_EQ(engine->PutINIFile(settings), 0);
    // A second engine on the same root reads the settings from disk, not from the first engine's
    // memory.
    LocalEngine other(LocalEngine::Options{dir.path(), {}});
    SiteSettings back;
    ASSERT_EQ(other.GetINIFile(back), 0);
    EXPECT_EQ(back.SystemNameBase(), QStringLiteral("LAB"));
    EXPECT_EQ(back.Engine53(), QByteArray(32, '\x7E'));
}

// What a killed settings write leaves beside the settings file (a copy holding the
// passwords) is gone once an engine opens the site again, at GetINIFile or Preinitialise;
// a write in progress elsewhere keeps its file, and the engine's own writes leave nothing.
TEST_F(LocalEngineTest, SettingsWriteLeftoversAreRemovedWhenTheSiteIsOpened) {
    settings.setSystemNameBase(QStringLiteral("LAB"));
    // A password is stored so that the leftovers are copies that hold it.
    settings.setAdminPassword(QStringLiteral("s3cret"));
    ASSERT_EQ(engine->PutINIFile(settings), 0);
    const QString ini = dbPath("ZBCLIENT.INI");
    const QDir folder = QFileInfo(ini).absoluteDir();
    const QStringList nameFilter{QStringLiteral("ZBCLIENT.INI*")};
    // Hidden files are listed too; after a normal write only ZBCLIENT.INI may match the pattern.
    EXPECT_EQ(folder.entryList(nameFilter, QDir::Files | QDir::Hidden).join(u' ').toStdString(),
              "ZBCLIENT.INI")
        << "a write left a file behind";
    QByteArray saved;
    {
        QFile f(ini);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        saved = f.readAll();
    }
    // Writes half of the saved settings into each named file, like a write that was killed
    // partway.
    auto leave = [&](const QStringList& names) {
        for (const QString& name : names) {
            QFile f(folder.filePath(name));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(saved.left(saved.size() / 2)); // cut where the kill came
        }
    };
    // Leftovers are ZBCLIENT.INI.tmp- followed by six letters or digits.
    const QStringList leftovers{QStringLiteral("ZBCLIENT.INI.tmp-a1B2c3"),
                                QStringLiteral("ZBCLIENT.INI.tmp-ZZZZZZ")};
    // Names the tidy-up must not take: the administrator's own copies and other files.
    const QStringList others{
        QStringLiteral("ZBCLIENT.INI.bak"), QStringLiteral("ZBCLIENT.INI.tmp-a1B2c"),
        QStringLiteral("ZBCLIENT.INI.tmp-a1B2c3.old"), QStringLiteral("ZBCLIENT.INI.tmp-a1B2c!")};
    leave(others);

    using Start = std::int32_t (*)(LocalEngine&);
    const Start starts[] = {
        [](LocalEngine& e) {
            SiteSettings s;
            return e.GetINIFile(s);
        },
        [](LocalEngine& e) { return e.Preinitialise(); },
    };
    for (Start start : starts) {
        // The leftovers are written again on each pass, because the pass before removed them.
        leave(leftovers);
        // A write still in progress in another engine holds a lock on its file.
        const QString inProgress = folder.filePath(QStringLiteral("ZBCLIENT.INI.tmp-Writer"));
        const int fd =
            ::open(QFile::encodeName(inProgress).constData(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // An open-file-description write lock over the whole file, since a zero l_len reaches to
        // the end; setting it must succeed.
        ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);

        LocalEngine next(LocalEngine::Options{dir.path(), {}});
        EXPECT_EQ(start(next), 0);
        for (const QString& name : leftovers)
            EXPECT_FALSE(folder.exists(name)) << qPrintable(name);
        for (const QString& name : others)
            EXPECT_TRUE(folder.exists(name)) << qPrintable(name);
        // The locked file survives because its lock is still held.
        EXPECT_TRUE(folder.exists(QStringLiteral("ZBCLIENT.INI.tmp-Writer")));
        ::close(fd); // the writer is gone: its file goes with the next start
        // Preinitialise on the same engine now removes the unlocked file.
        EXPECT_EQ(next.Preinitialise(), 0);
        EXPECT_FALSE(folder.exists(QStringLiteral("ZBCLIENT.INI.tmp-Writer")));

        SiteSettings back;
        // The real settings file was never replaced by a leftover, so the name base and password
        // read back intact.
        ASSERT_EQ(next.GetINIFile(back), 0);
        EXPECT_EQ(back.SystemNameBase(), QStringLiteral("LAB"));
        EXPECT_EQ(back.AdminPassword(), QStringLiteral("s3cret"));
    }
}

TEST_F(LocalEngineTest, CodeListIsWalkedByCategory) {
    for (const char* category : {"Network card", "Video chip"}) {
        QString code, description;
        std::int32_t count = -1, index = 0, reserved = 0;
        // The call with 1 opens the walk of one category and sets count to the number of entries;
        // here the category is passed with a NUL character appended.
        ASSERT_EQ(engine->PCICodes(1, QString::fromLatin1(category) + QChar(u'\0'), code,
                                   description, count, index, reserved),
                  0);
        // Each category in the provisioned code list holds at least one entry.
        ASSERT_GT(count, 0) << category;
        for (int i = 0; i < count; ++i) {
            // Each call with 2 returns the next entry; the category is passed here without the
            // NUL.
            ASSERT_EQ(engine->PCICodes(2, QString::fromLatin1(category), code, description, count,
                                       index, reserved),
                      0);
            // Every code has 8 characters, and every description is non-empty.
            EXPECT_EQ(code.size(), 8);
            EXPECT_FALSE(description.isEmpty());
        }
        // One call past count entries fails, which ends the walk.
        EXPECT_NE(engine->PCICodes(2, QString::fromLatin1(category), code, description, count,
                                   index, reserved),
                  0);
    }
}

TEST_F(LocalEngineTest, MissingCodeListFailsTheWalk) {
    LocalEngine other(LocalEngine::Options{dir.path(), {}});
    // The file is removed after the engine was built, and the walk still fails, so the list is not
    // loaded when the engine is constructed.
    QFile::remove(dbPath("ZBCODE.LST"));
    QString code, description;
    std::int32_t count = 0, index = 0, reserved = 0;
    EXPECT_NE(other.PCICodes(1, QStringLiteral("Network card"), code, description, count, index,
                             reserved),
              0);
}

// A code list that is cut short or holds a malformed line is answered exactly like a
// missing one: by InitialiseStage_2 and by every walk of either category.
TEST_F(LocalEngineTest, DamagedCodeListIsAnsweredLikeAMissingOne) {
    // The provisioned list is kept whole so each case can be cut from it.
    const QString path = dbPath("ZBCODE.LST");
    QByteArray full;
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        full = f.readAll();
    }
    const qsizetype video = full.indexOf("[Video chip]");
    // The video section starts after some text, so the network section comes first.
    ASSERT_GT(video, 0);
    // Builds a new engine each time and collects three codes: InitialiseStage_2, then opening the
    // walk of each category.
    auto answers = [&] {
        LocalEngine other(LocalEngine::Options{dir.path(), {}});
        std::vector<std::int32_t> out{other.InitialiseStage_2()};
        for (const char* category : {"Network card", "Video chip"}) {
            QString code, description;
            std::int32_t count = -1, index = 0, reserved = 0;
            out.push_back(other.PCICodes(1, QString::fromLatin1(category), code, description, count,
                                         index, reserved));
        }
        return out;
    };
    QFile::remove(path);
    const std::vector<std::int32_t> missing = answers();
    // With no file, opening either walk fails.
    ASSERT_NE(missing[1], 0);
    ASSERT_NE(missing[2], 0);

    const struct {
        const char* what;
        QByteArray text;
    } cases[] = {
        // Half the list: the video section gone, the last line cut inside its description.
        {"cut in half", full.left(full.indexOf('=', video / 2) + 10)},
        {"video section gone", full.left(video)},
        {"network section gone", full.mid(video)},
        {"video header without entries", full.left(video) + "[Video chip]\n"},
        {"malformed line", full + "10DE0640 NVIDIA\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.text);
        f.close();
        // All three codes, InitialiseStage_2 included, must equal those for the missing file.
        EXPECT_EQ(answers(), missing);
    }
}

// How each PC started, as its agent's registration left it beside the system records: the
// facts are written straight into the Systems database while the engine has it closed.
TEST_F(LocalEngineTest, ClientFirmwareTellsHowEachRegisteredPcStarted) {
    struct Case {
        const char* name;
        std::optional<QJsonObject> firmware; // none: never registered by an agent
        std::int32_t status;
        QString text;
    };
    // Builds the two facts an agent reports, as JSON keys "uefi" and "secureBoot".
    const auto facts = [](bool uefi, bool secureBoot) {
        return QJsonObject{{QStringLiteral("uefi"), uefi},
                           {QStringLiteral("secureBoot"), secureBoot}};
    };
    const std::vector<Case> cases = {
        {"UEFI with Secure Boot", facts(true, true), 0, QStringLiteral("UEFI, Secure Boot on")},
        {"UEFI without Secure Boot", facts(true, false), 0,
         QStringLiteral("UEFI, Secure Boot off")},
        {"BIOS", facts(false, false), 0, QStringLiteral("BIOS")},
        {"BIOS whatever the Secure Boot flag says", facts(false, true), 0, QStringLiteral("BIOS")},
        {"never registered", std::nullopt, 1, QString()},
    };
    std::vector<std::int32_t> keys;
    // One system per case, with addresses from a two-digit index: i=0 gives 00A0C9000001.
    for (std::size_t i = 0; i < cases.size(); ++i)
        keys.push_back(addSystem(QStringLiteral("00A0C90000%1").arg(i + 1, 2, 10, QChar(u'0'))));
    ASSERT_EQ(engine->SaveClientsDatabase(), 0);
    // Saved and closed, so that the store below can open the file; an open engine would hold it
    // locked.
    ASSERT_EQ(engine->CloseClientsDatabase(), 0);
    {
        SystemStore store;
        // SystemStore opens the file directly, without the engine.
        ASSERT_EQ(store.open(dbPath("ZBCLIENT.DBS")), 0);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            if (cases[i].firmware) {
                // Firmware facts are written only for the cases that an agent registered.
                ASSERT_EQ(AgentRecords(store.database()).storeFirmware(keys[i], *cases[i].firmware),
                          0);
            }
        }
        ASSERT_EQ(store.save(), 0);
        // Saved and closed before the engine opens the file again.
        ASSERT_EQ(store.close(), 0);
    }
    ASSERT_EQ(engine->OpenClientsDatabase(), 0);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Starting from non-empty text shows whether the call overwrites it.
        QString text = QStringLiteral("left over");
        // A registered system answers 0 with a description; with uefi false the answer is "BIOS"
        // whatever secureBoot says. A system never registered answers 1 with the text emptied.
        EXPECT_EQ(engine->GetClientFirmware(keys[i], text), cases[i].status);
        EXPECT_EQ(text, cases[i].text);
    }
    QString text = QStringLiteral("left over");
    // An unknown system key is answered like a never-registered one: 1 and empty text.
    EXPECT_EQ(engine->GetClientFirmware(keys.back() + 100, text), 1) << "an unknown system";
    EXPECT_TRUE(text.isEmpty());
}

} // namespace
} // namespace kes
