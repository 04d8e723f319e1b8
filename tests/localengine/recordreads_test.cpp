// Reading a system right after it changed: whatever the change (a store, an assignment, a
// profile prepared again or deleted, a removal, a close without saving), the next read
// answers the system exactly as the file now holds it, byte for byte, even though the engine
// keeps lately read records in memory.
#include "engine/tables.h"
#include "localengine/localengine.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <functional>
#include <map>
#include <memory>
#include <set>

namespace kes {
namespace {

class RecordReadsTest : public ::testing::Test {
public: // the cases of a table reach the site through the fixture
    void SetUp() override { makeSite(); }

    // A new site in a folder of its own: one clone profile and three systems, saved.
    void makeSite() {
        engine.reset();
        keys.clear();
        dir = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(dir->isValid());
        engine = open();
        ProfileRecord p;
        std::int32_t h = 0;
        ASSERT_EQ(engine->GetFullProfileDetails(h, p, ProfileMode::New), 0);
        p.setProfileName(QStringLiteral("Clone"));
        p.setProfileType(ProfileType::OsClone);
        ASSERT_EQ(engine->PutFullProfileDetails(h, p, 0), 0);
        profile = h;
        for (int i = 0; i < 3; ++i) {
            SystemRecord r;
            SystemDiffRecord d;
            std::int32_t key = 0;
            std::uint8_t mode = ClientMode::New;
            ASSERT_EQ(engine->GetFullClientDetails(key, r, mode, d), 0);
            r.setAddress(QStringLiteral("0004AC00000%1").arg(i));
            r.setLocation(QStringLiteral("Büro %1 — Ärger").arg(i));
            r.setContact(QStringLiteral("Desk %1").arg(i));
            r.setRamSize(std::int16_t(512 << i));
            r.setParameterValue(3, QStringLiteral("value %1").arg(i));
            ASSERT_EQ(engine->PutFullClientDetails(key, r, d), 0);
            keys.push_back(key);
        }
        ASSERT_EQ(engine->SaveProfilesDatabase(), 0);
        ASSERT_EQ(engine->SaveClientsDatabase(), 0);
    }

    std::unique_ptr<LocalEngine> open() {
        auto e = std::make_unique<LocalEngine>(LocalEngine::Options{dir->path(), {}});
        SiteSettings s;
        EXPECT_EQ(e->GetINIFile(s), 0);
        EXPECT_EQ(e->OpenProfilesDatabase(), 0);
        EXPECT_EQ(e->OpenClientsDatabase(), 0);
        return e;
    }

    std::int32_t read(LocalEngine& e, std::int32_t key, SystemRecord& r) {
        SystemDiffRecord d;
        std::uint8_t mode = ClientMode::Read;
        return e.GetFullClientDetails(key, r, mode, d);
    }

    // Stores one system with an edit, the difference record left clear.
    void store(std::int32_t key, const std::function<void(SystemRecord&)>& edit) {
        SystemRecord r;
        ASSERT_EQ(read(*engine, key, r), 0);
        edit(r);
        SystemDiffRecord d;
        ASSERT_EQ(engine->PutFullClientDetails(key, r, d), 0);
    }

    // Stores n new systems, the i-th edited by edit(record, i), their keys added to out.
    void addSystems(int n, std::vector<std::int32_t>& out,
                    const std::function<void(SystemRecord&, int)>& edit) {
        for (int i = 0; i < n; ++i) {
            SystemRecord r;
            SystemDiffRecord d;
            std::int32_t key = 0;
            std::uint8_t mode = ClientMode::New;
            ASSERT_EQ(engine->GetFullClientDetails(key, r, mode, d), 0);
            edit(r, i);
            ASSERT_EQ(engine->PutFullClientDetails(key, r, d), 0);
            out.push_back(key);
        }
    }

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<LocalEngine> engine;
    std::int32_t profile = 0;
    std::vector<std::int32_t> keys;
};

TEST_F(RecordReadsTest, ReadAfterAChangeAnswersWhatTheFileHolds) {
    const struct {
        const char* name;
        std::function<void(RecordReadsTest&, std::int32_t)> change;
        std::function<void(const SystemRecord&)> check;
    } cases[] = {
        {"stored",
         [](RecordReadsTest& t, std::int32_t key) {
             t.store(key, [](SystemRecord& r) { r.setLocation(QStringLiteral("Annex")); });
         },
         [](const SystemRecord& r) { EXPECT_EQ(r.Location(), QStringLiteral("Annex")); }},
        {"assigned",
         [](RecordReadsTest& t, std::int32_t key) {
             std::int32_t k = key, p = t.profile;
             ASSERT_EQ(t.engine->MoveClient(k, p), 0);
         },
         [this](const SystemRecord& r) {
             EXPECT_EQ(r.ProfileIndex(), profile);
             EXPECT_EQ(r.Status(), SystemStatus::UpdatePending);
         }},
        {"profile prepared again",
         [](RecordReadsTest& t, std::int32_t key) {
             std::int32_t k = key, p = t.profile;
             ASSERT_EQ(t.engine->MoveClient(k, p), 0);
             t.store(key, [](SystemRecord& r) { r.setStatus(SystemStatus::Loaded); });
             SystemRecord again;
             ASSERT_EQ(t.read(*t.engine, key, again), 0);
             ASSERT_EQ(again.Status(), SystemStatus::Loaded);
             ProfileRecord profileRecord;
             std::int32_t h = t.profile;
             ASSERT_EQ(t.engine->GetFullProfileDetails(h, profileRecord, ProfileMode::Read), 0);
             ASSERT_EQ(t.engine->PutFullProfileDetails(h, profileRecord, 1), 0);
         },
         [](const SystemRecord& r) { EXPECT_EQ(r.Status(), SystemStatus::UpdatePending); }},
        {"profile deleted",
         [](RecordReadsTest& t, std::int32_t key) {
             std::int32_t k = key, p = t.profile;
             ASSERT_EQ(t.engine->MoveClient(k, p), 0);
             SystemRecord assigned;
             ASSERT_EQ(t.read(*t.engine, key, assigned), 0);
             ASSERT_EQ(assigned.ProfileIndex(), t.profile);
             ASSERT_EQ(t.engine->DeleteProfile(t.profile), 0);
         },
         [](const SystemRecord& r) { EXPECT_EQ(r.ProfileIndex(), NoProfile); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeSite();
        if (HasFatalFailure()) return;
        const std::int32_t key = keys[1];
        SystemRecord before;
        ASSERT_EQ(read(*engine, key, before), 0);
        c.change(*this, key);
        if (HasFatalFailure()) return;
        SystemRecord after;
        ASSERT_EQ(read(*engine, key, after), 0);
        c.check(after);
        // The same bytes as a fresh engine reads from the saved file.
        ASSERT_EQ(engine->SaveClientsDatabase(), 0);
        ASSERT_EQ(engine->SaveProfilesDatabase(), 0);
        engine.reset();
        const auto fresh = open();
        SystemRecord stored;
        ASSERT_EQ(read(*fresh, key, stored), 0);
        EXPECT_TRUE(after == stored);
        // The other systems read as they were stored.
        for (std::int32_t other : {keys[0], keys[2]}) {
            SystemRecord r;
            ASSERT_EQ(read(*fresh, other, r), 0);
            EXPECT_EQ(r.Contact(), QStringLiteral("Desk %1").arg(other == keys[0] ? 0 : 2));
        }
    }
}

// A removed system is not read again; a change that was not saved is gone after a close.
TEST_F(RecordReadsTest, RemovedOrRolledBackSystemsAreNotReadFromMemory) {
    SystemRecord r;
    ASSERT_EQ(read(*engine, keys[0], r), 0);
    ASSERT_EQ(engine->DeleteClient(keys[0]), 0);
    EXPECT_EQ(read(*engine, keys[0], r), EngineCode::DatabaseDamaged);

    store(keys[1], [](SystemRecord& s) { s.setComment(QStringLiteral("not saved")); });
    ASSERT_EQ(read(*engine, keys[1], r), 0);
    ASSERT_EQ(r.Comment(), QStringLiteral("not saved"));
    ASSERT_EQ(engine->CloseClientsDatabase(), 0);
    ASSERT_EQ(engine->OpenClientsDatabase(), 0);
    ASSERT_EQ(read(*engine, keys[1], r), 0);
    EXPECT_EQ(r.Comment(), QString());
    EXPECT_EQ(r.Location(), QStringLiteral("Büro 1 — Ärger"));
}

// Reads of many systems in turn, then stores of each, then reads again: every record comes
// back exactly as stored, whichever way it is served.
TEST_F(RecordReadsTest, ManyReadsThenStoresKeepEverySystemExact) {
    std::vector<std::int32_t> all = keys;
    addSystems(200, all, [](SystemRecord& r, int i) {
        r.setComment(QStringLiteral("Gerät %1").arg(i));
        r.setDiskSize(40000 + i);
    });
    std::vector<SystemRecord> seen(all.size());
    for (std::size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(read(*engine, all[i], seen[i]), 0);
    for (std::size_t i = 0; i < all.size(); i += 2) {
        store(all[i], [i](SystemRecord& r) { r.setContact(QStringLiteral("Tisch %1").arg(i)); });
        seen[i].setContact(QStringLiteral("Tisch %1").arg(i));
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
        SystemRecord again;
        ASSERT_EQ(read(*engine, all[i], again), 0);
        EXPECT_TRUE(again == seen[i]) << "before the save, system " << i;
    }
    ASSERT_EQ(engine->SaveClientsDatabase(), 0);
    engine.reset();
    const auto fresh = open();
    for (std::size_t i = 0; i < all.size(); ++i) {
        SystemRecord again;
        ASSERT_EQ(read(*fresh, all[i], again), 0);
        EXPECT_TRUE(again == seen[i]) << "opened again, system " << i;
    }
}

// A walk through every system in key order, each read then stored as the console's edit of
// all systems does: systems further on are changed, removed, assigned or prepared again
// after the walk has begun (and after the rows around them were read), a save falls in
// between, and a stretch of systems removed before the walk lies in its way. Every read
// answers the system as the file holds it at that moment: the walk sees each change, and
// what it stored is what a fresh engine reads, one system at a time from the last.
TEST_F(RecordReadsTest, AWalkInKeyOrderSeesEveryChangeMadeAheadOfIt) {
    std::vector<std::int32_t> all = keys;
    addSystems(120, all, [](SystemRecord& r, int i) {
        r.setLocation(i % 7 ? QStringLiteral("Floor %1").arg(i % 5)
                            : QStringLiteral("Flügel %1").arg(i));
        r.setComment(QStringLiteral("Batch %1").arg(i));
        r.setDiskSize(40000 + i);
        r.setParameterValue(i % 24, QStringLiteral("p%1").arg(i));
    });
    ASSERT_EQ(all.size(), std::size_t(123));
    // Loaded, so that preparing the profile again (once the walk has read the rows around it)
    // marks it.
    const std::int32_t prepared = all[70];
    std::int32_t k = prepared, p = profile;
    ASSERT_EQ(engine->MoveClient(k, p), 0);
    store(prepared, [](SystemRecord& r) { r.setStatus(SystemStatus::Loaded); });
    std::set<std::int32_t> removed;
    for (std::size_t i = 50; i < 58; ++i) {
        ASSERT_EQ(engine->DeleteClient(all[i]), 0);
        removed.insert(all[i]);
    }
    ASSERT_EQ(engine->SaveClientsDatabase(), 0);

    const std::int32_t storedAhead = all[9], removedAhead = all[11], movedAhead = all[13];
    // What to do once the walk has read the system at a position.
    const std::map<std::size_t, std::function<void()>> ahead = {
        {3, [&] {
             store(storedAhead,
                   [](SystemRecord& r) { r.setLocation(QStringLiteral("Moved ahead")); });
         }},
        {4, [&] {
             ASSERT_EQ(engine->DeleteClient(removedAhead), 0);
             removed.insert(removedAhead);
         }},
        {5, [&] {
             std::int32_t key = movedAhead, h = profile;
             ASSERT_EQ(engine->MoveClient(key, h), 0);
         }},
        {6, [&] { ASSERT_EQ(engine->SaveClientsDatabase(), 0); }},
        {60, [&] {
             ProfileRecord r;
             std::int32_t h = profile;
             ASSERT_EQ(engine->GetFullProfileDetails(h, r, ProfileMode::Read), 0);
             ASSERT_EQ(engine->PutFullProfileDetails(h, r, 1), 0);
         }},
    };
    std::map<std::int32_t, SystemRecord> seen; // each system as the walk stored it
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(i);
        const std::int32_t key = all[i];
        SystemRecord r;
        if (removed.count(key)) {
            EXPECT_EQ(read(*engine, key, r), EngineCode::DatabaseDamaged);
            continue;
        }
        ASSERT_EQ(read(*engine, key, r), 0);
        if (key == storedAhead) {
            EXPECT_EQ(r.Location(), QStringLiteral("Moved ahead"));
        }
        if (key == movedAhead) {
            EXPECT_EQ(r.ProfileIndex(), profile);
            EXPECT_EQ(r.Status(), SystemStatus::UpdatePending);
        }
        if (key == prepared) {
            EXPECT_EQ(r.Status(), SystemStatus::UpdatePending);
        }
        r.setContact(QStringLiteral("Walked %1").arg(i));
        SystemDiffRecord d;
        std::int32_t stored = key;
        ASSERT_EQ(engine->PutFullClientDetails(stored, r, d), 0);
        seen[key] = r;
        if (const auto it = ahead.find(i); it != ahead.end()) {
            it->second();
            if (HasFatalFailure()) return;
        }
    }
    EXPECT_EQ(seen.size() + removed.size(), all.size());

    ASSERT_EQ(engine->SaveClientsDatabase(), 0);
    engine.reset();
    const auto fresh = open();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        SystemRecord r;
        if (removed.count(*it)) {
            EXPECT_EQ(read(*fresh, *it, r), EngineCode::DatabaseDamaged);
            continue;
        }
        ASSERT_EQ(read(*fresh, *it, r), 0);
        EXPECT_TRUE(r == seen[*it]) << "system " << *it;
    }
}

// The site window's order: the unassigned systems, then each profile's, each read then
// stored. Systems further on the walk are changed, moved out of their profile or into it,
// and removed after the walk has read the rows around them; every read answers the system as
// the file holds it at that moment, and what the walk stored is what a fresh engine reads.
TEST_F(RecordReadsTest, AWalkInTheTreesOrderSeesEveryChangeMadeAheadOfIt) {
    ProfileRecord second;
    std::int32_t other = 0;
    ASSERT_EQ(engine->GetFullProfileDetails(other, second, ProfileMode::New), 0);
    second.setProfileName(QStringLiteral("Install"));
    second.setProfileType(ProfileType::OsInstall);
    ASSERT_EQ(engine->PutFullProfileDetails(other, second, 0), 0);
    std::vector<std::int32_t> all = keys;
    addSystems(150, all, [](SystemRecord& r, int i) {
        r.setLocation(QStringLiteral("Flügel %1").arg(i));
        r.setParameterValue(i % 24, QStringLiteral("p%1").arg(i));
    });
    for (std::size_t i = 0; i < all.size(); ++i) {
        std::int32_t key = all[i], h = i % 3 == 0 ? -1 : i % 3 == 1 ? profile : other;
        if (h != -1) {
            ASSERT_EQ(engine->MoveClient(key, h), 0);
        }
    }
    ASSERT_EQ(engine->SaveClientsDatabase(), 0);
    std::vector<std::int32_t> order;
    for (std::int32_t h : {std::int32_t(-1), profile, other})
        for (std::int32_t cursor = 0;
             engine->GetNextClientByProfile(cursor, h) == 0 && cursor != 0;)
            order.push_back(cursor);
    ASSERT_EQ(order.size(), all.size());

    // Systems of the first profile just ahead of the walk once it has read a few of them
    // (among the rows a walk reads ahead of itself).
    const std::size_t firstOfProfile = 51;
    const std::int32_t storedAhead = order[firstOfProfile + 8];
    const std::int32_t movedOut = order[firstOfProfile + 10];
    const std::int32_t removedAhead = order[firstOfProfile + 12];
    const std::int32_t movedIn = order[firstOfProfile + 60]; // of the second profile
    std::set<std::int32_t> removed;
    const std::map<std::size_t, std::function<void()>> ahead = {
        {firstOfProfile + 3, [&] {
             store(storedAhead,
                   [](SystemRecord& r) { r.setLocation(QStringLiteral("Moved ahead")); });
         }},
        {firstOfProfile + 4, [&] {
             std::int32_t key = movedOut, h = other;
             ASSERT_EQ(engine->MoveClient(key, h), 0);
         }},
        {firstOfProfile + 5, [&] {
             ASSERT_EQ(engine->DeleteClient(removedAhead), 0);
             removed.insert(removedAhead);
         }},
        {firstOfProfile + 6, [&] {
             std::int32_t key = movedIn, h = profile;
             ASSERT_EQ(engine->MoveClient(key, h), 0);
         }},
    };
    std::map<std::int32_t, SystemRecord> seen;
    for (std::size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE(i);
        const std::int32_t key = order[i];
        SystemRecord r;
        if (removed.count(key)) {
            EXPECT_EQ(read(*engine, key, r), EngineCode::DatabaseDamaged);
            continue;
        }
        ASSERT_EQ(read(*engine, key, r), 0);
        if (key == storedAhead) {
            EXPECT_EQ(r.Location(), QStringLiteral("Moved ahead"));
        }
        if (key == movedOut) {
            EXPECT_EQ(r.ProfileIndex(), other);
        }
        if (key == movedIn) {
            EXPECT_EQ(r.ProfileIndex(), profile);
        }
        r.setContact(QStringLiteral("Walked %1").arg(i));
        SystemDiffRecord d;
        std::int32_t stored = key;
        ASSERT_EQ(engine->PutFullClientDetails(stored, r, d), 0);
        seen[key] = r;
        if (const auto it = ahead.find(i); it != ahead.end()) {
            it->second();
            if (HasFatalFailure()) return;
        }
    }
    ASSERT_EQ(engine->SaveClientsDatabase(), 0);
    engine.reset();
    const auto fresh = open();
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        SystemRecord r;
        if (removed.count(*it)) {
            EXPECT_EQ(read(*fresh, *it, r), EngineCode::DatabaseDamaged);
            continue;
        }
        ASSERT_EQ(read(*fresh, *it, r), 0);
        EXPECT_TRUE(r == seen[*it]) << "system " << *it;
    }
}

} // namespace
} // namespace kes
