/*
 * Tests the profile commands installed on the site window. It covers configuring the selected
 * profile in the notebook, the free-space check before a new profile, the choice between notebook
 * and wizard, and how wizard and save statuses end a new profile. The fixture scripts two profiles
 * on the engine, builds the site, installs the commands, and swaps in a scripted free-space probe
 * and wizard that the tests adjust. The setBeforeShow and setChoice hooks stand in for the user,
 * and the inherited saved and modes records show what reached the engine.
 */
#include "profilefixture.h"

#include "console/assignment.h"
#include "console/kessite.h"
#include "profiles/kesnewprofile.h"
#include "profiles/profilecommands.h"
#include "profiles/sharedcount.h"
#include "support/gui/scriptedsite.h"

#include "support/gui/treerows.h"
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <gtest/gtest.h>

namespace kes::test {
namespace {

const QString kProfileTitle = QStringLiteral("Kestrane - Profile Details");

// Free space as the test says: the system base folder's volume and every other one.
class ScriptedFreeSpace : public FreeSpaceProbe {
public:
    // Only the exact base folder string gets the base volume, and every other folder is reported
    // as /home. Both start at 100 MiB (100 << 20 bytes), which is enough for no warning.
    explicit ScriptedFreeSpace(QString baseFolder) : m_base(std::move(baseFolder)) {}
    std::optional<Volume> volumeOf(const QString& folder) override {
        if (folder == m_base) return Volume{QStringLiteral("/srv/kst"), baseBytes};
        return Volume{QStringLiteral("/home"), currentBytes};
    }
    std::uint64_t currentBytes = 100ull << 20;
    std::uint64_t baseBytes = 100ull << 20;

private:
    QString m_base;
};

// Fills the record as the wizard would, counts the calls, keeps the text it was handed, and
// returns whatever status the test sets.
class ScriptedWizard : public ProfileWizard {
public:
    std::int32_t GetProfileWizardDetails(ProfileRecord& record, QString& text) override {
        ++calls;
        passedText = text;
        record.setProfileType(5);
        record.setProfileName(QStringLiteral("Wizard W2K"));
        record.setImageFile(imageFile);
        record.setOsCode(8);
        return status;
    }
    std::int32_t status = 0;
    // The image sits in IMGWIZ\<folder>\, the form whose folder gets a shared count.
    QString imageFile = QStringLiteral("\\\\SRV\\KST\\IMGWIZ\\W2K01\\setup.ZBI");
    QString passedText;
    int calls = 0;
};

class ProfileCommandsTest : public ProfileFixture {
protected:
    // Handle 6, "Deploy Center", is the profile that configure refuses to open.
    ProfileCommandsTest() {
        scripted.profiles = {{5, QStringLiteral("Office clone"), 1, 0},
                             {6, QStringLiteral("Deploy Center"), 1, 1}};
        scripted.attach(fx.engine);
        site = std::make_unique<KesSite>(context());
        site->activateFirstTime();
        commands = installProfileNotebook(context(), *site);
        // The probe is given the system base folder so that the cases on the base volume can
        // target it. Ownership passes to the commands, and space keeps a raw pointer for the
        // tests.
        auto probe = std::make_unique<ScriptedFreeSpace>(context().systemBaseFolder());
        space = probe.get();
        commands->setFreeSpace(std::move(probe));
        context().profileWizard = &wizard;
    }

    TreeProbe profileTree() { return siteTree(site, QStringLiteral("treSiteProfile")); }

    // Only level-1 rows whose key is the handle are selected. updateSelection then tells the
    // commands what is selected.
    void selectProfile(std::int32_t handle) {
        TreeProbe tree = profileTree();
        for (TreeRowIterator it(tree); *it; ++it) {
            if ((*it)->data(0, kRowLevelRole).toInt() == 1 &&
                (*it)->data(0, kRowKeyRole).toInt() == handle) {
                tree->setCurrentItem(*it);
                (*it)->setSelected(true);
            }
        }
        site->updateSelection();
    }

    ScriptedSite scripted;
    std::unique_ptr<KesSite> site;
    ProfileCommands* commands = nullptr;
    ScriptedFreeSpace* space = nullptr;
    ScriptedWizard wizard;
};

TEST_F(ProfileCommandsTest, ConfigureOpensTheSelectedProfileAndSavesUnderItsHandle) {
    stored = validClone();
    selectProfile(5);
    int shown = 0;
    // Renaming the profile and pressing OK inside the hook closes the modal notebook with a change
    // to save.
    commands->setBeforeShow([&](KesProfile& notebook) {
        ++shown;
        notebook.findChild<QLineEdit*>(QStringLiteral("txtProf0Name"))
            ->setText(QStringLiteral("Office clone 2"));
        notebook.ok();
    });
    emit site->commandRequested(SiteCommand::ProfConfig);
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(modes, std::vector<std::uint8_t>{ProfileMode::Configure});
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].handle, 5);
    // A configured profile is saved with action 3 under its own handle, while a new one is saved
    // with action 4 under handle 0.
    EXPECT_EQ(saved[0].record.RecordAction(), 3);
    EXPECT_EQ(saved[0].record.ProfileName(), QStringLiteral("Office clone 2"));
}

TEST_F(ProfileCommandsTest, EnterAndDoubleClickOnAProfileRowConfigure) {
    stored = validClone();
    selectProfile(5);
    int shown = 0;
    commands->setBeforeShow([&](KesProfile& notebook) {
        ++shown;
        notebook.cancel();
    });
    // Return, Enter and a double click on the profile row each open the notebook. Cancelling each
    // time leaves nothing saved.
    QTest::keyClick(profileTree(), Qt::Key_Return);
    EXPECT_EQ(shown, 1);
    QTest::keyClick(profileTree(), Qt::Key_Enter);
    EXPECT_EQ(shown, 2);
    TreeRow row = profileTree()->currentItem();
    emit profileTree().view()->doubleClicked(row);
    EXPECT_EQ(shown, 3);
    EXPECT_TRUE(saved.empty());
}

// The image-creation profile gets a message instead of the notebook, so no mode is ever recorded.
TEST_F(ProfileCommandsTest, TheImageCreationProfileIsNotOpened) {
    selectProfile(6);
    commands->setBeforeShow([](KesProfile&) { ADD_FAILURE() << "notebook shown"; });
    prompter().expect(QStringLiteral("Kestrane - Installation/Maintenance"),
                      QString::fromLatin1(kBuiltByKestraneText), Prompter::Ok);
    commands->configure();
    EXPECT_TRUE(modes.empty());
}

// ---- Free space ------------------------------------------------------------------------------

struct SpaceCase {
    double megabytes;
    enum { Silent, Warns, Refuses } outcome;
    QString amount;
};

class FreeSpaceThreshold : public ProfileCommandsTest,
                           public ::testing::WithParamInterface<std::tuple<SpaceCase, bool>> {};

TEST_P(FreeSpaceThreshold, WarnsRefusesOrGoesOn) {
    const auto& [c, onBase] = GetParam();
    // The megabyte figure is converted to bytes and rounded to the nearest byte. For example, 5.01
    // MB is 5253365.76, which becomes 5253366 bytes.
    const auto bytes = std::uint64_t(c.megabytes * 1048576.0 + 0.5);
    (onBase ? space->baseBytes : space->currentBytes) = bytes;
    const QString place = onBase ? QStringLiteral("the drive which contains \\\\SRV\\KST\\")
                                 : QStringLiteral("drive /home");
    bool chosen = false;
    // The choice hook returning false ends the command, so reaching it is the only thing measured.
    commands->setChoice([&] {
        chosen = true;
        return false;
    });
    // The cases show a warning at up to 5.00 MB and a refusal below 0.10 MB. Each message names
    // either the drive holding the base folder or the probe's volume.
    if (c.outcome == SpaceCase::Refuses) {
        prompter().expect(
            kProfileTitle,
            QStringLiteral("There is insufficient space on ") + place +
                QStringLiteral(" to create a new Profile.  Disk space available is ") + c.amount +
                QStringLiteral(" MB."),
            Prompter::Ok);
    } else if (c.outcome == SpaceCase::Warns) {
        prompter().expect(
            kProfileTitle,
            QStringLiteral("There may be insufficient space on ") + place +
                QStringLiteral(" to create a new Profile.  Disk space available is ") + c.amount +
                QStringLiteral(" MB.  Do you wish to continue to create a new "
                               "Profile?"),
            Prompter::Ok);
    }
    commands->newProfile();
    EXPECT_EQ(chosen, c.outcome != SpaceCase::Refuses);
    if (c.outcome != SpaceCase::Silent) {
        EXPECT_EQ(prompter().shown().back().icon, Prompter::Icon::Exclamation);
    } else {
        EXPECT_TRUE(prompter().shown().empty());
    }
}

// Each of the five amounts is tried on the base volume and on the other volume, which makes ten
// cases.
INSTANTIATE_TEST_SUITE_P(
    Thresholds, FreeSpaceThreshold,
    ::testing::Combine(
        ::testing::Values(SpaceCase{5.0, SpaceCase::Warns, QStringLiteral("5.00")},
                          SpaceCase{5.01, SpaceCase::Silent, {}},
                          SpaceCase{0.1, SpaceCase::Warns, QStringLiteral("0.10")},
                          SpaceCase{0.09, SpaceCase::Refuses, QStringLiteral("0.09")},
                          SpaceCase{0.0, SpaceCase::Refuses, QStringLiteral("0.00")}),
        ::testing::Bool()));

TEST_F(ProfileCommandsTest, CancelOfTheWarningStopsBeforeTheChoice) {
    // 3 MB is within the warning range. The warning offers Ok and Cancel, and Cancel stops before
    // the choice is shown.
    space->currentBytes = 3ull << 20;
    commands->setChoice([] {
        ADD_FAILURE() << "choice shown";
        return true;
    });
    prompter().answer(Prompter::Cancel);
    commands->newProfile();
    EXPECT_EQ(prompter().shown().back().buttons, Prompter::Ok | Prompter::Cancel);
}

TEST(FreeSpaceText, AmountsHaveTwoDecimalsAndThousandsSeparators) {
    // Amounts are rounded to two decimals, so 0.099 shows as 0.10, and large amounts get thousands
    // separators.
    EXPECT_EQ(megabytesText(1234567.891), QStringLiteral("1,234,567.89"));
    EXPECT_EQ(megabytesText(0.099), QStringLiteral("0.10"));
}

// ---- New ---------------------------------------------------------------------------------------

TEST_F(ProfileCommandsTest, NotebookChoiceShowsTheFreshRecordAsANewProfile) {
    // The choice hook returning true lets the command go on, and the stored setting then selects
    // the notebook over the wizard.
    context().settings.setNewProfileUsesNotebook(1);
    commands->setChoice([] { return true; });
    commands->setBeforeShow([&](KesProfile& notebook) {
        EXPECT_TRUE(notebook.isNewProfile());
        notebook.findChild<QLineEdit*>(QStringLiteral("txtProf0Name"))
            ->setText(QStringLiteral("Hand made"));
        notebook.findChild<QLineEdit*>(QStringLiteral("txtProf2DOS"))
            ->setText(QStringLiteral("DOS.SYS"));
        // The answer is queued before ok() because pressing OK asks one more question.
        prompter().answer(Prompter::Yes); // the final image question
        notebook.ok();
    });
    commands->newProfile();
    EXPECT_EQ(wizard.calls, 0);
    EXPECT_EQ(modes, std::vector<std::uint8_t>{ProfileMode::New});
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].handle, 0);
    EXPECT_EQ(saved[0].record.RecordAction(), 4);
    EXPECT_EQ(saved[0].record.WizardCreated(), 0);
}

TEST_F(ProfileCommandsTest, WizardProfileIsStoredAndCountedInItsFolder) {
    // Creates the wizard's image so that its folder exists to hold the shared count.
    makeFile(wizard.imageFile); // the wizard leaves its files in the folder
    commands->setChoice([] { return true; });
    commands->newProfile();
    EXPECT_EQ(wizard.calls, 1);
    // The wizard receives a 512-character buffer that starts with the base path followed by a null
    // character.
    EXPECT_EQ(wizard.passedText.size(), 512);
    EXPECT_TRUE(wizard.passedText.startsWith(QStringLiteral("\\\\SRV\\KST\\") + QChar(0)));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].handle, 0);
    EXPECT_EQ(saved[0].reprepare, 0);
    EXPECT_EQ(saved[0].record.WizardCreated(), 1);
    EXPECT_EQ(saved[0].record.OsCode(), 8);
    // Each wizard profile stored from that folder adds one to its shared count: 1 after the first,
    // 2 after the second.
    EXPECT_EQ(readSharedCount(native(QStringLiteral("\\\\SRV\\KST\\IMGWIZ\\W2K01"))), 1);
    EXPECT_TRUE(context().databasesChanged);

    commands->newProfile(); // a second profile in the same folder
    EXPECT_EQ(readSharedCount(native(QStringLiteral("\\\\SRV\\KST\\IMGWIZ\\W2K01"))), 2);
}

// The first path has no subfolder below IMGWIZ, the second is under OTHER, and the third is a
// local path. All three are saved, but none gets a count file.
TEST_F(ProfileCommandsTest, WizardImagesOutsideTheWizardFormAreNotCounted) {
    commands->setChoice([] { return true; });
    for (const QString& image : {QStringLiteral("\\\\SRV\\KST\\IMGWIZ\\setup.ZBI"),
                                 QStringLiteral("\\\\SRV\\KST\\OTHER\\W2K01\\setup.ZBI"),
                                 QStringLiteral("C:\\a\\b\\c\\d\\e\\f\\setup.ZBI")}) {
        wizard.imageFile = image;
        commands->newProfile();
    }
    EXPECT_EQ(saved.size(), 3u);
    EXPECT_FALSE(
        QFileInfo::exists(native(QStringLiteral("\\\\SRV\\KST\\OTHER\\W2K01\\SHARED.CNT"))));
    EXPECT_FALSE(QFileInfo::exists(native(QStringLiteral("\\\\SRV\\KST\\IMGWIZ\\SHARED.CNT"))));
}

// The status the wizard returns, the status the save returns, and the code expected in the ending
// message.
struct WizardEnd {
    std::int32_t wizardStatus;
    std::int32_t saveStatus;
    int code; // 0: nothing happens
};

class WizardStatus : public ProfileCommandsTest, public ::testing::WithParamInterface<WizardEnd> {};

TEST_P(WizardStatus, EndsAsTheStatusSays) {
    const WizardEnd& c = GetParam();
    wizard.status = c.wizardStatus;
    saveStatus = c.saveStatus;
    commands->setChoice([] { return true; });
    // A failed save is reported once by the reporter before the ending message.
    if (c.saveStatus != 0) prompter().answer(Prompter::Ok); // the reporter
    // The ending message is " <code> = " followed by the save-failed text for 20234, or the severe
    // error text for the other codes.
    if (c.code != 0)
        prompter().expect(QStringLiteral("Kestrane"),
                          QStringLiteral(" %1 = ").arg(c.code) +
                              (c.code == 20234 ? saveFailedText() : severeErrorText()),
                          Prompter::Ok);
    commands->newProfile();
    EXPECT_EQ(context().ended, c.code != 0);
    EXPECT_TRUE(saved.empty());
    EXPECT_FALSE(
        QFileInfo::exists(native(QStringLiteral("\\\\SRV\\KST\\IMGWIZ\\W2K01\\SHARED.CNT"))));
}

// Wizard status 32 ends quietly, while 33 and 7 end the program with 20235 and 20236. Save
// statuses 16 and 2 both end it with 20234. In every case nothing is saved and no count file is
// written.
INSTANTIATE_TEST_SUITE_P(Statuses, WizardStatus,
                         ::testing::Values(WizardEnd{32, 0, 0}, WizardEnd{33, 0, 20235},
                                           WizardEnd{7, 0, 20236}, WizardEnd{0, 16, 20234},
                                           WizardEnd{0, 2, 20234}));

// With no wizard in the context, the command ends as if the wizard was left: nothing saved and the
// program not ended.
TEST_F(ProfileCommandsTest, NoWizardInTheConsoleIsLikeLeavingIt) {
    context().profileWizard = nullptr;
    commands->setChoice([] { return true; });
    commands->newProfile();
    EXPECT_TRUE(saved.empty());
    EXPECT_FALSE(context().ended);
}

// Clicking the notebook option stores the setting through SaveINIStructure at once. Cancel does
// not undo it, so a new panel opens with the notebook option checked.
TEST_F(ProfileCommandsTest, ChoicePanelStoresTheChoiceAtOnceEvenWhenCancelled) {
    context().settings.setNewProfileUsesNotebook(0);
    int stores = 0;
    fx.engine.on.SaveINIStructure = [&](SiteSettings& settings) {
        ++stores;
        EXPECT_EQ(settings.NewProfileUsesNotebook(), 1);
        return std::int32_t(0);
    };
    KesNewProfile panel(context());
    EXPECT_EQ(panel.windowTitle(), QStringLiteral("Create New Profile"));
    EXPECT_TRUE(panel.wizardOption()->isChecked());
    panel.show();
    panel.notebookOption()->click();
    EXPECT_EQ(stores, 1);
    panel.cancelButton()->click();
    EXPECT_EQ(context().settings.NewProfileUsesNotebook(), 1);
    KesNewProfile again(context());
    again.show();
    EXPECT_TRUE(again.notebookOption()->isChecked());
}

TEST_F(ProfileCommandsTest, CommandsAreBuilt) {
    EXPECT_TRUE(site->commandBuilt(SiteCommand::ProfConfig));
    EXPECT_TRUE(site->commandBuilt(SiteCommand::ProfNew));
}

} // namespace
} // namespace kes::test
