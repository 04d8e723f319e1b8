// Making a flash level directory from a folder, beside `cp -r` of the same tree in the same
// run: a 1.44 MB diskette tree (the usual flash diskette: a few dozen files, one folder
// deep) and a 100 MB tree. Both sides read a tree that is in the page cache and write into a
// fresh directory on the same file system; the copy removed after each iteration is not
// timed.
// Run by hand: build with -DKESTRANE_BENCH=ON (Release), then ./build/bench/bench_flash
// --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include "tools/flashcopy.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>
#include <random>

namespace {

struct Tree {
    QTemporaryDir dir;
    QString source;
    bool ok = false;
};

bool writeFile(const QString& path, qint64 size, std::mt19937& random) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    QByteArray block(64 * 1024, Qt::Uninitialized);
    for (qint64 left = size; left > 0;) {
        for (char& c : block)
            c = char(random() & 0xff);
        const qint64 n = std::min<qint64>(left, block.size());
        if (f.write(block.constData(), n) != n) return false;
        left -= n;
    }
    return true;
}

// `files` files spread over the top level and `folders` sub-folders, `total` bytes in all,
// plus the DOS start-up files a flash diskette carries at its top.
std::unique_ptr<Tree> makeTree(int files, int folders, qint64 total) {
    auto t = std::make_unique<Tree>();
    t->source = t->dir.filePath(QStringLiteral("disk"));
    QDir root;
    if (!root.mkpath(t->source)) return t;
    std::mt19937 random(7);
    for (const QString& name : kes::flash::startupFiles())
        if (!writeFile(t->source + u'/' + name, 512, random)) return t;
    for (int d = 0; d < folders; ++d)
        if (!root.mkpath(t->source + QStringLiteral("/DIR%1").arg(d))) return t;
    for (int i = 0; i < files; ++i) {
        const QString folder =
            folders == 0 || i % 2 == 0 ? t->source
                                       : t->source + QStringLiteral("/DIR%1").arg(i % folders);
        if (!writeFile(folder + QStringLiteral("/FILE%1.BIN").arg(i), total / files, random))
            return t;
    }
    t->ok = true;
    return t;
}

Tree& diskette() {
    static auto t = makeTree(24, 2, 1440 * 1024);
    return *t;
}

Tree& large() {
    static auto t = makeTree(200, 8, 100LL * 1024 * 1024);
    return *t;
}

Tree& treeFor(const benchmark::State& state) {
    return state.range(0) == 0 ? diskette() : large();
}

void BM_MakeLevel(benchmark::State& state) {
    Tree& tree = treeFor(state);
    if (!tree.ok) return state.SkipWithError("tree not made");
    const QString base = tree.dir.filePath(QStringLiteral("BIOS"));
    const kes::flash::Source source{kes::flash::Source::Kind::Folder, tree.source, {}, {}};
    for (auto _ : state) {
        const kes::flash::Result r = kes::flash::makeLevel(source, base, QStringLiteral("KQ13"));
        if (r.error != 0) return state.SkipWithError("copy failed");
        state.PauseTiming();
        QDir(base).removeRecursively();
        state.ResumeTiming();
    }
}

void BM_CpR(benchmark::State& state) {
    Tree& tree = treeFor(state);
    if (!tree.ok) return state.SkipWithError("tree not made");
    const QString target = tree.dir.filePath(QStringLiteral("copy"));
    for (auto _ : state) {
        const int rc = QProcess::execute(QStringLiteral("cp"),
                                         {QStringLiteral("-r"), tree.source, target});
        if (rc != 0) return state.SkipWithError("cp failed");
        state.PauseTiming();
        QDir(target).removeRecursively();
        state.ResumeTiming();
    }
}

} // namespace

BENCHMARK(BM_MakeLevel)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpR)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
