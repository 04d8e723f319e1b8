/*
 * Tests ScriptedEngine: each call is logged with its name and its arguments as passed. Statuses
 * queued for a name are returned in order before the handler set in on takes over, and handlers
 * can write through reference arguments. With nothing scripted, the walk functions zero their
 * cursors and return 0.
 */
#include "support/scriptedengine.h"

#include <gtest/gtest.h>

namespace kes::test {
namespace {

TEST(ScriptedEngine, RecordsCallsWithTheArgumentsAsPassed) {
    ScriptedEngine e;
    std::int32_t system = 7, profile = 3;
    e.MoveClient(system, profile);
    // The name ends in a NUL, and the logged argument must keep it unaltered.
    QString name = QStringLiteral("\\\\depot") + QChar(u'\0'), rpl, product;
    e.ValidateServerName(name, rpl, product);
    ASSERT_EQ(e.callNames(), (QStringList{"MoveClient", "ValidateServerName"}));
    EXPECT_EQ(e.calls()[0].args, (QVariantList{7, 3}));
    EXPECT_EQ(e.calls()[1].args[0].toString(), name);
}

TEST(ScriptedEngine, QueuedStatusesComeFirstInOrderThenTheHandler) {
    ScriptedEngine e;
    e.on.SaveClientsDatabase = [] { return 0; };
    e.queue("SaveClientsDatabase", 6);
    e.queue("SaveClientsDatabase", 9);
    EXPECT_EQ(e.SaveClientsDatabase(), 6);
    EXPECT_EQ(e.SaveClientsDatabase(), 9);
    EXPECT_EQ(e.SaveClientsDatabase(), 0);
    EXPECT_EQ(e.callCount("SaveClientsDatabase"), 3);
}

TEST(ScriptedEngine, HandlersFillByReferenceArguments) {
    ScriptedEngine e;
    int next = 0;
    e.on.GetNextProfile = [&](std::int32_t& handle) {
        // Yields 100 and 101 and then 0, which ends the loop below.
        handle = next < 2 ? 100 + next++ : 0;
        return 0;
    };
    std::vector<std::int32_t> seen;
    std::int32_t handle = 0;
    while (e.GetNextProfile(handle) == 0 && handle != 0)
        seen.push_back(handle);
    EXPECT_EQ(seen, (std::vector<std::int32_t>{100, 101}));
}

TEST(ScriptedEngine, DefaultsEndEveryWalk) {
    ScriptedEngine e;
    std::int32_t cursor = 5, key = 9, handle = 4, a = 0, b = 0, z = 0;
    EXPECT_EQ(e.GetNextClientByProfile(cursor, -1), 0);
    EXPECT_EQ(cursor, 0);
    EXPECT_EQ(e.GetNewlyScannedClient(key), 0);
    EXPECT_EQ(key, 0);
    EXPECT_EQ(e.GetNextProfile(handle), 0);
    EXPECT_EQ(handle, 0);
    QString s1, s2, s3;
    // With no handler, GetClientStatus reports NothingPending and anything_waiting reports 0.
    EXPECT_EQ(e.GetClientStatus(a, b, s1, s2, s3, key, z), EngineCode::NothingPending);
    EXPECT_EQ(e.anything_waiting(), 0);
}

} // namespace
} // namespace kes::test
