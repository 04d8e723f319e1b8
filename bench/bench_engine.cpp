// The engine's data side with a site of 50,000 systems and 200 profiles, each figure beside
// a baseline that does the same reads and writes with plain SQLite statements. Reads run on
// the site's own file; writes run on a copy without the search index's tables and triggers,
// so the baseline pays for the plain updates only. Run by hand: build with
// -DKESTRANE_BENCH=ON -DCMAKE_BUILD_TYPE=Release, then ./build/bench/bench_engine
// KES_BENCH_SYSTEMS=200000 runs the same at another size.
//
// A save of every system is measured as the user meets it: the systems visited in the order
// the console's trees list them (the unassigned ones, then each profile's in the order of
// the profile tree), and the first search after the save counted in, since whatever the save
// leaves to be done is waited for there.
#include "localengine/localengine.h"
#include "engine/tables.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace {

const int kSystems = [] {
    const int n = qEnvironmentVariableIntValue("KES_BENCH_SYSTEMS");
    return n > 0 ? n : 50000;
}();
constexpr int kProfiles = 200;

// The keys in the order the site window lists them: the unassigned systems, then the profile
// tree, its categories in their order, the profiles of each in the list's order and each
// profile's systems as the engine lists them.
std::vector<std::int32_t> treeOrder(kes::LocalEngine& e) {
    std::vector<std::int32_t> out;
    const auto listOf = [&](std::int32_t profile) {
        std::vector<kes::ClientListEntry> entries;
        e.GetClientList(profile, 0, entries);
        for (const auto& entry : entries)
            out.push_back(entry.key);
    };
    listOf(kes::UnassignedSystems);
    std::vector<kes::ProfileListEntry> profiles;
    e.GetProfileList(profiles);
    for (int category = 0; category < int(kes::kProfileCategories.size()); ++category)
        for (const auto& p : profiles)
            if (kes::profileCategoryIndex(p.skeleton.ProfileType(),
                                          p.skeleton.CreatesCloneImage()) == category)
                listOf(p.handle);
    return out;
}

struct Site {
    QTemporaryDir dir;
    QString systemsFile;
    QString plainFile; // a copy without the search index, for the write baselines
    std::vector<std::int32_t> keys;
    std::vector<std::int32_t> profiles;
    std::vector<std::int32_t> consoleOrder; // every key, as the console's trees list them
    double firstOpenMs = 0; // the first open after the site was made builds the search index

    Site() {
        kes::LocalEngine e(kes::LocalEngine::Options{dir.path(), {}});
        kes::SiteSettings s;
        e.GetINIFile(s);
        s.setSystemNameBase(QStringLiteral("PC"));
        e.PutINIFile(s);
        e.OpenProfilesDatabase();
        e.OpenClientsDatabase();
        for (int i = 0; i < kProfiles; ++i) {
            kes::ProfileRecord p;
            std::int32_t h = 0;
            e.GetFullProfileDetails(h, p, kes::ProfileMode::New);
            p.setProfileName(QStringLiteral("Profile %1").arg(i));
            p.setDescription(QStringLiteral("Deployment profile number %1").arg(i));
            p.setProfileType(i % 2 ? 1 : 5); // OS clone and OS install, as the trees group them
            e.PutFullProfileDetails(h, p, 0);
            profiles.push_back(h);
        }
        for (int i = 0; i < kSystems; ++i) {
            kes::SystemRecord r;
            kes::SystemDiffRecord d;
            std::int32_t key = 0;
            std::uint8_t mode = kes::ClientMode::New;
            e.GetFullClientDetails(key, r, mode, d);
            r.setAddress(QStringLiteral("%1").arg(i, 12, 16, QChar(u'0')).toUpper());
            r.setSerialNumber(QStringLiteral("SN%1").arg(i * 7919 % 1000003));
            r.setModel(QStringLiteral("8183-%1").arg(i % 40));
            r.setLocation(QStringLiteral("Building %1 floor %2").arg(i % 12).arg(i % 5));
            r.setContact(QStringLiteral("Desk %1").arg(i % 900));
            r.setComment(QStringLiteral("Imaged in batch %1").arg(i % 300));
            r.setNetworkCard(QStringLiteral("8086100E"));
            r.setRamSize(std::int16_t(512 << (i % 4)));
            r.setDiskSize(40000 + i % 1000);
            r.setProfileIndex(i % 3 ? profiles[std::size_t(i % kProfiles)] : -1);
            e.PutFullClientDetails(key, r, d);
            keys.push_back(key);
        }
        e.SaveProfilesDatabase();
        e.SaveClientsDatabase();
        consoleOrder = treeOrder(e);
        if (consoleOrder.size() != keys.size())
            qFatal("the trees list %zu of %zu systems", consoleOrder.size(), keys.size());
        systemsFile = e.folders().systemBaseFolder(e.currentServer()) + "/ZBCLIENT.DBS";
        e.CloseClientsDatabase();
        QElapsedTimer t;
        t.start();
        e.OpenClientsDatabase();
        firstOpenMs = double(t.nsecsElapsed()) / 1e6;
        e.CloseClientsDatabase();
        plainFile = dir.filePath(QStringLiteral("plain.db"));
        QFile::copy(systemsFile, plainFile);
        sqlite3* db = nullptr;
        sqlite3_open_v2(plainFile.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_exec(db,
                     "DROP TRIGGER search_note_insert; DROP TRIGGER search_note_delete; "
                     "DROP TRIGGER search_note_update; DROP TABLE search_index; DROP TABLE "
                     "search_text; DROP TABLE search_pending; DROP TABLE search_state; VACUUM",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
};

Site& site() {
    static Site s;
    return s;
}

struct Open {
    kes::LocalEngine engine;
    explicit Open(const QString& root) : engine(kes::LocalEngine::Options{root, {}}) {
        kes::SiteSettings s;
        engine.GetINIFile(s);
        engine.OpenProfilesDatabase();
        engine.OpenClientsDatabase();
    }
};

long residentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

void BM_OpenDatabases(benchmark::State& state) {
    auto& s = site();
    for (auto _ : state) {
        Open o(s.dir.path());
        benchmark::DoNotOptimize(o.engine);
    }
    Open o(s.dir.path());
    state.counters["rss_MB"] = double(residentKb()) / 1024.0; // the whole process, site made
    state.counters["bytes_per_system"] =
        double(QFileInfo(s.systemsFile).size()) / double(kSystems);
    state.counters["first_open_ms"] = s.firstOpenMs;
    state.counters["systems"] = kSystems;
}
BENCHMARK(BM_OpenDatabases)->Unit(benchmark::kMillisecond);

void BM_Baseline_OpenAndReadIndex(benchmark::State& state) {
    auto& s = site();
    const QByteArray path = s.systemsFile.toUtf8();
    for (auto _ : state) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT key, Name, Address, SerialNumber, ProfileIndex FROM systems",
                           -1, &st, nullptr);
        std::size_t n = 0;
        while (sqlite3_step(st) == SQLITE_ROW)
            n += std::size_t(sqlite3_column_bytes(st, 1));
        sqlite3_finalize(st);
        sqlite3_close(db);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_Baseline_OpenAndReadIndex)->Unit(benchmark::kMillisecond);

void BM_ListAllSystems(benchmark::State& state) {
    Open o(site().dir.path());
    auto& e = o.engine;
    for (auto _ : state) {
        std::size_t n = 0;
        for (std::int32_t profile : [&] {
                 std::vector<std::int32_t> all{-1};
                 all.insert(all.end(), site().profiles.begin(), site().profiles.end());
                 return all;
             }()) {
            std::int32_t cursor = 0;
            while (e.GetNextClientByProfile(cursor, profile) == 0 && cursor != 0) {
                QString name;
                std::int32_t key = cursor;
                e.GetClientName(key, name);
                n += name.size() + e.GetClientRPLStatus(key);
            }
        }
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_ListAllSystems)->Unit(benchmark::kMillisecond);

void BM_Baseline_ListAllSystems(benchmark::State& state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(site().systemsFile.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT key, Name FROM systems ORDER BY ProfileIndex, key", -1, &st,
                       nullptr);
    for (auto _ : state) {
        std::size_t n = 0;
        while (sqlite3_step(st) == SQLITE_ROW)
            n += std::size_t(sqlite3_column_bytes(st, 1));
        sqlite3_reset(st);
        benchmark::DoNotOptimize(n);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
}
BENCHMARK(BM_Baseline_ListAllSystems)->Unit(benchmark::kMillisecond);

void BM_SaveAfterOneChange(benchmark::State& state) {
    Open o(site().dir.path());
    auto& e = o.engine;
    int i = 0;
    for (auto _ : state) {
        std::int32_t key = site().keys[std::size_t(i++ % kSystems)];
        kes::SystemRecord r;
        kes::SystemDiffRecord d;
        std::uint8_t mode = kes::ClientMode::Read;
        e.GetFullClientDetails(key, r, mode, d);
        r.setComment(QStringLiteral("changed %1").arg(i));
        e.PutFullClientDetails(key, r, d);
        e.SaveClientsDatabase();
    }
}
BENCHMARK(BM_SaveAfterOneChange)->Unit(benchmark::kMillisecond);

void BM_Baseline_SaveAfterOneChange(benchmark::State& state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(site().plainFile.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "UPDATE systems SET Comment = ? WHERE key = ?", -1, &st, nullptr);
    int i = 0;
    for (auto _ : state) {
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        const std::string text = "changed " + std::to_string(i);
        sqlite3_bind_text(st, 1, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, site().keys[std::size_t(i++ % kSystems)]);
        sqlite3_step(st);
        sqlite3_reset(st);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
}
BENCHMARK(BM_Baseline_SaveAfterOneChange)->Unit(benchmark::kMillisecond);

// Two keywords as the search box takes them, and the same two as LIKE patterns.
struct TwoKeywords {
    const char* keywords;
    const char* first;
    const char* second;
};
constexpr TwoKeywords kBroad{"building \"floor 3\"", "%building%", "%floor 3%"}; // 1 in 5 match
constexpr TwoKeywords kNarrow{"\"desk 12\" \"batch 7\"", "%desk 12%", "%batch 7%"};
// Texts a save of every contact leaves alone, about 370 found at 50,000: the index is asked.
constexpr TwoKeywords kAfterSave{"\"batch 7\" \"floor 3\"", "%batch 7%", "%floor 3%"};

void searchTwoKeywords(benchmark::State& state, const TwoKeywords& k) {
    Open o(site().dir.path());
    auto& e = o.engine;
    std::int32_t found = 0;
    for (auto _ : state) {
        std::uint8_t mode = 0;
        e.Search(QString::fromLatin1(k.keywords), mode);
        std::int32_t cursor = 0, n = 0;
        while (e.GetNextClientByProfile(cursor, kes::SearchResults) == 0 && cursor != 0)
            ++n;
        found = n;
        benchmark::DoNotOptimize(n);
    }
    state.counters["found"] = found;
}

// The same two keywords over the same seven columns, as literals.
sqlite3_stmt* likeStatement(sqlite3* db, const TwoKeywords& k) {
    std::string where;
    for (const char* word : {k.first, k.second}) {
        where += where.empty() ? "(" : " AND (";
        for (const char* c : {"Name", "Address", "SerialNumber", "Model", "Location", "Contact"})
            where += std::string(c) + " LIKE '" + word + "' OR ";
        where += std::string("Comment LIKE '") + word + "')";
    }
    const std::string q = "SELECT key FROM systems WHERE " + where;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr);
    return st;
}

int stepAll(sqlite3_stmt* st) {
    int n = 0;
    while (sqlite3_step(st) == SQLITE_ROW)
        ++n;
    sqlite3_reset(st);
    return n;
}

void baselineTwoKeywords(benchmark::State& state, const TwoKeywords& k) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(site().systemsFile.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt* st = likeStatement(db, k);
    int found = 0;
    for (auto _ : state) {
        const int n = stepAll(st);
        found = n;
        benchmark::DoNotOptimize(n);
    }
    state.counters["found"] = found;
    sqlite3_finalize(st);
    sqlite3_close(db);
}

void BM_SearchTwoKeywordsAnd(benchmark::State& state) { searchTwoKeywords(state, kBroad); }
BENCHMARK(BM_SearchTwoKeywordsAnd)->Unit(benchmark::kMillisecond);
void BM_Baseline_SearchTwoKeywordsAnd(benchmark::State& state) {
    baselineTwoKeywords(state, kBroad);
}
BENCHMARK(BM_Baseline_SearchTwoKeywordsAnd)->Unit(benchmark::kMillisecond);
void BM_SearchTwoNarrowKeywordsAnd(benchmark::State& state) { searchTwoKeywords(state, kNarrow); }
BENCHMARK(BM_SearchTwoNarrowKeywordsAnd)->Unit(benchmark::kMillisecond);
void BM_Baseline_SearchTwoNarrowKeywordsAnd(benchmark::State& state) {
    baselineTwoKeywords(state, kNarrow);
}
BENCHMARK(BM_Baseline_SearchTwoNarrowKeywordsAnd)->Unit(benchmark::kMillisecond);

// Every system read, changed (its contact) and stored, in the console's order or in key
// order, then saved; then the first search, one that asks the search index (kAfterSave).
// The time of a round is the save and that search together, as the user waits for both;
// save_ms and first_search_ms give each apart (means over the rounds).
void saveAllThenSearch(benchmark::State& state, const std::vector<std::int32_t>& order) {
    Open o(site().dir.path());
    auto& e = o.engine;
    int round = 0, found = 0;
    double saveMs = 0, searchMs = 0;
    for (auto _ : state) {
        ++round;
        QElapsedTimer t;
        t.start();
        const QString contact = QStringLiteral("round %1").arg(round); // as the baseline's
        for (std::int32_t key : order) {
            kes::SystemRecord r;
            kes::SystemDiffRecord d;
            std::uint8_t mode = kes::ClientMode::Read;
            e.GetFullClientDetails(key, r, mode, d);
            r.setContact(contact);
            e.PutFullClientDetails(key, r, d);
        }
        e.SaveClientsDatabase();
        saveMs += double(t.nsecsElapsed()) / 1e6;
        t.restart();
        std::uint8_t mode = 0;
        e.Search(QString::fromLatin1(kAfterSave.keywords), mode);
        std::int32_t cursor = 0, n = 0;
        while (e.GetNextClientByProfile(cursor, kes::SearchResults) == 0 && cursor != 0)
            ++n;
        searchMs += double(t.nsecsElapsed()) / 1e6;
        found = n;
    }
    state.counters["save_ms"] = benchmark::Counter(saveMs, benchmark::Counter::kAvgIterations);
    state.counters["first_search_ms"] =
        benchmark::Counter(searchMs, benchmark::Counter::kAvgIterations);
    state.counters["found"] = found;
}

// The baselines of the save: plain SQLite doing the same UPDATEs in the same order in one
// transaction (with `readRows`, each after a SELECT of its whole row with every value taken
// out, numbers as numbers and texts as bytes, as the engine reads a record), then the same
// search as LIKE over the seven columns.
void baselineSaveAllThenSearch(benchmark::State& state, const std::vector<std::int32_t>& order,
                               bool readRows) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(site().plainFile.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    sqlite3_stmt* read = nullptr;
    sqlite3_prepare_v2(db, "SELECT * FROM systems WHERE key = ?", -1, &read, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "UPDATE systems SET Contact = ? WHERE key = ?", -1, &st, nullptr);
    sqlite3_stmt* like = likeStatement(db, kAfterSave);
    int round = 0, found = 0;
    std::size_t bytes = 0;
    double saveMs = 0, searchMs = 0;
    for (auto _ : state) {
        ++round;
        QElapsedTimer t;
        t.start();
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        const std::string text = "base " + std::to_string(round);
        for (std::int32_t key : order) {
            if (readRows) {
                sqlite3_bind_int64(read, 1, key);
                if (sqlite3_step(read) == SQLITE_ROW) {
                    const int columns = sqlite3_column_count(read);
                    for (int c = 0; c < columns; ++c) {
                        if (sqlite3_column_type(read, c) == SQLITE_TEXT) {
                            const unsigned char* p = sqlite3_column_text(read, c);
                            bytes += std::size_t(sqlite3_column_bytes(read, c)) + (p ? *p : 0);
                        } else {
                            bytes += std::size_t(sqlite3_column_int64(read, c));
                        }
                    }
                }
                sqlite3_reset(read);
            }
            sqlite3_bind_text(st, 1, text.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(st, 2, key);
            sqlite3_step(st);
            sqlite3_reset(st);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        saveMs += double(t.nsecsElapsed()) / 1e6;
        t.restart();
        found = stepAll(like);
        searchMs += double(t.nsecsElapsed()) / 1e6;
    }
    benchmark::DoNotOptimize(bytes);
    state.counters["save_ms"] = benchmark::Counter(saveMs, benchmark::Counter::kAvgIterations);
    state.counters["first_search_ms"] =
        benchmark::Counter(searchMs, benchmark::Counter::kAvgIterations);
    state.counters["found"] = found;
    sqlite3_finalize(like);
    sqlite3_finalize(read);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

void BM_SaveAfterChangingAll(benchmark::State& state) {
    saveAllThenSearch(state, site().consoleOrder);
}
BENCHMARK(BM_SaveAfterChangingAll)->Unit(benchmark::kMillisecond)->Iterations(2);
void BM_Baseline_SaveAfterChangingAll(benchmark::State& state) {
    baselineSaveAllThenSearch(state, site().consoleOrder, false);
}
BENCHMARK(BM_Baseline_SaveAfterChangingAll)->Unit(benchmark::kMillisecond)->Iterations(2);
void BM_Baseline_ReadAndSaveAfterChangingAll(benchmark::State& state) {
    baselineSaveAllThenSearch(state, site().consoleOrder, true);
}
BENCHMARK(BM_Baseline_ReadAndSaveAfterChangingAll)->Unit(benchmark::kMillisecond)->Iterations(2);

// The same in ascending key order (the order the engine's read-ahead serves best).
void BM_SaveAfterChangingAllInKeyOrder(benchmark::State& state) {
    saveAllThenSearch(state, site().keys);
}
BENCHMARK(BM_SaveAfterChangingAllInKeyOrder)->Unit(benchmark::kMillisecond)->Iterations(2);
void BM_Baseline_SaveAfterChangingAllInKeyOrder(benchmark::State& state) {
    baselineSaveAllThenSearch(state, site().keys, false);
}
BENCHMARK(BM_Baseline_SaveAfterChangingAllInKeyOrder)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
void BM_Baseline_ReadAndSaveAfterChangingAllInKeyOrder(benchmark::State& state) {
    baselineSaveAllThenSearch(state, site().keys, true);
}
BENCHMARK(BM_Baseline_ReadAndSaveAfterChangingAllInKeyOrder)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// A keyword under three characters takes the LIKE path.
void BM_SearchShortKeyword(benchmark::State& state) {
    Open o(site().dir.path());
    auto& e = o.engine;
    for (auto _ : state) {
        std::uint8_t mode = 0;
        e.Search(QStringLiteral("12"), mode);
        benchmark::DoNotOptimize(mode);
    }
}
BENCHMARK(BM_SearchShortKeyword)->Unit(benchmark::kMillisecond);

// The profile side: the whole profile list as the trees read it, and every profile read
// whole for a change (which asks whether any of its systems is being processed), beside
// plain SQLite reading the same columns from the profiles file.
QString profilesFile() {
    return QFileInfo(site().systemsFile).absolutePath() + QStringLiteral("/ZBPROF.DBS");
}

void BM_ProfileList(benchmark::State& state) {
    Open o(site().dir.path());
    std::vector<kes::ProfileListEntry> entries;
    for (auto _ : state) {
        o.engine.GetProfileList(entries);
        benchmark::DoNotOptimize(entries.data());
    }
    state.counters["profiles"] = double(entries.size());
}
BENCHMARK(BM_ProfileList)->Unit(benchmark::kMicrosecond);
void BM_Baseline_ProfileList(benchmark::State& state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(profilesFile().toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT handle, ProfileName, ProfileType FROM profiles ORDER BY handle",
                       -1, &st, nullptr);
    int found = 0;
    for (auto _ : state) {
        std::vector<std::pair<std::int64_t, std::string>> rows;
        while (sqlite3_step(st) == SQLITE_ROW)
            rows.emplace_back(sqlite3_column_int64(st, 0),
                              reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
        sqlite3_reset(st);
        found = int(rows.size());
        benchmark::DoNotOptimize(rows.data());
    }
    state.counters["profiles"] = found;
    sqlite3_finalize(st);
    sqlite3_close(db);
}
BENCHMARK(BM_Baseline_ProfileList)->Unit(benchmark::kMicrosecond);

void BM_FullProfileDetailsOfAll(benchmark::State& state) {
    Open o(site().dir.path());
    for (auto _ : state) {
        for (std::int32_t h : site().profiles) {
            kes::ProfileRecord p;
            std::int32_t handle = h;
            o.engine.GetFullProfileDetails(handle, p, kes::ProfileMode::Configure);
            benchmark::DoNotOptimize(p);
        }
    }
}
BENCHMARK(BM_FullProfileDetailsOfAll)->Unit(benchmark::kMicrosecond);
void BM_Baseline_FullProfileDetailsOfAll(benchmark::State& state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(profilesFile().toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT * FROM profiles WHERE handle = ?", -1, &st, nullptr);
    for (auto _ : state) {
        for (std::int32_t h : site().profiles) {
            sqlite3_bind_int64(st, 1, h);
            std::size_t bytes = 0;
            if (sqlite3_step(st) == SQLITE_ROW)
                for (int c = 0; c < sqlite3_column_count(st); ++c)
                    bytes += std::size_t(sqlite3_column_bytes(st, c));
            sqlite3_reset(st);
            benchmark::DoNotOptimize(bytes);
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
}
BENCHMARK(BM_Baseline_FullProfileDetailsOfAll)->Unit(benchmark::kMicrosecond);

// Every system changed and saved leaves every search entry pending: the index's first use
// after the next open (here a search) brings it up to date and commits it.
void BM_OpenAfterChangingAll(benchmark::State& state) {
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            Open o(site().dir.path());
            ++round;
            for (std::int32_t key : site().keys) {
                kes::SystemRecord r;
                kes::SystemDiffRecord d;
                std::uint8_t mode = kes::ClientMode::Read;
                o.engine.GetFullClientDetails(key, r, mode, d);
                r.setLocation(QStringLiteral("Building %1 floor %2").arg(round).arg(key % 5));
                o.engine.PutFullClientDetails(key, r, d);
            }
            o.engine.SaveClientsDatabase();
        }
        state.ResumeTiming();
        Open o(site().dir.path());
        std::uint8_t mode = 0;
        o.engine.Search(QStringLiteral("building"), mode);
        benchmark::DoNotOptimize(o.engine);
    }
}
BENCHMARK(BM_OpenAfterChangingAll)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
