#include "engine/tables.h"
#include "localengine/localengine.h"

#include <gtest/gtest.h>

#include <QDir>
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
            if (engine.GetFullClientDetails(k, r, mode, d)) _exit(4);
            r.setComment(mark);
            if (engine.PutFullClientDetails(k, r, d)) _exit(5);
        }
        for (int i = 0; i < kAddedPerRound; ++i) {
            SystemRecord r;
            SystemDiffRecord d;
            std::int32_t key = 0;
            std::uint8_t mode = ClientMode::New;
            if (engine.GetFullClientDetails(key, r, mode, d)) _exit(6);
            r.setComment(mark);
            r.setLocation(QString(200, u'x'));
            if (engine.PutFullClientDetails(key, r, d)) _exit(7);
        }
        if (engine.SaveClientsDatabase()) _exit(8);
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
// fewer systems than the last time; the search index saved with it agrees.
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
        if (child == 0) saveForever(dir.path());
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
        // The search index holds the same saved state: it agrees with the systems, and the
        // round every system carries finds every system.
        EXPECT_TRUE(engine.searchIndexAgrees()) << "attempt " << attempt;
        if (!comments.empty()) {
            std::uint8_t mode = 0;
            ASSERT_EQ(engine.Search(u'"' + *comments.begin() + u'"', mode), 0);
            std::vector<std::int32_t> found;
            std::int32_t cursor = 0;
            while (engine.GetNextClientByProfile(cursor, SearchResults) == 0 && cursor != 0)
                found.push_back(cursor);
            EXPECT_EQ(found, keys) << "attempt " << attempt;
        }
        lastCount = keys.size();
    }
    EXPECT_GT(lastCount, 0u) << "no round was ever saved";
}

// Child: writes the site settings over and over, a different name base each time, until it
// is killed.
[[noreturn]] void writeSettingsForever(const QString& root) {
    LocalEngine engine(LocalEngine::Options{root, {}});
    SiteSettings s;
    if (engine.GetINIFile(s)) _exit(3);
    for (int round = 1;; ++round) {
        s.setSystemNameBase(QStringLiteral("R%1").arg(round % 100000));
        s.setAdminPassword(QStringLiteral("pw%1").arg(round % 100000));
        if (engine.PutINIFile(s)) _exit(4);
    }
}

// A kill in the middle of a settings write leaves the last whole file, and whatever the
// write left beside it is gone once the next engine has opened the site.
TEST(CrashSafety, KilledWhileWritingSettingsLeavesWholeSettingsAndNoCopies) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString folder;
    {
        LocalEngine engine(LocalEngine::Options{dir.path(), {}});
        SiteSettings s;
        ASSERT_EQ(engine.GetINIFile(s), 0);
        ASSERT_EQ(engine.PutINIFile(s), 0);
        folder = engine.folders().systemBaseFolder(engine.currentServer());
    }
    const QStringList nameFilter{QStringLiteral("ZBCLIENT.INI*")};
    auto settingsFiles = [&] {
        return QDir(folder)
            .entryList(nameFilter, QDir::Files | QDir::Hidden)
            .join(u' ')
            .toStdString();
    };
    int cutWrites = 0; // kills that came while a write was under way
    int rewritten = 0; // kills after at least one whole write
    QRandomGenerator rng(8);
    for (int attempt = 0; attempt < 20; ++attempt) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) writeSettingsForever(dir.path());
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + rng.bounded(120)));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself: " << WEXITSTATUS(status);

        if (settingsFiles() != "ZBCLIENT.INI") ++cutWrites;

        LocalEngine engine(LocalEngine::Options{dir.path(), {}});
        SiteSettings s;
        ASSERT_EQ(engine.GetINIFile(s), 0) << "attempt " << attempt;
        const QString base = s.SystemNameBase();
        EXPECT_TRUE(base == QStringLiteral("KST") || base.startsWith(u'R')) << qPrintable(base);
        if (base.startsWith(u'R')) {
            ++rewritten;
            EXPECT_EQ(s.AdminPassword(), QStringLiteral("pw") + base.mid(1))
                << "attempt " << attempt;
        }
        EXPECT_EQ(settingsFiles(), "ZBCLIENT.INI") << "attempt " << attempt;
    }
    EXPECT_GT(rewritten, 0) << "no write was ever whole";
    RecordProperty("KillsDuringAWrite", cutWrites);
}

} // namespace
} // namespace kes
