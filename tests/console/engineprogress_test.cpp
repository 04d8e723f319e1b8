// Long engine work shows its progress while the call runs.
#include "console/engineprogress.h"
#include "support/scriptedengine.h"

#include <QCoreApplication>
#include <QProgressDialog>
#include <QWidget>

#include <gtest/gtest.h>

#include <vector>

namespace kes::test {
namespace {

TEST(EngineProgress, TheBarFollowsTheEnginesReportsDuringTheCall) {
    QWidget owner;
    ScriptedEngine engine;
    HandlerGate gate;
    std::vector<std::pair<int, int>> seen; // bar value and maximum at each report
    bool gateBusy = true;
    EngineProgress progress(gate, &owner, QStringLiteral("Kestrane - Import"),
                            QStringLiteral("Importing Systems..."));
    engine.on.Import = [&](QString&, const ProgressCallback& report) {
        for (std::int64_t done : {0, 40, 80, 120}) {
            report(done, 120);
            seen.emplace_back(progress.dialog()->value(), progress.dialog()->maximum());
            gateBusy = gateBusy && gate.busy();
        }
        return std::int32_t(13);
    };
    const std::int32_t status = progress.run([&](const ProgressCallback& report) {
        return engine.Import(QStringLiteral("in.csv"), report);
    });
    EXPECT_EQ(status, 13); // the engine's answer, unchanged
    const std::vector<std::pair<int, int>> expected = {{0, 120}, {40, 120}, {80, 120},
                                                       {120, 120}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(progress.dialog()->windowTitle(), QStringLiteral("Kestrane - Import"));
    EXPECT_EQ(progress.dialog()->labelText(), QStringLiteral("Importing Systems..."));
    EXPECT_FALSE(progress.dialog()->isVisible()); // closed when the call returns
    // Timer handlers let through by the repaints wait for the call to end.
    EXPECT_TRUE(gateBusy);
    EXPECT_FALSE(gate.busy());
}

TEST(EngineProgress, ATickDuringTheCallRunsOnceAfterIt) {
    HandlerGate gate;
    QObject owner;
    int ticks = 0;
    auto tick = [&] {
        if (gate.holdBack(&owner, "tick", [&] { ++ticks; })) return;
        ++ticks;
    };
    EngineProgress progress(gate, nullptr, QStringLiteral("t"), QStringLiteral("l"));
    progress.run([&](const ProgressCallback& report) {
        tick();
        report(1, 2);
        tick();
        report(2, 2);
        EXPECT_EQ(ticks, 0);
        return std::int32_t(0);
    });
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(ticks, 1);
}

TEST(EngineProgress, HugeAndUnknownTotalsStayWithinTheBar) {
    HandlerGate gate;
    EngineProgress progress(gate, nullptr, QStringLiteral("t"), QStringLiteral("l"));
    const ProgressCallback report = progress.callback();
    const std::int64_t huge = std::int64_t(1) << 40;
    report(huge / 2, huge);
    EXPECT_GT(progress.dialog()->maximum(), 0);
    EXPECT_NEAR(double(progress.dialog()->value()) / progress.dialog()->maximum(), 0.5, 0.01);
    report(huge * 2, huge); // more than the total never overflows the bar
    EXPECT_EQ(progress.dialog()->value(), progress.dialog()->maximum());
    report(5, 0); // total not known yet: a busy bar
    EXPECT_EQ(progress.dialog()->maximum(), 0);
}

} // namespace
} // namespace kes::test
