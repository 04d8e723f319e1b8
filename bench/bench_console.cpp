// The console's main road at scale, over an engine that answers from memory: assigning
// 1,000 selected systems to a profile in one action, a status poll of 1,000 systems in
// processing updating the viewer's list, the site window's trees filled, refilled, sorted and
// the search tree filled at 50,000 (and 200,000) systems. Each is measured beside a baseline
// that does the same engine work, or the same toolkit work on ready labels, with no console
// around it; quote the ratio. A tree counts as filled once its visible rows are painted.
// Run by hand: build with -DKESTRANE_BENCH=ON -DCMAKE_BUILD_TYPE=Release, then
// ./build-rel/bench/bench_console
#include "console/context.h"
#include "console/kessite.h"
#include "console/sitetreemodel.h"
#include "engine/engine.h"
#include "tools/keserror.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QTreeView>
#include <QTreeWidget>

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <vector>

namespace kes {
namespace {

using I32 = std::int32_t;
constexpr I32 kProfile = 100;

// Systems 1..n, all unassigned at first, one clone profile; every system is "processing".
class MemoryEngine : public Engine {
public:
    // Systems 1..n named PC-00001.. in key order (or in a shuffled order), all unassigned,
    // and clone profiles 100, 101, ...
    explicit MemoryEngine(int n, int profiles = 1, bool shuffledNames = false)
        : profileOf(std::size_t(n), -1), records(std::size_t(n)), profileCount(profiles) {
        std::vector<int> number(static_cast<std::size_t>(n));
        std::iota(number.begin(), number.end(), 1);
        if (shuffledNames) std::shuffle(number.begin(), number.end(), std::mt19937(20261213));
        names.reserve(std::size_t(n));
        for (int i = 0; i < n; ++i) {
            names.push_back(QStringLiteral("PC-%1").arg(number[std::size_t(i)], 6, 10, QChar('0')));
            records[std::size_t(i)].setName(names.back());
        }
    }
    std::vector<QString> names; // as an index would keep them
    // Every system but each third one goes to a profile, spread evenly.
    void assignTwoThirds() {
        for (std::size_t i = 0; i < profileOf.size(); ++i)
            if (i % 3 != 0) profileOf[i] = kProfile + I32(i % std::size_t(profileCount));
    }
    std::vector<I32> profileOf;
    std::vector<SystemRecord> records;
    int profileCount = 1;
    std::vector<I32> searchResult;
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
        byProfileStale = true;
        return 0;
    }
    I32 DeleteClient(I32) override { return 0; }
    I32 GetNextClientByProfile(I32& cursor, I32 profile) override {
        if (profile == SearchResults) {
            const auto at = std::upper_bound(searchResult.begin(), searchResult.end(), cursor);
            cursor = at == searchResult.end() ? 0 : *at;
            return 0;
        }
        for (std::size_t i = std::size_t(cursor); i < profileOf.size(); ++i) {
            if (profileOf[i] == profile) {
                cursor = I32(i + 1);
                return 0;
            }
        }
        cursor = 0;
        return 0;
    }
    // What an engine with an index answers in bulk.
    I32 GetClientList(I32 profile, std::uint8_t, std::vector<ClientListEntry>& entries) override {
        entries.clear();
        const auto add = [&](std::size_t i) {
            ClientListEntry entry;
            entry.key = I32(i + 1);
            entry.name = names[i];
            entry.field = entry.name;
            entries.push_back(std::move(entry));
        };
        if (profile == SearchResults) {
            entries.reserve(searchResult.size());
            for (const I32 key : searchResult)
                add(std::size_t(key - 1));
            return 0;
        }
        if (byProfileStale) {
            byProfile.clear();
            for (std::size_t i = 0; i < profileOf.size(); ++i)
                byProfile[profileOf[i]].push_back(i);
            byProfileStale = false;
        }
        const auto found = byProfile.find(profile);
        if (found == byProfile.end()) return 0;
        entries.reserve(found->second.size());
        for (const std::size_t i : found->second)
            add(i);
        return 0;
    }
    std::map<I32, std::vector<std::size_t>> byProfile;
    bool byProfileStale = true;
    I32 GetNextProfile(I32& handle) override {
        handle = handle == 0 ? kProfile : handle + 1 < kProfile + profileCount ? handle + 1 : 0;
        return 0;
    }
    I32 GetSkeletonProfile(I32 handle, ProfileSkeleton& s) override {
        s.setProfileName(handle == kProfile ? QStringLiteral("Bench Clone")
                                            : QStringLiteral("Bench Clone %1").arg(handle));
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
    I32 Export(const QString&, QString&, I32&, I32&, const ProgressCallback&) override { return 0; }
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
    explicit World(int n, int profiles = 1, bool shuffledNames = false)
        : engine(n, profiles, shuffledNames) {}
    MemoryEngine engine;
    SilentPrompter prompter;
    NoFiles files;
    FixedClock clock;
    NoEnd terminator;
    NoPrograms launcher;
    NoBrowser browser;
    ConsoleContext context{engine, Services{prompter, files, clock, terminator, launcher, browser}};
};

constexpr int kSystems = 1000;

// Assign with all 1,000 systems selected in treSiteClient and the profile selected.
void BM_AssignThousandSelected(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        World world(kSystems);
        KesSite site(world.context);
        site.activateFirstTime();
        auto* systems = site.findChild<QTreeView*>(QStringLiteral("treSiteClient"));
        auto* profiles = site.findChild<QTreeView*>(QStringLiteral("treSiteProfile"));
        QAbstractItemModel* profileModel = profiles->model();
        const QModelIndex profileRow = profileModel->index(0, 0, profileModel->index(1, 0));
        systems->selectAll();
        profiles->selectionModel()->select(profileRow, QItemSelectionModel::Select);
        auto* assign = site.findChild<QPushButton*>(QStringLiteral("cmdSiteClientAssign"));
        state.ResumeTiming();
        assign->click();
        state.PauseTiming();
        if (profileModel->rowCount(profileModel->index(0, 0, profileModel->index(1, 0))) !=
            kSystems)
            state.SkipWithError("not every system was assigned");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AssignThousandSelected)->Unit(benchmark::kMillisecond);

// Baseline: the same engine calls per system, and the same rows moved between two bare
// trees, with no console around them.
void BM_AssignThousandBaseline(benchmark::State& state) {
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

// ---- The site window's trees at scale -------------------------------------------------------

constexpr int kProfiles = 200;

// Counts the paint events of some widgets, so a measure can end when they have been painted.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(std::vector<QWidget*> widgets) : m_widgets(std::move(widgets)) {
        for (QWidget* widget : m_widgets)
            widget->installEventFilter(this);
    }
    void reset() { m_painted.clear(); }
    // Runs the event loop until every watched widget has painted since the last reset; false
    // when that does not happen within five seconds.
    bool wait() {
        QElapsedTimer clock;
        clock.start();
        while (m_painted.size() < m_widgets.size()) {
            if (clock.elapsed() > 5000) return false;
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return true;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) m_painted.insert(watched);
        return false;
    }

private:
    std::vector<QWidget*> m_widgets;
    std::set<QObject*> m_painted;
};

QTreeView* siteTree(const KesSite& site, const char* name) {
    return site.findChild<QTreeView*>(QString::fromLatin1(name));
}

std::vector<QWidget*> treeViewports(const KesSite& site) {
    return {siteTree(site, "treSiteClient")->viewport(),
            siteTree(site, "treSiteProfile")->viewport(),
            siteTree(site, "treSiteSearch")->viewport()};
}

int rowCount(const QAbstractItemModel* model, const QModelIndex& parent = QModelIndex()) {
    int rows = 0;
    for (int i = 0; i < model->rowCount(parent); ++i)
        rows += 1 + rowCount(model, model->index(i, 0, parent));
    return rows;
}

int rowCount(QTreeView* tree) {
    return rowCount(tree->model());
}

// The first activation of the site window over n systems (a third unassigned, the rest spread
// over 200 profiles): profile list, the three trees filled, and the window shown with its
// visible rows painted. The run at 1,000 systems shows the part that does not grow with the
// site (the first showing of the window). Resident memory is measured on the real program
// by bench/start_to_shown.py, not here: this process also holds the engine's records.
void BM_TreesFilled(benchmark::State& state) {
    const int n = int(state.range(0));
    auto world = std::make_unique<World>(n, kProfiles);
    world->engine.assignTwoThirds();
    for (auto _ : state) {
        state.PauseTiming();
        auto site = std::make_unique<KesSite>(world->context);
        PaintWatch watch(treeViewports(*site));
        state.ResumeTiming();
        site->activateFirstTime();
        site->show();
        if (!watch.wait()) state.SkipWithError("the trees were not painted");
        state.PauseTiming();
        if (rowCount(siteTree(*site, "treSiteClient")) +
                rowCount(siteTree(*site, "treSiteProfile")) !=
            n + 4 + kProfiles)
            state.SkipWithError("rows are missing");
        site.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TreesFilled)->Arg(1000)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond);

// The three trees refilled from the engine with a tenth of the unassigned systems and of the
// assigned systems under one profile selected, until painted with that selection restored.
void BM_TreesRefilledKeepingSelection(benchmark::State& state) {
    const int n = int(state.range(0));
    World world(n, kProfiles);
    world.engine.assignTwoThirds();
    KesSite site(world.context);
    PaintWatch watch(treeViewports(site));
    site.activateFirstTime();
    site.show();
    watch.wait();
    QTreeView* systems = siteTree(site, "treSiteClient");
    QItemSelection chosen;
    for (int i = 0; i < systems->model()->rowCount(); i += 10)
        chosen.select(systems->model()->index(i, 0), systems->model()->index(i, 0));
    systems->selectionModel()->select(chosen, QItemSelectionModel::Select);
    const int selected = selectedCount(systems);
    for (auto _ : state) {
        watch.reset();
        site.refillTrees();
        if (!watch.wait()) state.SkipWithError("the trees were not painted");
    }
    if (selectedCount(systems) != selected) state.SkipWithError("the selection was lost");
}
BENCHMARK(BM_TreesRefilledKeepingSelection)->Arg(50000)->Unit(benchmark::kMillisecond);

// Baseline: a bare QTreeWidget, new and shown, takes n ready labels in one bulk insert and
// paints; like the site window of the measure above, each round has a tree of its own.
void BM_BareTreeBulkInsert(benchmark::State& state) {
    const int n = int(state.range(0));
    QStringList labels;
    labels.reserve(n);
    for (int i = 0; i < n; ++i)
        labels.append(QStringLiteral("PC-%1").arg(i + 1, 6, 10, QChar('0')));
    for (auto _ : state) {
        state.PauseTiming();
        auto tree = std::make_unique<QTreeWidget>();
        tree->setHeaderHidden(true);
        tree->resize(300, 500);
        PaintWatch watch({tree->viewport()});
        tree->show();
        watch.wait();
        watch.reset();
        state.ResumeTiming();
        QList<QTreeWidgetItem*> items;
        items.reserve(n);
        for (const QString& label : std::as_const(labels)) {
            auto* item = new QTreeWidgetItem;
            item->setText(0, label);
            items.append(item);
        }
        tree->addTopLevelItems(items);
        if (!watch.wait()) state.SkipWithError("the tree was not painted");
        state.PauseTiming();
        tree.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BareTreeBulkInsert)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond);

// Sort Ascending over n unassigned systems whose names come in no order, until painted.
void BM_SortSystemsByLabel(benchmark::State& state) {
    const int n = int(state.range(0));
    World world(n, 1, true);
    KesSite site(world.context);
    PaintWatch watch(treeViewports(site));
    site.activateFirstTime();
    site.show();
    watch.wait();
    QTreeView* systems = siteTree(site, "treSiteClient");
    for (auto _ : state) {
        state.PauseTiming();
        site.refillTrees(); // the engine's order again
        watch.wait();
        watch.reset();
        state.ResumeTiming();
        site.sortSystems(true);
        if (!watch.wait()) state.SkipWithError("the tree was not painted");
    }
    const QAbstractItemModel* sorted = systems->model();
    for (int i = 1; i < sorted->rowCount(); ++i)
        if (labelBefore(sorted->index(i, 0).data().toString(),
                        sorted->index(i - 1, 0).data().toString(), true)) {
            state.SkipWithError("the rows are not in order");
            break;
        }
}
BENCHMARK(BM_SortSystemsByLabel)->Arg(50000)->Unit(benchmark::kMillisecond);

// Baseline: the same labels sorted in a vector with the same comparison.
void BM_SortLabelsBaseline(benchmark::State& state) {
    const int n = int(state.range(0));
    World world(n, 1, true);
    std::vector<QString> labels;
    for (const SystemRecord& record : world.engine.records)
        labels.push_back(record.Name());
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<QString> sorted = labels;
        state.ResumeTiming();
        std::sort(sorted.begin(), sorted.end(),
                  [](const QString& a, const QString& b) { return labelBefore(a, b, true); });
        benchmark::DoNotOptimize(sorted.data());
    }
}
BENCHMARK(BM_SortLabelsBaseline)->Arg(50000)->Unit(benchmark::kMillisecond);

// The search tree filled with n results (every system), until painted.
void BM_SearchTreeFilled(benchmark::State& state) {
    const int n = int(state.range(0));
    World world(n, 1);
    KesSite site(world.context);
    PaintWatch watch(treeViewports(site));
    site.activateFirstTime();
    site.show();
    watch.wait();
    world.engine.searchResult.resize(std::size_t(n));
    std::iota(world.engine.searchResult.begin(), world.engine.searchResult.end(), 1);
    QTreeView* results = siteTree(site, "treSiteSearch");
    PaintWatch searchWatch({results->viewport()});
    for (auto _ : state) {
        state.PauseTiming();
        siteModel(results)->setRows({}); // the rows of the last round go outside the measure
        QApplication::processEvents();
        searchWatch.reset();
        state.ResumeTiming();
        const std::optional<int> rows = site.refillSearchTree();
        if (!searchWatch.wait()) state.SkipWithError("the tree was not painted");
        if (rows != n) state.SkipWithError("rows are missing");
    }
}
BENCHMARK(BM_SearchTreeFilled)->Arg(50000)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace kes
