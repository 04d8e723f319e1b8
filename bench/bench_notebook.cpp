// The system notebook over a site of 50,000 systems and 20 profiles, each beside the bare
// engine calls it needs, measured in the same run:
// - opening it over 1,000 selected systems: the view filled (one read in mode 2, 999 in mode 1,
//   the code list, the profile) and, separately, the form built and shown from it; the
//   baseline makes the same engine calls and nothing else;
// - saving one changed field (the location) over those 1,000: the checks, the record written,
//   every system read and stored; the baseline reads and stores the same 1,000 systems with
//   the same record and difference record;
// - every one of the 50,000 systems changed (the contact) in one notebook and saved, as the
//   console does it (the notebook's store, then the Save command's database save), beside
//   plain SQLite making the same update of the same rows in one transaction with the
//   engine's durability (write-ahead log, full sync).
// Run by hand: build with -DKESTRANE_BENCH=ON (Release), then ./build/bench/bench_notebook
// --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include "console/context.h"
#include "console/saving.h"
#include "console/startup.h"
#include "engine/tables.h"
#include "localengine/localengine.h"
#include "platform/enginestring.h"
#include "systems/clientnotebook.h"
#include "systems/kesclient.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

namespace {

using I32 = std::int32_t;
constexpr int kSystems = 50000;
constexpr int kSelected = 1000;
constexpr int kProfiles = 20;

// Services that answer every prompt with its default and open nothing.
struct QuietPrompter : kes::Prompter {
    Button show(Icon, const QString&, const QString&, Buttons, Button preset) override {
        return preset;
    }
};
struct NoDialogs : kes::FileDialogs {
    std::optional<QString> openFile(const QString&, const QString&, const QString&,
                                    const QString&) override {
        return std::nullopt;
    }
    std::optional<QString> saveFile(const QString&, const QString&, const QString&,
                                    const QString&) override {
        return std::nullopt;
    }
    std::optional<QString> chooseFolder(const QString&, const QString&) override {
        return std::nullopt;
    }
};
struct SystemClock : kes::Clock {
    QDateTime now() const override { return QDateTime::currentDateTime(); }
};
struct NoEnd : kes::Terminator {
    void endProgram(int) override {}
};
struct NoLaunch : kes::ProgramLauncher {
    bool startProgram(const QString&, const QStringList&, const QString&) override { return false; }
};
struct NoBrowser : kes::Browser {
    bool showHelp(const QString&, const QString&) override { return false; }
    bool openUrl(const QUrl&) override { return false; }
};

struct Site {
    Site()
        : engine(kes::LocalEngine::Options{dir.filePath(QStringLiteral("data")), {}}),
          context(engine, kes::Services{prompter, dialogs, clock, end, launcher, browser}) {}

    bool make() {
        if (!dir.isValid() || engine.GetINIFile(context.settings) != 0 ||
            engine.OpenProfilesDatabase() != 0 || engine.OpenClientsDatabase() != 0 ||
            engine.GetClientBase(context.systemBase) != 0)
            return false;
        std::vector<I32> profiles;
        for (int i = 0; i < kProfiles; ++i) {
            kes::ProfileRecord p;
            I32 handle = 0;
            if (engine.GetFullProfileDetails(handle, p, kes::ProfileMode::New) != 0) return false;
            p.setProfileName(QStringLiteral("Image %1").arg(i));
            p.setProfileType(kes::ProfileType::OsClone);
            if (engine.PutFullProfileDetails(handle, p, 0) != 0) return false;
            profiles.push_back(handle);
        }
        for (int i = 0; i < kSystems; ++i) {
            kes::SystemRecord r;
            kes::SystemDiffRecord d;
            I32 key = 0;
            std::uint8_t mode = kes::ClientMode::New;
            if (engine.GetFullClientDetails(key, r, mode, d) != 0) return false;
            r.setName(QStringLiteral("KST%1").arg(i, 7, 10, QChar(u'0')));
            r.setAddress(
                QStringLiteral("%1").arg(0x0004AC000000LL + i, 12, 16, QChar(u'0')).toUpper());
            r.setSerialNumber(QStringLiteral("SN-%1").arg(i * 7919));
            r.setLocation(QStringLiteral("Building %1, room %2").arg(i % 9).arg(i % 120));
            r.setContact(QStringLiteral("Desk %1").arg(i % 300));
            r.setNetworkCard(QStringLiteral("8086100E"));
            r.setRamSize(std::int16_t(512 << (i % 4)));
            r.setDiskSize(40000 + i);
            r.setBiosPassword(QStringLiteral("PW%1").arg(i));
            r.setScheduleDayOfWeek(std::int16_t(1 + i % 7));
            for (int p = 0; p < 4; ++p)
                r.setParameterValue(p, QStringLiteral("value %1.%2").arg(i % 50).arg(p));
            key = 0;
            if (engine.PutFullClientDetails(key, r, d) != 0) return false;
            if (i < kSelected) selected.push_back(key);
        }
        // The selection is assigned to one profile, as an administrator's would often be.
        for (I32 key : selected) {
            I32 k = key, p = profiles[3];
            if (engine.MoveClient(k, p) != 0) return false;
        }
        return engine.SaveClientsDatabase() == 0 && engine.SaveProfilesDatabase() == 0 &&
               kes::loadProfileList(context);
    }

    QTemporaryDir dir;
    QuietPrompter prompter;
    NoDialogs dialogs;
    SystemClock clock;
    NoEnd end;
    NoLaunch launcher;
    NoBrowser browser;
    kes::LocalEngine engine;
    kes::ConsoleContext context;
    std::vector<I32> selected;
    bool ok = false;
};

Site& site() {
    static std::unique_ptr<Site> made;
    if (!made) {
        made = std::make_unique<Site>();
        made->ok = made->make();
    }
    return *made;
}

// Marks the run skipped when the shared site could not be made.
bool skippedWithoutSite(const Site& s, benchmark::State& state) {
    if (s.ok) return false;
    state.SkipWithError("the site could not be made");
    return true;
}

// ---- Opening --------------------------------------------------------------------------

void BM_OpenNotebookOver1000(benchmark::State& state) {
    Site& s = site();
    if (skippedWithoutSite(s, state)) return;
    for (auto _ : state) {
        kes::ClientNotebook notebook(s.context);
        if (!notebook.fillSeveral(s.selected, kes::SelectionSource::Systems))
            state.SkipWithError("fill failed");
        benchmark::DoNotOptimize(notebook.view().location);
    }
}
BENCHMARK(BM_OpenNotebookOver1000)->Unit(benchmark::kMillisecond);

void BM_OpenNotebookFormOver1000(benchmark::State& state) {
    Site& s = site();
    if (skippedWithoutSite(s, state)) return;
    for (auto _ : state) {
        kes::ClientNotebook notebook(s.context);
        if (!notebook.fillSeveral(s.selected, kes::SelectionSource::Systems))
            state.SkipWithError("fill failed");
        kes::KesClient form(s.context, notebook);
        form.setAttribute(Qt::WA_DontShowOnScreen);
        form.show();
        QCoreApplication::processEvents();
        form.hide();
    }
}
BENCHMARK(BM_OpenNotebookFormOver1000)->Unit(benchmark::kMillisecond);

// The engine calls of the fill alone: 1,000 reads, the two code lists, the profile.
void BM_OpenBaselineOver1000(benchmark::State& state) {
    Site& s = site();
    if (skippedWithoutSite(s, state)) return;
    for (auto _ : state) {
        kes::SystemRecord r;
        kes::SystemDiffRecord d;
        for (std::size_t i = 0; i < s.selected.size(); ++i) {
            I32 key = s.selected[i];
            std::uint8_t mode = i == 0 ? kes::ClientMode::Read : kes::ClientMode::Compare;
            if (s.engine.GetFullClientDetails(key, r, mode, d) != 0) state.SkipWithError("read");
        }
        for (const char* category : {"Network card", "Video chip"}) {
            QString code, description;
            I32 count = 0, index = 0, reserved = 0;
            const QString c = kes::ToEngineString(QString::fromLatin1(category));
            s.engine.PCICodes(1, c, code, description, count, index, reserved);
            for (I32 n = 0; n < count; ++n) {
                I32 unused = count;
                s.engine.PCICodes(2, c, code, description, unused, index, reserved);
            }
        }
        kes::ProfileRecord p;
        I32 handle = r.ProfileIndex();
        s.engine.GetFullProfileDetails(handle, p, kes::ProfileMode::Read);
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_OpenBaselineOver1000)->Unit(benchmark::kMillisecond);

// ---- Saving ---------------------------------------------------------------------------

void BM_SaveOneFieldOver1000(benchmark::State& state) {
    Site& s = site();
    if (skippedWithoutSite(s, state)) return;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        kes::ClientNotebook notebook(s.context);
        if (!notebook.fillSeveral(s.selected, kes::SelectionSource::Systems))
            state.SkipWithError("fill failed");
        notebook.view().location = QStringLiteral("Room %1").arg(++round);
        notebook.markChanged(kes::Field::Location);
        state.ResumeTiming();
        if (notebook.save().end != kes::SaveEnd::Saved) state.SkipWithError("save failed");
    }
}
BENCHMARK(BM_SaveOneFieldOver1000)->Unit(benchmark::kMillisecond);

// The engine calls of the save alone: every system read, then stored with one record and a
// difference record that leaves all but the location to each system.
void BM_SaveBaselineOver1000(benchmark::State& state) {
    Site& s = site();
    if (skippedWithoutSite(s, state)) return;
    kes::SystemRecord record;
    kes::SystemDiffRecord diff;
    {
        I32 key = s.selected[0];
        std::uint8_t mode = kes::ClientMode::Read;
        s.engine.GetFullClientDetails(key, record, mode, diff);
        for (int i = 0; i < kes::SystemDiffRecord::FlagCount; ++i)
            diff.setFlag(i, true);
        diff.setFlag(kes::DiffIndex::Location, false);
    }
    int round = 0;
    for (auto _ : state) {
        record.setLocation(QStringLiteral("Room %1").arg(++round));
        for (I32 key : s.selected) {
            kes::SystemRecord stored;
            kes::SystemDiffRecord unused;
            I32 k = key;
            std::uint8_t mode = kes::ClientMode::Read;
            if (s.engine.GetFullClientDetails(k, stored, mode, unused) != 0)
                state.SkipWithError("read");
        }
        for (I32 key : s.selected) {
            kes::SystemRecord r = record;
            kes::SystemDiffRecord d = diff;
            I32 k = key;
            if (s.engine.PutFullClientDetails(k, r, d) != 0) state.SkipWithError("store");
        }
    }
}
BENCHMARK(BM_SaveBaselineOver1000)->Unit(benchmark::kMillisecond);

// ---- Every system changed and saved ----------------------------------------------------

std::vector<I32> everySystem(kes::Engine& engine) {
    std::vector<I32> keys;
    for (I32 profile : {kes::NoProfile, I32(0)}) {
        if (profile == 0) {
            // then the systems of every profile
            I32 handle = 0;
            while (engine.GetNextProfile(handle) == 0 && handle != 0) {
                I32 cursor = 0;
                while (engine.GetNextClientByProfile(cursor, handle) == 0 && cursor != 0)
                    keys.push_back(cursor);
            }
            continue;
        }
        I32 cursor = 0;
        while (engine.GetNextClientByProfile(cursor, profile) == 0 && cursor != 0)
            keys.push_back(cursor);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

void BM_SaveEverySystemChanged(benchmark::State& state) {
    Site& s = site();
    if (skippedWithoutSite(s, state)) return;
    const std::vector<I32> keys = everySystem(s.engine);
    if (keys.size() != std::size_t(kSystems)) state.SkipWithError("systems are missing");
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        kes::ClientNotebook notebook(s.context);
        if (!notebook.fillSeveral(keys, kes::SelectionSource::Systems))
            state.SkipWithError("fill failed");
        notebook.view().contact = QStringLiteral("Desk %1").arg(++round);
        notebook.markChanged(kes::Field::Contact);
        state.ResumeTiming();
        if (notebook.save().end != kes::SaveEnd::Saved) state.SkipWithError("store failed");
        if (!kes::saveDatabases(s.context)) state.SkipWithError("save failed");
    }
    state.counters["systems"] = double(keys.size());
}
BENCHMARK(BM_SaveEverySystemChanged)->Unit(benchmark::kMillisecond)->Iterations(2);

// Baseline: the same rows given the same contact with one prepared UPDATE each, in one
// transaction, on a copy of the same file opened as the engine opens it.
void BM_SaveEverySystemBaseline(benchmark::State& state) {
    Site& s = site();
    if (skippedWithoutSite(s, state)) return;
    const std::vector<I32> keys = everySystem(s.engine);
    if (s.engine.SaveClientsDatabase() != 0) state.SkipWithError("save failed");
    const QString copy = s.dir.filePath(QStringLiteral("plain.db"));
    QFile::remove(copy);
    if (s.engine.CloseClientsDatabase() != 0 ||
        !QFile::copy(s.engine.folders().systemBaseFolder(s.engine.currentServer()) +
                         QStringLiteral("/ZBCLIENT.DBS"),
                     copy) ||
        s.engine.OpenClientsDatabase() != 0)
        state.SkipWithError("the copy could not be made");
    sqlite3* db = nullptr;
    sqlite3_open_v2(copy.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
    // Plain: the copy without the engine's search index, its tables and triggers.
    sqlite3_exec(db,
                 "DROP TRIGGER search_note_insert; DROP TRIGGER search_note_delete; "
                 "DROP TRIGGER search_note_update; DROP TABLE search_index; DROP TABLE "
                 "search_text; DROP TABLE search_pending; DROP TABLE search_state; VACUUM",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(db,
                 "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "UPDATE systems SET Contact = ? WHERE key = ?", -1, &st, nullptr);
    int round = 0;
    for (auto _ : state) {
        const std::string text = "Desk " + std::to_string(++round);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (I32 key : keys) {
            sqlite3_bind_text(st, 1, text.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(st, 2, key);
            if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError("update failed");
            sqlite3_reset(st);
        }
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            state.SkipWithError("commit failed");
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    state.counters["systems"] = double(keys.size());
}
BENCHMARK(BM_SaveEverySystemBaseline)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
