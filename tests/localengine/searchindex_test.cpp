// The search index of the Systems database against the systems themselves: after stores,
// deletes, imports, rollbacks and damage, every search answers what the documented rule
// says, and the index agrees with the table it indexes.
#include "engine/tables.h"
#include "localengine/localengine.h"
#include "localengine/store/systemstore.h"
#include "localengine/store/textscan.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <array>
#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kes {
namespace {

class SearchIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        open();
    }

    void open() {
        engine = std::make_unique<LocalEngine>(LocalEngine::Options{dir.path(), {}});
        SiteSettings s;
        ASSERT_EQ(engine->GetINIFile(s), 0);
        ASSERT_EQ(engine->OpenProfilesDatabase(), 0);
        ASSERT_EQ(engine->OpenClientsDatabase(), 0);
    }

    // Closes without saving what is not saved, then opens again.
    void reopen() {
        const QString path = systemsFile();
        engine.reset();
        open();
        ASSERT_EQ(path, systemsFile());
    }

    QString systemsFile() const {
        return engine->folders().systemBaseFolder(engine->currentServer()) +
               QStringLiteral("/ZBCLIENT.DBS");
    }

    // Runs SQL on the closed systems file, as another program would.
    void onClosedFile(const char* sqlText) {
        const QString path = systemsFile();
        engine.reset();
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sqlText, nullptr, nullptr, &error), SQLITE_OK)
            << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
        open();
    }

    // One number from the closed systems file, as another program would read it.
    std::int64_t fromClosedFile(const char* sqlText) {
        const QString path = systemsFile();
        engine.reset();
        sqlite3* db = nullptr;
        std::int64_t out = -1;
        if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, sqlText, -1, &st, nullptr) == SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW)
                out = sqlite3_column_int64(st, 0);
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        open();
        return out;
    }

    std::int32_t add(const QString& location, const QString& comment = {},
                     const QString& model = {}) {
        SystemRecord r;
        SystemDiffRecord d;
        std::int32_t key = 0;
        std::uint8_t mode = ClientMode::New;
        EXPECT_EQ(engine->GetFullClientDetails(key, r, mode, d), 0);
        r.setAddress(QStringLiteral("%1").arg(++addresses, 12, 16, QChar(u'0')).toUpper());
        r.setLocation(location);
        r.setComment(comment);
        r.setModel(model);
        EXPECT_EQ(engine->PutFullClientDetails(key, r, d), 0);
        return key;
    }

    void change(std::int32_t key, const std::function<void(SystemRecord&)>& edit) {
        SystemRecord r;
        SystemDiffRecord d;
        std::uint8_t mode = ClientMode::Read;
        ASSERT_EQ(engine->GetFullClientDetails(key, r, mode, d), 0);
        edit(r);
        ASSERT_EQ(engine->PutFullClientDetails(key, r, d), 0);
    }

    std::set<std::int32_t> search(const QString& keywords, std::uint8_t mode = 0) {
        EXPECT_EQ(engine->Search(keywords, mode), 0) << keywords.toStdString();
        std::set<std::int32_t> keys;
        std::int32_t cursor = 0;
        while (engine->GetNextClientByProfile(cursor, SearchResults) == 0 && cursor != 0)
            keys.insert(cursor);
        return keys;
    }

    // The documented rule, applied to every stored system: each keyword a substring of one
    // of the seven texts with ASCII case ignored (every other character as it is).
    std::set<std::int32_t> expected(const QStringList& words, bool all) {
        const auto asciiLower = [](const QString& s) {
            QString out = s;
            for (QChar& c : out)
                if (c >= u'A' && c <= u'Z') c = QChar(c.unicode() + 32);
            return out;
        };
        std::set<std::int32_t> keys;
        std::int32_t cursor = 0;
        while (engine->GetNextClientByProfile(cursor, UnassignedSystems) == 0 && cursor != 0) {
            SystemRecord r;
            SystemDiffRecord d;
            std::uint8_t mode = ClientMode::Read;
            std::int32_t key = cursor;
            EXPECT_EQ(engine->GetFullClientDetails(key, r, mode, d), 0);
            const QString texts[] = {r.Name(),     r.Address(), r.SerialNumber(), r.Model(),
                                     r.Location(), r.Contact(), r.Comment()};
            int matched = 0;
            for (const QString& w : words) {
                bool m = false;
                for (const QString& t : texts)
                    m = m || asciiLower(t).contains(asciiLower(w));
                matched += m;
            }
            if (all ? matched == int(words.size()) : matched > 0) keys.insert(cursor);
        }
        return keys;
    }

    // Every query of the table answers what the rule says.
    void expectSearchesAgree(const char* when) {
        SCOPED_TRACE(when);
        EXPECT_TRUE(engine->searchIndexAgrees());
        const struct {
            const char* keywords;
            QStringList words;
        } queries[] = {
            {"building", {QStringLiteral("building")}},
            {"\"floor 3\" building", {QStringLiteral("floor 3"), QStringLiteral("building")}},
            {"lab imported", {QStringLiteral("lab"), QStringLiteral("imported")}},
            {"50%", {QStringLiteral("50%")}},
            {"änderung", {QStringLiteral("änderung")}},
            {"Änderung", {QStringLiteral("Änderung")}},
            {"renamed", {QStringLiteral("renamed")}},
            {"x3", {QStringLiteral("x3")}},
        };
        for (const auto& q : queries) {
            for (std::uint8_t mode : {std::uint8_t(0), std::uint8_t(1)}) {
                EXPECT_EQ(search(QString::fromUtf8(q.keywords), mode), expected(q.words, mode == 0))
                    << q.keywords << " mode " << int(mode);
            }
        }
    }

    QTemporaryDir dir;
    std::unique_ptr<LocalEngine> engine;
    int addresses = 0;
};

// The exact rule decides over what the trigram index suggests: the index folds case beyond
// ASCII, the rule does not; phrases keep their order; % is a character.
TEST_F(SearchIndexTest, CandidatesAreCheckedWithTheExactRule) {
    const auto a = add(QStringLiteral("Building 4 room 12"), QStringLiteral("Ärger im Büro"));
    const auto b = add(QStringLiteral("Building 7"), QStringLiteral("50% off"));
    const auto c = add(QStringLiteral("Annex"), QStringLiteral("ÄRGERLICH"));
    ASSERT_EQ(engine->SaveClientsDatabase(), 0);
    const struct {
        const char* keywords;
        std::uint8_t mode;
        std::set<std::int32_t> expected;
    } cases[] = {
        {"ärg", 0, {}},
        {"Ärg", 0, {a, c}},
        {"ärger", 1, {}},
        {"Ärger büro", 0, {a}},
        {"BUILDING", 0, {a, b}},
        {"\"4 room\"", 0, {a}},
        {"\"room 4\"", 0, {}},
        {"50%", 0, {b}},
        {"0% o", 0, {b}},
        {"building room", 0, {a}},
        {"room annex", 1, {a, c}},
        {"room 7", 1, {a, b}},  // a keyword under three characters, any of them
        {"building 7", 0, {b}}, // the short one checked on the index's candidates
    };
    for (const auto& t : cases)
        EXPECT_EQ(search(QString::fromUtf8(t.keywords), t.mode), t.expected) << t.keywords;
}

TEST_F(SearchIndexTest, AgreesWithTheSystemsAfterStoresDeletesAndImports) {
    std::vector<std::int32_t> keys;
    for (int i = 0; i < 400; ++i)
        keys.push_back(add(QStringLiteral("Building %1 floor %2").arg(i % 7).arg(i % 5),
                           i % 9 == 0 ? QStringLiteral("Änderung %1").arg(i) : QString(),
                           QStringLiteral("x%1").arg(i % 11)));
    expectSearchesAgree("stored, not saved");
    ASSERT_EQ(engine->SaveClientsDatabase(), 0);
    reopen();
    expectSearchesAgree("saved and opened again");

    for (std::size_t i = 0; i < keys.size(); i += 3)
        ASSERT_EQ(engine->DeleteClient(keys[i]), 0);
    for (std::size_t i = 1; i < keys.size(); i += 3)
        change(keys[i], [&](SystemRecord& r) {
            r.setLocation(QStringLiteral("Lab renamed %1").arg(i));
            r.setComment(QStringLiteral("50% done"));
        });
    expectSearchesAgree("deleted and changed");
    ASSERT_EQ(engine->SaveClientsDatabase(), 0);
    expectSearchesAgree("deleted, changed and saved");

    const QString csv = dir.filePath(QStringLiteral("import.txt"));
    {
        QFile f(csv);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("Name,Address,Location,Comment\r\n");
        for (int i = 0; i < 50; ++i)
            f.write(QStringLiteral("IMP%1,AA00000000%2,Lab imported %3,floor 3\r\n")
                        .arg(i, 4, 10, QChar(u'0'))
                        .arg(i, 2, 10, QChar(u'0'))
                        .arg(i)
                        .toLatin1());
    }
    ASSERT_EQ(engine->Import(csv, {}), 0);
    expectSearchesAgree("imported");
    reopen(); // the import was not saved: it is rolled back with its index notes
    EXPECT_TRUE(search(QStringLiteral("imported")).empty());
    expectSearchesAgree("import rolled back");
    ASSERT_EQ(engine->Import(csv, {}), 0);
    ASSERT_EQ(engine->SaveClientsDatabase(), 0);
    reopen();
    EXPECT_EQ(search(QStringLiteral("imported")).size(), 50u);
    expectSearchesAgree("imported, saved and opened again");
}

// Anything that makes the index untrustworthy is found at open and the index built again;
// a change made behind the engine's back is noted by the file itself.
TEST_F(SearchIndexTest, RebuildsAnIndexItCannotTrust) {
    const auto a = add(QStringLiteral("Building 1"), QStringLiteral("first"));
    const auto b = add(QStringLiteral("Building 2"), QStringLiteral("second"));
    add(QStringLiteral("Building 3"), QStringLiteral("third"));
    ASSERT_EQ(engine->SaveClientsDatabase(), 0);
    reopen();
    ASSERT_TRUE(engine->searchIndexAgrees());

    const struct {
        const char* name;
        const char* sql;
    } damage[] = {
        {"a file from before the index",
         "DROP TRIGGER search_note_insert; DROP TRIGGER search_note_delete; DROP TRIGGER "
         "search_note_update; DROP TABLE search_index; DROP TABLE search_text; DROP TABLE "
         "search_pending; DROP TABLE search_state"},
        {"entries lost", "DELETE FROM search_text WHERE rowid = 1"},
        {"another format", "UPDATE search_state SET format = 99"},
        {"a trigger dropped, then a change",
         "DROP TRIGGER search_note_update; UPDATE systems SET Comment = 'changed behind' "
         "WHERE Comment = 'second'"},
        {"a change by another program", "UPDATE systems SET Comment = 'other program' WHERE "
                                        "Comment = 'first'"},
        {"the index's own data gone", "DELETE FROM search_index_data"},
    };
    for (const auto& d : damage) {
        SCOPED_TRACE(d.name);
        onClosedFile(d.sql);
        EXPECT_TRUE(engine->searchIndexAgrees());
        EXPECT_EQ(search(QStringLiteral("building")).size(), 3u);
        expectSearchesAgree(d.name);
    }
    EXPECT_EQ(search(QStringLiteral("\"changed behind\"")), std::set<std::int32_t>{b});
    EXPECT_EQ(search(QStringLiteral("\"other program\"")), std::set<std::int32_t>{a});
}

// The index is checked at its first use, not at open: a damaged index found then is rebuilt
// over changes already made, and those changes still become durable only at a save.
TEST_F(SearchIndexTest, ChangesBeforeTheFirstSearchStayUnsavedUntilASave) {
    const auto a = add(QStringLiteral("Building 1"), QStringLiteral("first"));
    add(QStringLiteral("Building 2"), QStringLiteral("second"));
    ASSERT_EQ(engine->SaveClientsDatabase(), 0);
    onClosedFile("DELETE FROM search_text WHERE rowid = 1");
    const auto b = add(QStringLiteral("Building 3"), QStringLiteral("added before the check"));
    change(a, [](SystemRecord& r) { r.setLocation(QStringLiteral("Moved before the check")); });
    EXPECT_EQ(search(QStringLiteral("\"before the check\"")), (std::set<std::int32_t>{a, b}));
    expectSearchesAgree("changed, then checked");

    reopen(); // not saved: the changes are gone, whatever the check did
    EXPECT_TRUE(search(QStringLiteral("\"before the check\"")).empty());
    EXPECT_EQ(search(QStringLiteral("building")).size(), 2u);
    expectSearchesAgree("opened again without a save");

    change(a, [](SystemRecord& r) { r.setLocation(QStringLiteral("Moved and saved")); });
    EXPECT_EQ(search(QStringLiteral("\"and saved\"")), std::set<std::int32_t>{a});
    ASSERT_EQ(engine->SaveClientsDatabase(), 0);
    reopen();
    EXPECT_EQ(search(QStringLiteral("\"and saved\"")), std::set<std::int32_t>{a});
    expectSearchesAgree("saved and opened again");
}

// Hundreds of systems changed in one go: the file the engine commits holds the update trigger
// as made, and the save has brought every entry up to date (nothing pending, the format
// ours), however many systems it carried.
TEST_F(SearchIndexTest, ManyChangesKeepTheTriggerAndEveryNote) {
    constexpr const char* kTrigger =
        "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name = "
        "'search_note_update' AND sql LIKE 'CREATE TRIGGER search_note_update AFTER UPDATE OF "
        "Name, Address, SerialNumber, Model, Location, Contact, Comment ON systems BEGIN %'";
    constexpr const char* kPending = "SELECT count(*) FROM search_pending";
    constexpr const char* kFormat = "SELECT format FROM search_state";
    std::vector<std::int32_t> keys;
    std::set<std::int32_t> building3;
    for (int i = 0; i < 300; ++i) {
        keys.push_back(add(QStringLiteral("Building %1").arg(i % 7)));
        if (i % 7 == 3) building3.insert(keys.back());
    }
    ASSERT_EQ(engine->SaveClientsDatabase(), 0);
    ASSERT_EQ(fromClosedFile(kTrigger), 1);
    const std::set<std::int32_t> all(keys.begin(), keys.end());
    const auto contactAll = [&](const QString& contact) {
        for (std::int32_t key : keys)
            change(key, [&](SystemRecord& r) { r.setContact(contact); });
    };

    // Changed twice in one transaction, searched in between and after.
    contactAll(QStringLiteral("Desk first"));
    EXPECT_EQ(search(QStringLiteral("\"desk first\"")), all);
    contactAll(QStringLiteral("Desk second"));
    EXPECT_TRUE(search(QStringLiteral("\"desk first\"")).empty());
    EXPECT_EQ(search(QStringLiteral("\"desk second\"")), all);
    expectSearchesAgree("changed twice, searched in between");
    ASSERT_EQ(engine->SaveClientsDatabase(), 0);
    EXPECT_EQ(search(QStringLiteral("\"desk second\"")), all);
    EXPECT_EQ(fromClosedFile(kTrigger), 1); // opened again, its index not used yet

    // Changed after the file was opened, the first save writes every entry again in its own
    // transaction: committed with the trigger, nothing pending.
    contactAll(QStringLiteral("Desk third"));
    ASSERT_EQ(engine->SaveClientsDatabase(), 0);
    EXPECT_EQ(fromClosedFile(kFormat), 1);
    EXPECT_EQ(fromClosedFile(kPending), 0);
    EXPECT_EQ(fromClosedFile(kTrigger), 1);
    expectSearchesAgree("saved, opened again");
    EXPECT_EQ(search(QStringLiteral("\"desk third\"")), all);

    // Changed and never saved: the file keeps the saved texts, the trigger and its notes.
    contactAll(QStringLiteral("Desk fourth"));
    reopen();
    EXPECT_EQ(search(QStringLiteral("\"desk third\"")), all);
    EXPECT_TRUE(search(QStringLiteral("\"desk fourth\"")).empty());
    EXPECT_EQ(fromClosedFile(kTrigger), 1);

    // The trigger still notes a change made by another program after all that.
    onClosedFile("UPDATE systems SET Comment = 'other program' WHERE Location = 'Building 3'");
    EXPECT_EQ(search(QStringLiteral("\"other program\"")), building3);
    expectSearchesAgree("changed by another program");
    ASSERT_EQ(engine->SaveClientsDatabase(), 0);

    // Past the trigger's share but under a sixteenth of the site: each key is noted, and the
    // save (the first after an open) brings those few entries up to date.
    std::vector<std::int32_t> more;
    for (int i = 0; i < 2300; ++i)
        more.push_back(add(QStringLiteral("Annex")));
    EXPECT_TRUE(search(QStringLiteral("nowhere")).empty());
    ASSERT_EQ(engine->SaveClientsDatabase(), 0);
    ASSERT_EQ(fromClosedFile(kPending), 0);
    std::set<std::int32_t> fewer;
    for (int i = 0; i < 150; ++i) {
        fewer.insert(more[std::size_t(i) * 15]);
        change(more[std::size_t(i) * 15], [](SystemRecord& r) { r.setContact(QStringLiteral("Desk fifth")); });
    }
    ASSERT_EQ(engine->SaveClientsDatabase(), 0);
    EXPECT_EQ(fromClosedFile(kPending), 0);
    EXPECT_EQ(fromClosedFile(kFormat), 1);
    EXPECT_EQ(fromClosedFile(kTrigger), 1);
    EXPECT_EQ(search(QStringLiteral("\"desk fifth\"")), fewer);
    expectSearchesAgree("saved with each key noted");
}

// Many systems removed and added again: the flat index drops its gaps and keeps names,
// addresses, profiles and search right.
TEST_F(SearchIndexTest, ChurnKeepsNamesAddressesAndListsRight) {
    std::vector<std::int32_t> keys;
    for (int i = 0; i < 3000; ++i)
        keys.push_back(add(QStringLiteral("Room %1").arg(i)));
    QString lastName;
    std::int32_t last = keys.back();
    ASSERT_EQ(engine->GetClientName(last, lastName), 0);
    for (int i = 0; i < 3000; ++i) {
        if (i % 6 != 0) {
            ASSERT_EQ(engine->DeleteClient(keys[std::size_t(i)]), 0);
        }
    }
    std::vector<std::int32_t> kept;
    for (int i = 0; i < 3000; i += 6)
        kept.push_back(keys[std::size_t(i)]);
    const auto later = add(QStringLiteral("Room later"));
    kept.push_back(later);

    std::vector<std::int32_t> listed;
    std::int32_t cursor = 0;
    while (engine->GetNextClientByProfile(cursor, UnassignedSystems) == 0 && cursor != 0)
        listed.push_back(cursor);
    EXPECT_EQ(listed, kept);
    for (std::int32_t key : kept) {
        QString name, address;
        std::int32_t k = key;
        ASSERT_EQ(engine->GetClientName(k, name), 0);
        ASSERT_EQ(engine->GetClientAddress(k, address), 0);
        // Another system may not take the name or the address, in any case.
        SystemRecord r;
        SystemDiffRecord d;
        std::int32_t fresh = 0;
        std::uint8_t mode = ClientMode::New;
        ASSERT_EQ(engine->GetFullClientDetails(fresh, r, mode, d), 0);
        EXPECT_NE(r.Name().compare(name, Qt::CaseInsensitive), 0);
        r.setName(name.toLower());
        EXPECT_EQ(engine->PutFullClientDetails(fresh, r, d), EngineCode::DuplicateSystemName);
        r.setName(QStringLiteral("FREE"));
        r.setAddress(address.toLower());
        EXPECT_EQ(engine->PutFullClientDetails(fresh, r, d), EngineCode::DuplicateAddress);
    }
    // The name of a deleted system is free again.
    change(kept[0], [&](SystemRecord& r) { r.setName(lastName.toLower()); });
    QString name;
    std::int32_t k = kept[0];
    ASSERT_EQ(engine->GetClientName(k, name), 0);
    EXPECT_EQ(name, lastName.toLower());
    EXPECT_EQ(search(QStringLiteral("room")).size(), kept.size());
    EXPECT_EQ(search(QStringLiteral("\"room later\"")), std::set<std::int32_t>{later});
    expectSearchesAgree("after churn");
}

// A system's texts in memory change in their own place when the new ones take no more room
// than the old, else at the end of the texts: either way the system and its neighbours list,
// search and keep names unique by exactly what is stored.
TEST_F(SearchIndexTest, ChangedTextsListAndSearchAsStoredWhateverTheirLength) {
    const std::int32_t before = add(QStringLiteral("Hall west"), QStringLiteral("left of it"));
    const std::int32_t key = add(QStringLiteral("Hall middle"), QStringLiteral("the one"));
    const std::int32_t after = add(QStringLiteral("Hall east"), QStringLiteral("right of it"));
    const struct {
        const char* name;
        const char* systemName;
        const char* contact;
        const char* location;
    } cases[] = {
        {"shorter", "M1", "Kai", "Hx"},
        {"same length", "M2", "Kim", "Hy"},
        {"longer", "MIDDLE-LONGER", "Katharina Überlänge-Schmidt", "Hall middle, far end"},
        {"empty", "M3", "", ""},
        {"shorter again", "M4", "Ole", "H"},
    };
    QString previous;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QString::fromUtf8(c.systemName);
        const QString contact = QString::fromUtf8(c.contact);
        change(key, [&](SystemRecord& r) {
            r.setName(name);
            r.setContact(contact);
            r.setLocation(QString::fromUtf8(c.location));
        });
        // The list from memory gives every text of the three as their records hold it.
        for (std::uint8_t field = 0; field <= 5; ++field) {
            std::vector<ClientListEntry> fast;
            ASSERT_EQ(engine->GetClientList(UnassignedSystems, field, fast), 0);
            std::vector<ClientListEntry> composed;
            ASSERT_EQ(engine->Engine::GetClientList(UnassignedSystems, field, composed), 0);
            ASSERT_EQ(fast.size(), composed.size());
            for (std::size_t i = 0; i < fast.size(); ++i) {
                EXPECT_EQ(fast[i].key, composed[i].key);
                EXPECT_EQ(fast[i].field, composed[i].field) << "field " << int(field);
                EXPECT_EQ(fast[i].name, composed[i].name);
            }
        }
        for (std::int32_t k : {before, key, after}) {
            SystemRecord r;
            SystemDiffRecord d;
            std::uint8_t mode = ClientMode::Read;
            std::int32_t read = k;
            ASSERT_EQ(engine->GetFullClientDetails(read, r, mode, d), 0);
            QString listed;
            ASSERT_EQ(engine->GetClientName(read, listed), 0);
            EXPECT_EQ(listed, r.Name());
        }
        if (!contact.isEmpty()) {
            EXPECT_EQ(search(QStringLiteral("\"") + contact + u'"'), std::set<std::int32_t>{key});
        }
        EXPECT_EQ(search(QStringLiteral("\"right of it\"")), std::set<std::int32_t>{after});
        EXPECT_EQ(search(QStringLiteral("\"left of it\"")), std::set<std::int32_t>{before});
        // The new name is taken, the one before is free again.
        SystemRecord r;
        SystemDiffRecord d;
        std::int32_t fresh = 0;
        std::uint8_t mode = ClientMode::New;
        ASSERT_EQ(engine->GetFullClientDetails(fresh, r, mode, d), 0);
        r.setName(name.toLower());
        EXPECT_EQ(engine->PutFullClientDetails(fresh, r, d), EngineCode::DuplicateSystemName);
        if (!previous.isEmpty()) {
            r.setName(previous);
            ASSERT_EQ(engine->PutFullClientDetails(fresh, r, d), 0);
            ASSERT_EQ(engine->DeleteClient(fresh), 0);
        }
        previous = name;
    }
    EXPECT_TRUE(engine->searchIndexAgrees());
}

// The bulk list comes from the index in memory; it answers what the single-row operations
// the interface composes it from answer, in every field mode and for every kind of list.
TEST_F(SearchIndexTest, ClientListAnswersAsTheSingleRowOperations) {
    ProfileRecord p;
    std::int32_t profile = 0;
    ASSERT_EQ(engine->GetFullProfileDetails(profile, p, ProfileMode::New), 0);
    p.setProfileName(QStringLiteral("Lab image"));
    ASSERT_EQ(engine->PutFullProfileDetails(profile, p, 0), 0);
    for (int i = 0; i < 30; ++i) {
        const auto key =
            add(QStringLiteral("Wing %1 Größe").arg(i % 4), QStringLiteral("note %1").arg(i));
        change(key, [&](SystemRecord& r) {
            r.setContact(QStringLiteral("Desk %1").arg(i));
            r.setSerialNumber(QStringLiteral("SN%1").arg(i * 37));
        });
        if (i % 3 == 0) {
            std::int32_t k = key, h = profile;
            ASSERT_EQ(engine->MoveClient(k, h), 0);
        }
    }
    std::uint8_t mode = 0;
    ASSERT_EQ(engine->Search(QStringLiteral("wing"), mode), 0);
    const auto same = [](const std::vector<ClientListEntry>& a,
                         const std::vector<ClientListEntry>& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i].key != b[i].key || a[i].field != b[i].field || a[i].name != b[i].name ||
                a[i].rplStatus != b[i].rplStatus)
                return false;
        return true;
    };
    for (std::int32_t list :
         {profile, std::int32_t(UnassignedSystems), std::int32_t(SearchResults)}) {
        for (std::uint8_t field = 0; field <= 6; ++field) {
            std::vector<ClientListEntry> fast, composed;
            ASSERT_EQ(engine->GetClientList(list, field, fast), 0);
            ASSERT_EQ(engine->Engine::GetClientList(list, field, composed), 0);
            EXPECT_FALSE(fast.empty());
            EXPECT_TRUE(same(fast, composed)) << "list " << list << " field " << int(field);
        }
    }
}

// The profile list read in one pass holds what the single-profile reads give, in the same
// order, byte for byte: names, types and the clone flag, after a profile is removed too.
TEST_F(SearchIndexTest, ProfileListAnswersAsTheSingleRowOperations) {
    const struct {
        const char* name;
        std::uint8_t type;
        std::uint8_t clone;
    } made[] = {{"Lab image", ProfileType::OsClone, 1},
                {"Größe 2", ProfileType::OsInstall, 0},
                {"Removed", ProfileType::SecureDisposal, 0},
                {"Last", ProfileType::OsClone, 1}};
    std::vector<std::int32_t> handles;
    for (const auto& m : made) {
        ProfileRecord p;
        std::int32_t h = 0;
        ASSERT_EQ(engine->GetFullProfileDetails(h, p, ProfileMode::New), 0);
        p.setProfileName(QString::fromUtf8(m.name));
        p.setProfileType(m.type);
        p.setCreatesCloneImage(m.clone);
        ASSERT_EQ(engine->PutFullProfileDetails(h, p, 0), 0);
        handles.push_back(h);
    }
    ASSERT_EQ(engine->DeleteProfile(handles[2]), 0);
    std::vector<ProfileListEntry> fast, composed;
    ASSERT_EQ(engine->GetProfileList(fast), 0);
    ASSERT_EQ(engine->Engine::GetProfileList(composed), 0);
    ASSERT_EQ(fast.size(), 3u);
    ASSERT_EQ(fast.size(), composed.size());
    for (std::size_t i = 0; i < fast.size(); ++i) {
        EXPECT_EQ(fast[i].handle, composed[i].handle);
        EXPECT_EQ(fast[i].skeleton.bytes(), composed[i].skeleton.bytes()) << i;
    }
    EXPECT_EQ(fast[1].skeleton.ProfileName(), QString::fromUtf8("Größe 2"));
    EXPECT_EQ(fast[1].skeleton.ProfileType(), ProfileType::OsInstall);
    EXPECT_EQ(fast[2].skeleton.CreatesCloneImage(), 1);
}

// A search either asks the index for a rare trigram and checks its candidates, or reads every
// text in memory: both answer what the rule says, for non-ASCII keywords, phrases, keywords
// that would only match across two texts, and systems changed or removed since the index
// entries were written.
TEST_F(SearchIndexTest, IndexAndScanAnswerAlike) {
    std::vector<std::int32_t> keys;
    for (int i = 0; i < 160; ++i)
        keys.push_back(add(QStringLiteral("Building %1 floor %2").arg(i % 7).arg(i % 5),
                           i % 9 == 0 ? QStringLiteral("Änderung %1").arg(i) : QString(),
                           QStringLiteral("x%1").arg(i % 11)));
    const auto annex = add(QStringLiteral("Building annex"), QStringLiteral("Ärger im Büro"),
                           QStringLiteral("x3"));
    add(QStringLiteral("Annex"), QStringLiteral("ÄRGERLICH"));
    add(QStringLiteral("Annex 12"), QStringLiteral("50% off"));
    ASSERT_EQ(engine->SaveClientsDatabase(), 0);
    search(QStringLiteral("building")); // the index's first use: checked before the cases

    const struct {
        const char* keywords;
        std::uint8_t mode;
        bool byIndex; // a rare trigram: the index is asked
    } cases[] = {
        {"annex", 0, true},
        {"ANNEX \"im Büro\"", 0, true},
        {"annex x3", 0, true}, // the short one checked on the index's candidates
        {"annex 50%", 1, true},
        {"ärger", 0, true}, // the index folds Ä, the rule does not
        {"Ärger", 1, true},
        {"building", 0, false},
        {"\"floor 3\" building", 0, false},
        {"building annex", 1, false},
        {"Änderung", 0, false},
        {"ÄNDERUNG", 1, false},
        {"änderung", 0, true},
        {"\"floor 3\" x3building", 1, false}, // x3 and Building are two texts
        {"x3building", 0, true},
    };
    const auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        for (const auto& c : cases) {
            const QString keywords = QString::fromUtf8(c.keywords);
            const int asked = engine->searchIndexQueries();
            const std::set<std::int32_t> found = search(keywords, c.mode);
            EXPECT_EQ(found, expected(LocalEngine::splitKeywords(keywords), c.mode == 0))
                << c.keywords << " mode " << int(c.mode);
            EXPECT_EQ(engine->searchIndexQueries() > asked, c.byIndex)
                << c.keywords << " mode " << int(c.mode);
        }
    };
    check("saved");

    // Pending entries: the index's candidates miss them, the search must not.
    change(keys[5], [](SystemRecord& r) { r.setLocation(QStringLiteral("Annex 5")); });
    change(keys[6], [](SystemRecord& r) { r.setComment(QStringLiteral("Ärger again")); });
    ASSERT_EQ(engine->DeleteClient(annex), 0);
    ASSERT_EQ(engine->DeleteClient(keys[9]), 0);
    check("changed and removed, not saved");
    EXPECT_TRUE(search(QStringLiteral("annex")).count(keys[5]));
    EXPECT_FALSE(search(QStringLiteral("annex")).count(annex));
}

// A save brings the search index up to date in its own transaction however many systems it
// carries (every one, a few, one), so the search after it has nothing left to write; a
// search over changes not yet saved answers from the texts in memory and leaves the writing
// to the save.
TEST(SearchIndexSaveTest, ASaveLeavesNothingForTheNextSearch) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("systems.dbs"));
    ASSERT_EQ(SystemStore::createEmpty(file), 0);
    SystemStore store;
    ASSERT_EQ(store.open(file), 0);
    std::vector<std::int32_t> keys;
    for (int i = 0; i < 400; ++i) {
        SystemRecord r;
        r.setName(QStringLiteral("PC%1").arg(i, 4, 10, QChar(u'0')));
        r.setAddress(QStringLiteral("%1").arg(i + 1, 12, 16, QChar(u'0')).toUpper());
        r.setLocation(QStringLiteral("Building %1").arg(i % 7));
        std::int32_t key = 0;
        ASSERT_EQ(store.insert(r, key), 0);
        keys.push_back(key);
    }
    ASSERT_EQ(store.save(), 0);
    const auto found = [&](const QString& keyword) {
        std::vector<std::int32_t> out;
        EXPECT_EQ(store.search({keyword}, {}, true, out), 0) << keyword.toStdString();
        return std::set<std::int32_t>(out.begin(), out.end());
    };
    const struct {
        const char* batch;
        std::size_t step;
    } batches[] = {{"every system", 1}, {"one in twenty", 20}, {"one", 400}};
    int round = 0;
    for (const auto& b : batches) {
        SCOPED_TRACE(b.batch);
        const QString contact = QStringLiteral("Desk round %1").arg(++round);
        std::set<std::int32_t> changed;
        for (std::size_t i = 0; i < keys.size(); i += b.step) {
            SystemRecord r;
            ASSERT_EQ(store.read(keys[i], r), 0);
            r.setContact(contact);
            ASSERT_EQ(store.update(keys[i], r), 0);
            changed.insert(keys[i]);
        }
        const int written = store.searchIndex().rebuilds();
        EXPECT_EQ(found(contact), changed);
        EXPECT_EQ(store.searchIndex().rebuilds(), written);

        ASSERT_EQ(store.save(), 0);
        EXPECT_EQ(store.searchIndex().pendingCount(), 0);
        EXPECT_FALSE(store.searchIndex().stale());
        EXPECT_TRUE(store.searchIndexAgrees());
        const int saved = store.searchIndex().rebuilds();
        const int asked = store.searchIndex().queries();
        EXPECT_EQ(found(QStringLiteral("PC0007")), std::set<std::int32_t>{keys[7]});
        EXPECT_GT(store.searchIndex().queries(), asked); // a rare trigram: the index answers
        EXPECT_EQ(found(contact), changed);
        EXPECT_EQ(store.searchIndex().rebuilds(), saved);
    }
    // What the saves committed is current as the file holds it.
    const int written = store.searchIndex().rebuilds();
    ASSERT_EQ(store.close(), 0);
    ASSERT_EQ(store.open(file), 0);
    EXPECT_TRUE(store.searchIndexAgrees());
    EXPECT_EQ(store.searchIndex().pendingCount(), 0);
    EXPECT_EQ(store.searchIndex().rebuilds(), written);
}

// Texts that repeat every few systems, as a site made in bulk has them: the sample that
// weighs the trigrams must see every kind of them. Here one system in five is on floor 3 (far
// more than the index is worth asking for); a sample taking every fifth row would see none.
TEST_F(SearchIndexTest, TrigramsAreWeighedOverRepeatingTexts) {
    for (int i = 0; i < 1280; ++i)
        add(QStringLiteral("Building %1 floor %2").arg(i % 12).arg(i % 5));
    ASSERT_EQ(engine->SaveClientsDatabase(), 0);
    for (const char* keywords : {"\"floor 3\"", "\"floor 3\" building"}) {
        const int asked = engine->searchIndexQueries();
        EXPECT_EQ(search(QString::fromUtf8(keywords)).size(), 256u) << keywords;
        EXPECT_EQ(engine->searchIndexQueries(), asked) << keywords;
    }
}

// The scan of a system's texts against the plain rule, at every place a keyword can stand:
// the first and last bytes of a span, both sides of each sixteen-byte block, and across the
// border of two texts (never a hit).
TEST(KeywordScanTest, FindsAKeywordWithinOneTextOnly) {
    const auto rule = [](const std::vector<std::string>& texts, const std::string& keyword) {
        const auto lower = [](std::string s) {
            for (char& c : s)
                c = lowerAsciiByte(c);
            return s;
        };
        for (const std::string& t : texts)
            if (lower(t).find(lower(keyword)) != std::string::npos)
                return true;
        return false;
    };
    const auto scan = [](const std::vector<std::string>& texts, const std::string& keyword) {
        std::array<std::uint16_t, 3> lengths{};
        std::string span;
        for (std::size_t t = 0; t < texts.size(); ++t) {
            lengths[t] = std::uint16_t(texts[t].size());
            span += texts[t];
        }
        // The span alone in its own buffer: a read past its end is the sanitizer's to find.
        const std::vector<char> buffer(span.begin(), span.end());
        return KeywordScan(keyword).inTexts(std::string_view(buffer.data(), buffer.size()),
                                            lengths);
    };

    const struct {
        std::vector<std::string> texts;
        std::string keyword;
        bool found;
    } cases[] = {
        {{"Building 4", "floor 3", ""}, "FLOOR 3", true},
        {{"Building 4", "floor 3", ""}, "4floor", false},
        {{"x3", "Building", "Desk"}, "x3building", false},
        {{"x3", "Building", "Desk"}, "ingdesk", false},
        {{"Ärger im Büro", "", ""}, "ärger", false},
        {{"Ärger im Büro", "", ""}, "äRGER", false},
        {{"Ärger im Büro", "", ""}, "ÄRGER IM BÜRO", false},
        {{"Ärger im Büro", "", ""}, "ÄRGER IM BüRO", true},
        {{"50% off", "", ""}, "0% O", true},
        {{"50% off", "", ""}, "50_", false},
        {{"[at]@", "", ""}, "{AT}`", false}, // the neighbours of the capitals are no letters
        {{"", "", ""}, "a", false},
        {{"a", "", ""}, "A", true},
        {{"ab", "", ""}, "abc", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scan(c.texts, c.keyword), c.found) << c.keyword;
        EXPECT_EQ(rule(c.texts, c.keyword), c.found) << c.keyword << " (the rule itself)";
    }

    // Every keyword length and place, with the border of two texts at every place too.
    const std::string alphabet = "Building 7 floor 3, desk 12 - Imaged in batch 7 (ÄÖÜ)";
    for (std::size_t length = 1; length <= 20; ++length) {
        for (std::size_t at = 0; at + length <= alphabet.size(); at += 3) {
            std::string keyword = alphabet.substr(at, length);
            keyword[0] = char(std::toupper(static_cast<unsigned char>(keyword[0])));
            for (std::size_t cut = 0; cut <= alphabet.size(); cut += 5) {
                const std::vector<std::string> texts = {alphabet.substr(0, cut),
                                                        alphabet.substr(cut), "tail"};
                EXPECT_EQ(scan(texts, keyword), rule(texts, keyword))
                    << "keyword '" << keyword << "' cut at " << cut;
            }
        }
    }
}

} // namespace
} // namespace kes
