// The console's main road at scale, over an engine that answers from memory: assigning
// 1,000 selected systems to a profile in one action, and a status poll of 1,000 systems in
// processing updating the viewer's list. Each is measured beside a baseline that does the
// same engine work with no console around it; quote the ratio.
#include "console/context.h"
#include "console/kessite.h"
#include "engine/engine.h"
#include "tools/keserror.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDateTime>
#include <QPushButton>
#include <QTreeWidget>

#include <memory>
#include <vector>

namespace kes {
namespace {

using I32 = std::int32_t;
constexpr I32 kProfile = 100;

// Systems 1..n, all unassigned at first, one clone profile; every system is "processing".
class MemoryEngine : public Engine {
public:
    explicit MemoryEngine(int n) : profileOf(std::size_t(n), -1), records(std::size_t(n)) {
        for (int i = 0; i < n; ++i)
            records[std::size_t(i)].setName(QStringLiteral("PC-%1").arg(i + 1, 5, 10, QChar('0')));
    }
    std::vector<I32> profileOf;
    std::vector<SystemRecord> records;
    std::size_t statusNext = 0;

    bool valid(I32 key) const { return key >= 1 && std::size_t(key) <= records.size(); }

    I32 Preinitialise() override { return 0; }
    I32 InitialiseStage_2() override { return 0; }
    I32 NTInstall() override { return 0; }
    I32 ValidateServerName(QString&, QString&, QString&) override { return 0; }
    I32 GetClientBase(QString&) override { return 0; }
    I32 TerminateProgram() override { return 0; }
    I32 PostTerminate() override { return 0; }
    I32 OpenClientsDatabase() override { return 0; }
    I32 OpenProfilesDatabase() override { return 0; }
    I32 SaveClientsDatabase() override { return 0; }
    I32 SaveProfilesDatabase() override { return 0; }
    I32 CloseClientsDatabase() override { return 0; }
    I32 CloseProfilesDatabase() override { return 0; }
    I32 GetINIFile(SiteSettings&) override { return 0; }
    I32 PutINIFile(SiteSettings&) override { return 0; }
    I32 SaveINIStructure(SiteSettings&) override { return 0; }
    I32 GetClientName(I32& key, QString& name) override {
        if (!valid(key)) return 2;
        name = records[std::size_t(key - 1)].Name();
        return 0;
    }
    I32 GetClientAddress(I32&, QString& t) override { return t.clear(), 0; }
    I32 GetClientSerialNumber(I32&, QString& t) override { return t.clear(), 0; }
    I32 GetClientContact(I32&, QString& t) override { return t.clear(), 0; }
    I32 GetClientLocation(I32&, QString& t) override { return t.clear(), 0; }
    I32 GetClientComments(I32&, QString& t) override { return t.clear(), 0; }
    std::uint8_t GetClientRPLStatus(I32&) override { return 0; }
    I32 GetFullClientDetails(I32& key, SystemRecord& r, std::uint8_t&,
                             SystemDiffRecord& d) override {
        if (!valid(key)) return 2;
        r = records[std::size_t(key - 1)];
        d.clearFlags();
        return 0;
    }
    I32 PutFullClientDetails(I32& key, SystemRecord& r, SystemDiffRecord&) override {
        if (!valid(key)) return 2;
        records[std::size_t(key - 1)] = r;
        return 0;
    }
    I32 MoveClient(I32& key, I32& profile) override {
        if (!valid(key)) return 2;
        profileOf[std::size_t(key - 1)] = profile;
        return 0;
    }
    I32 DeleteClient(I32) override { return 0; }
    I32 GetNextClientByProfile(I32& cursor, I32 profile) override {
        for (std::size_t i = std::size_t(cursor); i < profileOf.size(); ++i) {
            if (profileOf[i] == profile) {
                cursor = I32(i + 1);
                return 0;
            }
        }
        cursor = 0;
        return 0;
    }
    I32 GetNextProfile(I32& handle) override {
        handle = handle == 0 ? kProfile : 0;
        return 0;
    }
    I32 GetSkeletonProfile(I32, ProfileSkeleton& s) override {
        s.setProfileName(QStringLiteral("Bench Clone"));
        s.setProfileType(1);
        s.setCreatesCloneImage(0);
        return 0;
    }
    I32 GetFullProfileDetails(I32&, ProfileRecord& r, std::uint8_t) override {
        r.setProfileName(QStringLiteral("Bench Clone"));
        r.setProfileType(1);
        r.setPowerRestoreBackup(1);
        return 0;
    }
    I32 PutFullProfileDetails(I32&, ProfileRecord&, std::uint8_t) override { return 0; }
    I32 DeleteProfile(I32) override { return 0; }
    I32 ClientIsCompatibleWithProfile(I32&, I32&) override { return EngineCode::Compatible; }
    I32 StartScan() override { return 0; }
    I32 StopScan() override { return 0; }
    I32 GetNewlyScannedClient(I32& key) override { return key = 0, 0; }
    I32 StartProcessing() override { return 0; }
    I32 StopProcessing() override { return 0; }
    I32 GetClientStatus(I32& first, I32& second, QString& status, QString& system, QString& profile,
                        I32& key, I32& last) override {
        if (statusNext >= records.size()) {
            statusNext = 0;
            return EngineCode::NothingPending;
        }
        const std::size_t i = statusNext++;
        first = 2;
        second = int(i % 6) + 1;
        last = 0;
        key = I32(i + 1);
        system = records[i].Name();
        profile = QStringLiteral("Bench Clone");
        status = QStringLiteral("Step %1 of 6").arg(second);
        return 0;
    }
    I32 signal_client_stop(I32) override { return 0; }
    I32 is_client_processing(I32) override { return 1; }
    I32 anything_waiting() override { return 1; }
    I32 WakeClient(const QString&, I32&) override { return 0; }
    I32 NamedPipe(QString&, std::uint8_t&) override { return 0; }
    I32 Import(const QString&, const ProgressCallback&) override { return 0; }
    I32 Export(const QString&, QString&, I32&, I32&, const ProgressCallback&) override {
        return 0;
    }
    I32 GetStatusText(I32, QString& text) override {
        text.clear();
        return 1;
    }
    I32 Search(const QString&, std::uint8_t&) override { return 0; }
    I32 PCICodes(std::uint8_t, const QString&, QString&, QString&, I32&, I32&, I32&) override {
        return 0;
    }
};

class SilentPrompter : public Prompter {
public:
    Button show(Icon, const QString&, const QString&, Buttons, Button b) override { return b; }
};
class NoFiles : public FileDialogs {
public:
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
class FixedClock : public Clock {
public:
    QDateTime now() const override { return QDateTime(QDate(2026, 12, 12), QTime(12, 0)); }
};
class NoEnd : public Terminator {
public:
    void endProgram(int) override {}
};
class NoPrograms : public ProgramLauncher {
public:
    bool startProgram(const QString&, const QStringList&, const QString&) override { return false; }
};
class NoBrowser : public Browser {
public:
    bool showHelp(const QString&, const QString&) override { return false; }
    bool openUrl(const QUrl&) override { return false; }
};

struct World {
    explicit World(int n) : engine(n) {}
    MemoryEngine engine;
    SilentPrompter prompter;
    NoFiles files;
    FixedClock clock;
    NoEnd terminator;
    NoPrograms launcher;
    NoBrowser browser;
    ConsoleContext context{engine, Services{prompter, files, clock, terminator, launcher, browser}};
};

void ensureApplication() {
    static std::unique_ptr<QApplication> app;
    if (app) return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "bench_console";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QApplication>(argc, argv);
}

constexpr int kSystems = 1000;

// Assign with all 1,000 systems selected in treSiteClient and the profile selected.
void BM_AssignThousandSelected(benchmark::State& state) {
    ensureApplication();
    for (auto _ : state) {
        state.PauseTiming();
        World world(kSystems);
        KesSite site(world.context);
        site.activateFirstTime();
        auto* systems = site.findChild<QTreeWidget*>(QStringLiteral("treSiteClient"));
        auto* profiles = site.findChild<QTreeWidget*>(QStringLiteral("treSiteProfile"));
        systems->selectAll();
        profiles->topLevelItem(1)->child(0)->setSelected(true);
        auto* assign = site.findChild<QPushButton*>(QStringLiteral("cmdSiteClientAssign"));
        state.ResumeTiming();
        assign->click();
        state.PauseTiming();
        if (profiles->topLevelItem(1)->child(0)->childCount() != kSystems)
            state.SkipWithError("not every system was assigned");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AssignThousandSelected)->Unit(benchmark::kMillisecond);

// Baseline: the same engine calls per system, and the same rows moved between two bare
// trees, with no console around them.
void BM_AssignThousandBaseline(benchmark::State& state) {
    ensureApplication();
    for (auto _ : state) {
        state.PauseTiming();
        World world(kSystems);
        QTreeWidget from, to;
        auto* profileRow = new QTreeWidgetItem(&to);
        for (int i = 1; i <= kSystems; ++i) {
            auto* item = new QTreeWidgetItem(&from);
            item->setText(0, world.engine.records[std::size_t(i - 1)].Name());
            item->setData(0, Qt::UserRole, i);
        }
        state.ResumeTiming();
        Engine& engine = world.engine;
        for (I32 key = 1; key <= kSystems; ++key) {
            SystemRecord record;
            SystemDiffRecord diff;
            std::uint8_t mode = 2;
            I32 k = key, p = kProfile;
            engine.GetFullClientDetails(k, record, mode, diff);
            engine.MoveClient(k, p);
            profileRow->addChild(from.takeTopLevelItem(0));
            engine.ClientIsCompatibleWithProfile(k, p);
            engine.GetClientRPLStatus(k);
            ProfileRecord profile;
            engine.GetFullProfileDetails(p, profile, 1);
            engine.GetFullClientDetails(k, record, mode, diff);
            engine.PutFullClientDetails(k, record, diff);
        }
    }
}
BENCHMARK(BM_AssignThousandBaseline)->Unit(benchmark::kMillisecond);

// One poll of the status viewer with 1,000 lines already listed: every line found again by
// key and its texts updated.
void BM_StatusPollThousand(benchmark::State& state) {
    ensureApplication();
    World world(kSystems);
    KesSite site(world.context);
    KesError viewer(world.context, [&site] { site.processingFinished(); });
    viewer.bringUp();
    viewer.refresh();
    for (auto _ : state)
        viewer.poll();
    auto* list = viewer.findChild<QTreeWidget*>(QStringLiteral("treEror"));
    if (list->topLevelItemCount() != kSystems) state.SkipWithError("wrong number of lines");
}
BENCHMARK(BM_StatusPollThousand)->Unit(benchmark::kMillisecond);

// Baseline: the same 1,000 status entries read from the engine with no viewer.
void BM_StatusPollBaseline(benchmark::State& state) {
    World world(kSystems);
    for (auto _ : state) {
        for (;;) {
            StatusEntry e;
            if (world.engine.GetClientStatus(e.first, e.second, e.statusText, e.systemText,
                                             e.profileText, e.systemKey, e.last) != EngineCode::Ok)
                break;
            benchmark::DoNotOptimize(e);
        }
        benchmark::DoNotOptimize(world.engine.anything_waiting());
    }
}
BENCHMARK(BM_StatusPollBaseline)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace kes
