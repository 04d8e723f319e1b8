/*
 * Checks the free functions that turn the scripted engine's systems and profiles into site tree
 * rows, and the pure rules for sorting rows and enabling commands. The fixture attaches a scripted
 * site to the engine before each test. Errors go through a reporter backed by a scripted prompter,
 * so a test can expect the exact message the user would see. The row builders return an empty
 * optional when the engine fails.
 */
#include "console/sitetrees.h"
#include "support/gui/scriptedservices.h"
#include "support/gui/scriptedsite.h"

#include <gtest/gtest.h>

namespace kes {
namespace {

using test::makeSystem;
using test::ScriptedEngine;
using test::ScriptedSite;

// Labels of the given rows in order, so the comparisons check order too.
QStringList labels(const std::vector<SiteRow>& rows) {
    QStringList out;
    for (const SiteRow& r : rows)
        out << r.label;
    return out;
}

class SiteTreesTest : public ::testing::Test {
protected:
    void SetUp() override { site.attach(engine); }
    ScriptedEngine engine;
    ScriptedSite site;
    ScriptedPrompter prompter;
    // prompter is declared before reporter, so it is built first; reporter keeps it from
    // construction on.
    ErrorReporter reporter{prompter};
};

TEST_F(SiteTreesTest, LabelsInEveryDisplayMode) {
    // makeSystem takes key, profile and name, then address, serial number, contact, location and
    // comments as far as given. System 1 fills every field, 2 has only a name, 3 has an empty
    // name, and 4 has a carriage return in its name.
    site.systems = {
        makeSystem(1, -1, "PC1", "00A0C9112233", "SN1", "Ann", "Hall", "one\rtwo"),
        makeSystem(2, -1, "PC2"),
        makeSystem(3, -1, ""),
        makeSystem(4, -1, "PC\r4"),
    };
    struct Case {
        LabelMode mode;
        QStringList expected;
    };
    // When the chosen mode's field is empty, the name is shown in brackets, e.g. (PC2). An empty
    // name gives () in every mode, Name included. A carriage return ends the text and adds ..., so
    // one\rtwo becomes one....
    const Case cases[] = {
        // The "(name)" rule comes first, so a name of two lines loses its closing bracket.
        {LabelMode::Name, {"PC1", "PC2", "()", "PC..."}},
        {LabelMode::Address, {"00A0C9112233", "(PC2)", "()", "(PC..."}},
        {LabelMode::SerialNumber, {"SN1", "(PC2)", "()", "(PC..."}},
        {LabelMode::Contact, {"Ann", "(PC2)", "()", "(PC..."}},
        {LabelMode::Location, {"Hall", "(PC2)", "()", "(PC..."}},
        {LabelMode::Comments, {"one...", "(PC2)", "()", "(PC..."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.mode));
        QStringList got;
        for (std::int32_t key : {1, 2, 3, 4})
            got << systemLabel(engine, c.mode, key);
        EXPECT_EQ(got, c.expected);
    }
}

// Settings map to modes in the cases' order, with 3 as Contact. 6 and 255 are out of range and
// read as Name.
TEST_F(SiteTreesTest, LabelModeOutOfRangeReadsAsName) {
    EXPECT_EQ(labelModeFromSetting(3), LabelMode::Contact);
    EXPECT_EQ(labelModeFromSetting(6), LabelMode::Name);
    EXPECT_EQ(labelModeFromSetting(255), LabelMode::Name);
}

TEST_F(SiteTreesTest, SystemRowsCarryKeyLevelAndImage) {
    // Systems 7 and 8 have no profile (-1) and 9 belongs to profile 5, so the unassigned walk
    // gives 7 then 8. Setting rpl on 8 switches its image to SystemInNetworkBoot.
    site.systems = {makeSystem(7, -1, "A"), makeSystem(9, 5, "B"), makeSystem(8, -1, "C")};
    site.systems[2].rpl = 3;
    auto rows = systemRows(engine, reporter, LabelMode::Name, UnassignedSystems, 0);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].key, 7);
    EXPECT_EQ((*rows)[0].image, RowImage::System);
    EXPECT_EQ((*rows)[1].key, 8);
    EXPECT_EQ((*rows)[1].image, RowImage::SystemInNetworkBoot);
    EXPECT_EQ((*rows)[1].level, 0);
}

TEST_F(SiteTreesTest, AFailingWalkGivesNoRowsAndTheUserSeesTheStatus) {
    // Under a profile too: the failure of any profile's systems fails the whole tree.
    site.profiles = {{10, "Install A", 5, 0}};
    site.systems = {makeSystem(7, -1, "A"), makeSystem(8, 10, "B")};
    ProfileList list;
    ProfileSkeleton skeleton;
    skeleton.setProfileName(QStringLiteral("Install A"));
    skeleton.setProfileType(5);
    list.handles.push_back(10);
    list.skeletons.push_back(skeleton);
    // The expected prompt is looked up from the same code the engine is scripted to fail with.
    const std::optional<ErrorMessage> message = errorMessage(EngineCode::DatabaseDamaged);
    ASSERT_TRUE(message);
    for (const bool underProfile : {false, true}) {
        SCOPED_TRACE(underProfile);
        // Each pass queues one failure for the next GetNextClientByProfile call and expects one
        // prompt with that title and text. Two passes give two prompts in total.
        engine.queue(QStringLiteral("GetNextClientByProfile"), EngineCode::DatabaseDamaged);
        prompter.expect(message->title, message->text, Prompter::Ok);
        if (underProfile)
            EXPECT_FALSE(profileRows(engine, reporter, LabelMode::Name, list));
        else
            EXPECT_FALSE(systemRows(engine, reporter, LabelMode::Name, UnassignedSystems, 0));
    }
    EXPECT_EQ(prompter.shown().size(), 2u);
}

TEST_F(SiteTreesTest, FourCategoriesInOrderEvenWhenEmpty) {
    // Install A and Install B (type 5) go to OS Install. Capture, type 1 with the clone flag, goes
    // to image creation. Type 9 adds no category of its own. Secure Data Disposal still appears
    // although no profile lands in it.
    site.profiles = {{10, "Install A", 5, 0},
                     {11, "Capture", 1, 1},
                     {12, "Clone B", 1, 0},
                     {13, "Install B", 5, 0},
                     {14, "Odd", 9, 0}};
    // S1 and S2 belong to profile 13, so they appear at level 2 under Install B.
    site.systems = {makeSystem(1, 13, "S1"), makeSystem(2, 13, "S2"), makeSystem(3, -1, "S3")};
    ProfileList list;
    for (const auto& p : site.profiles) {
        ProfileSkeleton s;
        s.setProfileName(p.name);
        s.setProfileType(p.type);
        s.setCreatesCloneImage(p.clone);
        list.handles.push_back(p.handle);
        list.skeletons.push_back(s);
    }
    auto rows = profileRows(engine, reporter, LabelMode::Name, list);
    ASSERT_TRUE(rows);
    EXPECT_EQ(labels(*rows), QStringList({"Clone - Image Creation Profiles", "OS Clone Profiles",
                                          "OS Install Profiles", "Secure Data Disposal Profiles"}));
    EXPECT_EQ(labels((*rows)[0].children), QStringList({"Capture"}));
    EXPECT_EQ(labels((*rows)[2].children), QStringList({"Install A", "Install B"}));
    EXPECT_TRUE((*rows)[3].children.empty());
    const SiteRow& installB = (*rows)[2].children[1];
    EXPECT_EQ(installB.key, 13);
    EXPECT_EQ(installB.level, 1);
    EXPECT_EQ(labels(installB.children), QStringList({"S1", "S2"}));
    EXPECT_EQ(installB.children[0].level, 2);
}

SiteRow row(const QString& label, std::vector<SiteRow> children = {}) {
    SiteRow r;
    r.label = label;
    r.children = std::move(children);
    return r;
}

// Ascending and then descending by label. Here descending is the exact reverse, with (x) first in
// ascending order.
TEST(SiteSort, SystemsAscendingAndDescending) {
    std::vector<SiteRow> rows = {row("pc10"), row("Alpha"), row("beta"), row("(x)")};
    sortSystemRows(rows, true);
    EXPECT_EQ(labels(rows), QStringList({"(x)", "Alpha", "beta", "pc10"}));
    sortSystemRows(rows, false);
    EXPECT_EQ(labels(rows), QStringList({"pc10", "beta", "Alpha", "(x)"}));
}

// Each category sorts differently. Image creation keeps its profiles in list order but sorts their
// systems. OS Clone and OS Install sort their profiles, but Deploy Center keeps its systems'
// order. Disposal keeps its profiles in order, and among them only My Wipe, not the three built-in
// levels, has its systems sorted.
TEST(SiteSort, ProfilesSortOnlyCloneAndInstallAndSkipTheBuiltInDisposalSystems) {
    auto systems = [] { return std::vector<SiteRow>{row("z"), row("a"), row("m")}; };
    std::vector<SiteRow> tree = {
        row("Clone - Image Creation Profiles", {row("Zcap", systems()), row("Acap", systems())}),
        row("OS Clone Profiles", {row("Zclone", systems()), row("Aclone")}),
        row("OS Install Profiles", {row("Deploy Center", systems()), row("Beta", systems())}),
        row("Secure Data Disposal Profiles",
            {row("Quick - Limited Security", systems()), row("Medium Security", systems()),
             row("High Security", systems()), row("My Wipe", systems())}),
    };
    sortProfileRows(tree, true);
    EXPECT_EQ(labels(tree[0].children), QStringList({"Zcap", "Acap"})) << "kept in list order";
    EXPECT_EQ(labels(tree[0].children[0].children), QStringList({"a", "m", "z"}));
    EXPECT_EQ(labels(tree[1].children), QStringList({"Aclone", "Zclone"}));
    EXPECT_EQ(labels(tree[2].children), QStringList({"Beta", "Deploy Center"}));
    EXPECT_EQ(labels(tree[2].children[1].children), QStringList({"z", "a", "m"}))
        << "Deploy Center keeps its systems' order";
    EXPECT_EQ(labels(tree[3].children), QStringList({"Quick - Limited Security", "Medium Security",
                                                     "High Security", "My Wipe"}));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(labels(tree[3].children[i].children), QStringList({"z", "a", "m"}));
    EXPECT_EQ(labels(tree[3].children[3].children), QStringList({"a", "m", "z"}));
    // Descending reverses where sorting applies: Zclone before Aclone, and its systems become z,
    // m, a.
    sortProfileRows(tree, false);
    EXPECT_EQ(labels(tree[1].children), QStringList({"Zclone", "Aclone"}));
    EXPECT_EQ(labels(tree[1].children[0].children), QStringList({"z", "m", "a"}));
}

TEST(SiteEnableRules, SystemCommandsBySelection) {
    struct Case {
        int selection;
        bool config, copy, remove, mismatch;
    };
    // Selection is 0 for none, 1 for one and 2 for several, the values selectionState produces.
    // Copy needs exactly one system, and Mismatch stays off for unassigned systems at every count.
    const Case cases[] = {
        {0, false, false, false, false},
        {1, true, true, true, false},
        {2, true, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selection);
        const SystemCommandState s = systemCommandState(c.selection);
        EXPECT_EQ(s.config, c.config);
        EXPECT_EQ(s.copy, c.copy);
        EXPECT_EQ(s.remove, c.remove);
        EXPECT_EQ(s.mismatch, c.mismatch);
    }
}

// Every pair from 0 to 2 systems and 0 to 3 profile selections is checked against the rule that
// both must be at least 1.
TEST(SiteEnableRules, AssignNeedsSystemsAndAProfileTreeSelection) {
    for (int systems = 0; systems <= 2; ++systems) {
        for (int profile = 0; profile <= 3; ++profile) {
            EXPECT_EQ(assignEnabled(systems, profile), systems >= 1 && profile >= 1)
                << systems << "," << profile;
        }
    }
}

// Kinds 0 and 1 enable nothing. Kind 2 enables Configure, Copy and remove together, since the
// cases compare all three with one flag. Kind 3 with one or more assigned systems enables Deassign
// and Mismatch.
TEST(SiteEnableRules, ProfileCommandsByKind) {
    struct Case {
        int kind, assigned;
        bool config, deassign, mismatch;
    };
    const Case cases[] = {
        {0, 0, false, false, false}, {1, 0, false, false, false}, {2, 0, true, false, false},
        {3, 1, false, true, true},   {3, 2, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind * 10 + c.assigned);
        const ProfileCommandState s = profileCommandState(c.kind, c.assigned);
        EXPECT_EQ(s.config, c.config);
        EXPECT_EQ(s.copy, c.config);
        EXPECT_EQ(s.remove, c.config);
        EXPECT_EQ(s.deassign, c.deassign);
        EXPECT_EQ(s.mismatch, c.mismatch);
    }
    // Several assigned systems, or one among other rows, still give their mismatches.
    EXPECT_TRUE(profileCommandState(ProfileTreeKind::Profile, 1).mismatch);
    // selectionState collapses a count to 0, 1 or 2, so 7 selected rows read as several.
    EXPECT_EQ(selectionState(0), 0);
    EXPECT_EQ(selectionState(1), 1);
    EXPECT_EQ(selectionState(7), 2);
}

TEST(SiteEnableRules, ShowMismatchFromTheProfileTreeOrElseTheSearchTree) {
    // profileSelection holds a ProfileTreeKind, assigned holds the number of selected assigned
    // systems, and searchSelection holds the search tree's selection.
    struct Case {
        SiteTree active;
        int profileSelection, assigned, searchSelection;
        bool enabled;
    };
    const Case cases[] = {
        // The profile tree: its selected assigned systems, one or several.
        {SiteTree::Profiles, ProfileTreeKind::AssignedSystems, 1, 0, true},
        {SiteTree::Profiles, ProfileTreeKind::AssignedSystems, 3, 2, true},
        {SiteTree::Profiles, ProfileTreeKind::Profile, 0, 1, false},
        {SiteTree::Profiles, ProfileTreeKind::Nothing, 0, 1, true},
        // The search tree: only when the profile tree has nothing selected.
        {SiteTree::Search, ProfileTreeKind::Nothing, 0, 1, true},
        {SiteTree::Search, ProfileTreeKind::Nothing, 0, 2, true},
        {SiteTree::Search, ProfileTreeKind::Nothing, 0, 0, false},
        {SiteTree::Search, ProfileTreeKind::Category, 0, 2, false},
        {SiteTree::Search, ProfileTreeKind::AssignedSystems, 1, 2, true},
        // Unassigned systems have no mismatches.
        {SiteTree::Systems, ProfileTreeKind::AssignedSystems, 1, 1, false},
        // No tree noted yet: whichever of the two has something to show.
        {SiteTree::None, ProfileTreeKind::AssignedSystems, 2, 0, true},
        {SiteTree::None, ProfileTreeKind::Nothing, 0, 1, true},
        {SiteTree::None, ProfileTreeKind::Nothing, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.active) << " " << c.profileSelection << " "
                                        << c.assigned << " " << c.searchSelection);
        EXPECT_EQ(mismatchEnabled(c.active, c.profileSelection, c.assigned, c.searchSelection),
                  c.enabled);
    }
}

} // namespace
} // namespace kes
