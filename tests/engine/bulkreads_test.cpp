// The bulk reads the trees use, as every engine gets them from the single-row operations.
#include "support/scriptedengine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace kes::test {
namespace {

// rpl defaults to 0 unless a system sets it; only CHARLIE sets it to 1.
struct FakeSystem {
    QString name, address, contact;
    std::uint8_t rpl = 0;
};

// Three unassigned systems (keys 7, 3, 9 in walk order) and one under profile 40.
class BulkReads : public ::testing::Test {
protected:
    void SetUp() override {
        systems = {{7, {QStringLiteral("ALPHA"), QStringLiteral("0000AAAA0001"), QString()}},
                   {3, {QStringLiteral("BRAVO"), QStringLiteral("0000AAAA0002"),
                        QStringLiteral("Ann\r\nDesk 4")}},
                   {9, {QStringLiteral("CHARLIE"), QString(), QString(), 1}},
                   {5, {QStringLiteral("DELTA"), QString(), QString()}}};
        // Each walk lists a profile's system keys in the order the engine hands them out.
        walks = {{UnassignedSystems, {7, 3, 9}}, {40, {5}}};
        engine.on.GetNextClientByProfile = [this](std::int32_t& cursor, std::int32_t& profile) {
            const std::vector<std::int32_t>& keys = walks[profile];
            // A cursor of 0 starts the walk; any other cursor moves to the key after it.
            auto it = cursor == 0 ? keys.begin() : std::find(keys.begin(), keys.end(), cursor) + 1;
            // The end of the walk is signalled by a cursor of 0, e.g. in the unassigned walk 3 is
            // followed by 9, and 9 by 0.
            cursor = it == keys.end() ? 0 : *it;
            return std::int32_t(0);
        };
        // Texts come back as the engine library gives them: NUL-terminated and padded.
        auto field = [this](QString FakeSystem::*member) {
            return [this, member](std::int32_t& key, QString& out) {
                // The NUL and trailing spaces are added so the bulk read must cut each text at the
                // NUL.
                out = (systems.at(key).*member) + QChar(0) + QStringLiteral("   ");
                return std::int32_t(0);
            };
        };
        engine.on.GetClientName = field(&FakeSystem::name);
        engine.on.GetClientAddress = field(&FakeSystem::address);
        engine.on.GetClientContact = field(&FakeSystem::contact);
        engine.on.GetClientRPLStatus = [this](std::int32_t& key) { return systems.at(key).rpl; };
    }

    ScriptedEngine engine;
    std::map<std::int32_t, FakeSystem> systems;
    std::map<std::int32_t, std::vector<std::int32_t>> walks;
};

TEST_F(BulkReads, ClientListWalksInOrderWithTheModeFieldNameAndRemoteBootByte) {
    std::vector<ClientListEntry> list;
    // Mode 3 fills each entry's field with the contact, kept whole with its line break, and reads
    // the contact once per system.
    ASSERT_EQ(engine.GetClientList(UnassignedSystems, 3, list), 0);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].key, 7);
    EXPECT_EQ(list[1].key, 3);
    EXPECT_EQ(list[2].key, 9);
    EXPECT_EQ(list[0].field, QString());
    EXPECT_EQ(list[1].field, QStringLiteral("Ann\r\nDesk 4"));
    EXPECT_EQ(list[1].name, QStringLiteral("BRAVO"));
    EXPECT_EQ(list[2].rplStatus, 1);
    EXPECT_EQ(engine.callCount(QStringLiteral("GetClientContact")), 3);

    // Mode 0 fills the field with the system's name.
    ASSERT_EQ(engine.GetClientList(40, 0, list), 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].field, QStringLiteral("DELTA"));
    EXPECT_EQ(list[0].name, QStringLiteral("DELTA"));
}

TEST_F(BulkReads, AFailingStatusInTheWalkIsAnswered) {
    // The walk's first step succeeds and its second fails with status 2.
    engine.queue(QStringLiteral("GetNextClientByProfile"), 0);
    engine.queue(QStringLiteral("GetNextClientByProfile"), 2);
    std::vector<ClientListEntry> list;
    EXPECT_EQ(engine.GetClientList(UnassignedSystems, 0, list), 2);
    // The entry read before the failure stays in the list.
    EXPECT_EQ(list.size(), 1u);

    engine.queue(QStringLiteral("GetClientAddress"), 5);
    // Mode 1 reads the address, so the queued failure there is returned.
    EXPECT_EQ(engine.GetClientList(UnassignedSystems, 1, list), 5);
}

TEST(BulkProfileReads, ProfileListPairsHandlesWithSkeletonsAndStopsOnFailure) {
    ScriptedEngine engine;
    const std::vector<std::int32_t> handles = {12, 4};
    engine.on.GetNextProfile = [&](std::int32_t& handle) {
        // A handle of 0 starts the walk and the handle after the last one is 0, which ends it.
        auto it = handle == 0 ? handles.begin()
                              : std::find(handles.begin(), handles.end(), handle) + 1;
        handle = it == handles.end() ? 0 : *it;
        return std::int32_t(0);
    };
    engine.on.GetSkeletonProfile = [](std::int32_t& handle, ProfileSkeleton& skeleton) {
        skeleton.setProfileName(QStringLiteral("Profile %1").arg(handle));
        return std::int32_t(0);
    };
    std::vector<ProfileListEntry> list;
    ASSERT_EQ(engine.GetProfileList(list), 0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].handle, 12);
    EXPECT_EQ(list[0].skeleton.ProfileName(), QStringLiteral("Profile 12"));
    EXPECT_EQ(list[1].skeleton.ProfileName(), QStringLiteral("Profile 4"));

    engine.queue(QStringLiteral("GetSkeletonProfile"), 2);
    // The second read fails while the list still holds the earlier run's two entries.
    EXPECT_EQ(engine.GetProfileList(list), 2);
    // The list ends empty after the failure.
    EXPECT_TRUE(list.empty());
}

} // namespace
} // namespace kes::test
