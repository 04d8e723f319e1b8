#include "localengine/localengine.h"
#include "engine/tables.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>
#include <QTemporaryDir>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

namespace kes {
namespace {

constexpr int kAddedPerRound = 25;

// Child: round after round, rewrites the comment of every system to the round number, adds
// more systems, and saves. It runs until it is killed.
[[noreturn]] void saveForever(const QString& root) {
    LocalEngine engine(LocalEngine::Options{root, {}});
    SiteSettings s;
    if (engine.GetINIFile(s) || engine.OpenProfilesDatabase() || engine.OpenClientsDatabase())
        _exit(3);
    for (int round = 1;; ++round) {
        std::vector<std::int32_t> keys;
        std::int32_t cursor = 0;
        while (engine.GetNextClientByProfile(cursor, UnassignedSystems) == 0 && cursor != 0)
            keys.push_back(cursor);
        const QString mark = QStringLiteral("round %1").arg(round);
        for (std::int32_t key : keys) {
            SystemRecord r;
            SystemDiffRecord d;
            std::uint8_t mode = ClientMode::Read;
            std::int32_t k = key;
            if (engine.GetFullClientDetails(k, r, mode, d))
                _exit(4);
            r.setComment(mark);
            if (engine.PutFullClientDetails(k, r, d))
                _exit(5);
        }
        for (int i = 0; i < kAddedPerRound; ++i) {
            SystemRecord r;
            SystemDiffRecord d;
            std::int32_t key = 0;
            std::uint8_t mode = ClientMode::New;
            if (engine.GetFullClientDetails(key, r, mode, d))
                _exit(6);
            r.setComment(mark);
            r.setLocation(QString(200, u'x'));
            if (engine.PutFullClientDetails(key, r, d))
                _exit(7);
        }
        if (engine.SaveClientsDatabase())
            _exit(8);
    }
}

std::vector<std::int32_t> unassigned(LocalEngine& engine) {
    std::vector<std::int32_t> keys;
    std::int32_t cursor = 0;
    while (engine.GetNextClientByProfile(cursor, UnassignedSystems) == 0 && cursor != 0)
        keys.push_back(cursor);
    return keys;
}

// After every kill the database opens and holds exactly one saved round: every comment the
// same (each round rewrites all systems), a whole number of rounds' worth of systems, and no
// fewer systems than the last time.
TEST(CrashSafety, KilledWhileSavingLeavesASavedState) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    {
        LocalEngine engine(LocalEngine::Options{dir.path(), {}});
        SiteSettings s;
        ASSERT_EQ(engine.GetINIFile(s), 0); // provisions the site before any child runs
    }
    QRandomGenerator rng(2026);
    std::size_t lastCount = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            saveForever(dir.path());
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng.bounded(180)));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself: " << WEXITSTATUS(status);

        LocalEngine engine(LocalEngine::Options{dir.path(), {}});
        SiteSettings s;
        ASSERT_EQ(engine.GetINIFile(s), 0);
        ASSERT_EQ(engine.OpenClientsDatabase(), 0) << "attempt " << attempt;
        const auto keys = unassigned(engine);
        EXPECT_EQ(keys.size() % kAddedPerRound, 0u) << "attempt " << attempt;
        EXPECT_GE(keys.size(), lastCount) << "a saved round was lost, attempt " << attempt;
        std::set<QString> comments;
        for (std::int32_t key : keys) {
            SystemRecord r;
            SystemDiffRecord d;
            std::uint8_t mode = ClientMode::Read;
            std::int32_t k = key;
            ASSERT_EQ(engine.GetFullClientDetails(k, r, mode, d), 0);
            comments.insert(r.Comment());
        }
        EXPECT_LE(comments.size(), 1u) << "a save was applied in part, attempt " << attempt;
        lastCount = keys.size();
    }
    EXPECT_GT(lastCount, 0u) << "no round was ever saved";
}

} // namespace
} // namespace kes
