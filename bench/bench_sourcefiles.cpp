// Deleting an unattended-install source tree of 20,000 files (100 folders of 200 files below
// a root folder of the deployment share) the way the source file manager does (a counting
// pass, then the walk that opens each folder without following links and removes files before
// subfolders), beside `rm -r` of the same tree made the same way, in the same run. Building
// the tree is not timed.
// Run by hand: build with -DKESTRANE_BENCH=ON (Release), then ./build/bench/bench_sourcefiles
// --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include "profiles/sourcefiles.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace kes::sourcefiles;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 200;

struct Site {
    QTemporaryDir dir;
    QString share() const { return dir.filePath(QStringLiteral("SRV/VELD$$")); }
    QString tree() const { return share() + QStringLiteral("/W2KPRO"); }
};

bool makeTree(const QString& root) {
    for (int f = 0; f < kFolders; ++f) {
        const QString folder = root + QStringLiteral("/I386/SUB%1").arg(f);
        if (!QDir().mkpath(folder)) return false;
        const QByteArray base = QFile::encodeName(folder) + "/FILE";
        for (int i = 0; i < kFilesPerFolder; ++i) {
            const QByteArray name = base + QByteArray::number(i) + ".DL_";
            const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) return false;
            ::close(fd);
        }
    }
    return true;
}

void BM_SourceDeleter(benchmark::State& state) {
    Site site;
    const kes::PathMap paths(site.dir.path());
    const SourceRoots roots{site.share(), site.dir.filePath(QStringLiteral("SRV/KST/PQImages"))};
    SourceItem item;
    item.name = QStringLiteral("W2K");
    item.entry.rootFolder = QStringLiteral("W2KPRO");
    for (auto _ : state) {
        state.PauseTiming();
        if (!makeTree(site.tree())) state.SkipWithError("cannot make the tree");
        state.ResumeTiming();
        SourceDeleter deleter;
        const DeletionResult result =
            deleter.run(planDeletion(SourceType::Unattended, item, roots, paths));
        if (result.failed != 0 || QFileInfo::exists(site.tree()))
            state.SkipWithError("the tree was not deleted");
        benchmark::DoNotOptimize(result.deleted);
    }
    state.SetItemsProcessed(state.iterations() * kFolders * kFilesPerFolder);
}
BENCHMARK(BM_SourceDeleter)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RmRecursive(benchmark::State& state) {
    Site site;
    for (auto _ : state) {
        state.PauseTiming();
        if (!makeTree(site.tree())) state.SkipWithError("cannot make the tree");
        state.ResumeTiming();
        const int code =
            QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-r"), site.tree()});
        if (code != 0 || QFileInfo::exists(site.tree())) state.SkipWithError("rm -r failed");
    }
    state.SetItemsProcessed(state.iterations() * kFolders * kFilesPerFolder);
}
BENCHMARK(BM_RmRecursive)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
