// The System Assignment wizard: its pages and texts, storing the values, the blank-parameter
// question, leaving it (the assignment of that system abandoned) and a profile that cannot be
// read; and Assign in the site window running it for profiles that ask for it.
#include "console/termination.h"
#include "engine/tables.h"
#include "profiles/kesassignwizard.h"
#include "support/gui/modalhandler.h"
#include "support/gui/siteroad.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <deque>
#include <functional>

#include <gtest/gtest.h>

namespace kes {
namespace {

using test::SiteRoad;
using I32 = std::int32_t;

// Title the prompter must show for every question the wizard asks; the window's own title adds the
// system name after it.
const QString kWizardTitle = QStringLiteral("System Assignment Wizard");

// Profile 20 of the road asks for three system parameters: 1 without a default, 2 unnamed,
// 3 with a default; slot 4 and later are empty.
void askForParameters(SiteRoad& road) {
    // Slots here are 0-based while the wizard's pages count from 1, so slot 0 appears as System
    // Parameter 1.
    ProfileRecord& profile = road.site.profileRecords[20];
    profile.setAssignWizardEnabled(1);
    profile.setParam(ParamArray::SystemParamNames, 0, QStringLiteral("ZCLI_COMPUTERNAME"));
    profile.setParam(ParamArray::SystemParamDescriptions, 0,
                     QStringLiteral("Name of the computer on the network"));
    // Slot 1 gets a default but no name. Its page still shows the default, but its entry stays
    // disabled and the summary leaves it out.
    profile.setParam(ParamArray::SystemParamDefaults, 1, QStringLiteral("ignored"));
    profile.setParam(ParamArray::SystemParamNames, 2, QStringLiteral("ZCLI_USERNAME"));
    profile.setParam(ParamArray::SystemParamDefaults, 2, QStringLiteral("Administrator"));
}

// Finds a named child widget of type T. A missing one is reported as a failure carrying the widget
// name, and null is returned.
template <class T> T* part(QWidget* wizard, const char* name) {
    T* found = wizard->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

void click(QWidget* wizard, const char* button) {
    part<QPushButton>(wizard, button)->click();
}

// Runs each wizard the site window opens on a KesAssignWizard shown without its own event
// loop, and hands it to the next scripted action, which must close it.
class ScriptedAssignWizard : public AssignWizard {
public:
    using Action = std::function<void(KesAssignWizard&)>;
    // The context is held by reference, so it must outlive this object; each run builds its wizard
    // from it.
    explicit ScriptedAssignWizard(ConsoleContext& context) : m_context(context) {}

    // Records the key pair, then loads the wizard. A failed load returns Ended without consuming
    // any action. With no action left, it reports a failure and returns Abandoned. Otherwise the
    // next action runs against the shown wizard, with no event loop of the wizard's own, so each
    // click takes effect at once. The action must close the wizard before the outcome is read.
    AssignWizardOutcome run(I32 systemKey, I32 profileKey) override {
        runs.emplace_back(systemKey, profileKey);
        KesAssignWizard wizard(m_context);
        if (!wizard.load(systemKey, profileKey)) return AssignWizardOutcome::Ended;
        wizard.show();
        if (actions.empty()) {
            ADD_FAILURE() << "no action for the wizard of system " << systemKey;
            return AssignWizardOutcome::Abandoned;
        }
        Action action = std::move(actions.front());
        actions.pop_front();
        action(wizard);
        EXPECT_FALSE(wizard.isVisible()) << "the action leaves the wizard open";
        return wizard.outcome();
    }

    // Consumed front to back, one per wizard run. Pushing several scripts the systems of one
    // Assign in the order the site window runs their wizards.
    std::deque<Action> actions;
    // One system key and profile key pair per run, recorded even when the load fails.
    std::vector<std::pair<I32, I32>> runs;

private:
    ConsoleContext& m_context;
};

// The first two arguments of each MoveClient call the scripted engine saw, in call order.
std::vector<std::pair<I32, I32>> moves(const test::ScriptedEngine& engine) {
    std::vector<std::pair<I32, I32>> out;
    for (const auto& call : engine.callsOf(QStringLiteral("MoveClient")))
        out.emplace_back(call.args[0].toInt(), call.args[1].toInt());
    return out;
}

// The raw bytes of the whole record, so a test can compare every field at once.
QByteArray bytesOf(const SystemRecord& record) {
    return QByteArray(record.bytes().data(), record.bytes().size());
}

// Walks the intro, the three parameter pages and the summary, checking their texts. It then types
// a value on page 1 and checks that only named parameters reach the summary and that Finish stores
// the value into system 1.
TEST(AssignWizard, ShowsEveryPageWithItsTextsAndStoresTheValuesEntered) {
    SiteRoad road;
    askForParameters(road);
    ScriptedAssignWizard wizards(*road.context);
    road.context->assignWizard = &wizards;
    road.open();
    wizards.actions.push_back([](KesAssignWizard& w) {
        EXPECT_EQ(w.windowTitle(), QStringLiteral("System Assignment Wizard - PC-1"));
        EXPECT_EQ(part<QLabel>(&w, "lblAswz0Intro")->text(), AssignWizardText::intro());
        EXPECT_EQ(part<QLabel>(&w, "lblAswz0System")->text(), QStringLiteral("PC-1"));
        EXPECT_EQ(part<QLabel>(&w, "lblAswz0Profile")->text(), QStringLiteral("OS Clone A"));
        EXPECT_FALSE(part<QPushButton>(&w, "cmdAswzBack")->isEnabled());
        ASSERT_EQ(w.pageCount(), 3) << "slots 1 to 3: up to the last named one";

        struct Page {
            const char* title;
            const char* name;
            QString description, defaultValue, instructions;
            bool entry;
        };
        // Page 2 has no name, so its instructions differ and its entry is disabled even though it
        // has a default.
        const Page pages[] = {
            {"System Parameter 1", "ZCLI_COMPUTERNAME",
             QStringLiteral("Name of the computer on the network"), AssignWizardText::noDefault(),
             AssignWizardText::withoutDefault(), true},
            {"System Parameter 2", "", AssignWizardText::noDescription(), QStringLiteral("ignored"),
             AssignWizardText::withoutName(), false},
            {"System Parameter 3", "ZCLI_USERNAME", AssignWizardText::noDescription(),
             QStringLiteral("Administrator"), AssignWizardText::withDefault(), true},
        };
        QLineEdit* entry = part<QLineEdit>(&w, "txtAswz1CustomValue");
        for (const Page& page : pages) {
            // Next is clicked before the checks, so the first pass goes from the intro at step 0
            // to step 1.
            click(&w, "cmdAswzNextFinish");
            SCOPED_TRACE(page.title);
            EXPECT_EQ(part<QLabel>(&w, "lblAswz1Title")->text(), QString::fromLatin1(page.title));
            EXPECT_EQ(part<QLabel>(&w, "lblAswz1Name")->text(), QString::fromLatin1(page.name));
            EXPECT_EQ(part<QLabel>(&w, "lblAswz1Description")->text(), page.description);
            EXPECT_EQ(part<QLabel>(&w, "lblAswz1Default")->text(), page.defaultValue);
            EXPECT_EQ(part<QLabel>(&w, "lblAswz1Instructions")->text(), page.instructions);
            EXPECT_EQ(entry->isEnabled(), page.entry);
            EXPECT_EQ(part<QPushButton>(&w, "cmdAswzNextFinish")->text(),
                      QStringLiteral("&Next >"));
        }
        // Back to the first parameter: type its value through the key filter (a character no
        // parameter value holds is swallowed), then on to the summary.
        click(&w, "cmdAswzBack");
        // Together with the click above, two Backs lead from step 3 to step 1.
        click(&w, "cmdAswzBack");
        ASSERT_EQ(w.step(), 1);
        // keyClicks goes through the entry's key filter, so '<' is dropped as it is typed. A value
        // set with setText is instead refused on Next, as a later test shows.
        QTest::keyClicks(entry, QStringLiteral("WS-0001<"));
        EXPECT_EQ(entry->text(), QStringLiteral("WS-0001"));
        // Two Nexts reach step 3. Its entry is empty because each page shows the value of its own
        // parameter, not the text typed on step 1.
        click(&w, "cmdAswzNextFinish");
        click(&w, "cmdAswzNextFinish");
        EXPECT_EQ(entry->text(), QString()) << "each parameter holds its own value";
        click(&w, "cmdAswzNextFinish");
        // Step 4 is the summary, one past the third parameter page.
        ASSERT_EQ(w.step(), 4);
        EXPECT_EQ(part<QLabel>(&w, "lblAswz2Title")->text(), AssignWizardText::summaryTitle());
        EXPECT_EQ(part<QLabel>(&w, "lblAswz2Summary")->text(), AssignWizardText::summary());
        EXPECT_EQ(part<QPushButton>(&w, "cmdAswzNextFinish")->text(), QStringLiteral("&Finish"));
        QTreeWidget* list = part<QTreeWidget>(&w, "lstAswz2Summary");
        QStringList headers;
        for (int c = 0; c < list->columnCount(); ++c)
            headers << list->headerItem()->text(c);
        EXPECT_EQ(headers, (QStringList{"Parameter", "Name", "Value", "Default value"}));
        // Two rows: parameter 2 is left out because it has no name.
        ASSERT_EQ(list->topLevelItemCount(), 2) << "the named parameters";
        const auto row = [&](int i) {
            QStringList texts;
            for (int c = 0; c < 4; ++c)
                texts << list->topLevelItem(i)->text(c);
            return texts;
        };
        EXPECT_EQ(row(0), (QStringList{"1", "ZCLI_COMPUTERNAME", "WS-0001", ""}));
        // Parameter 3 has no value but shows its default in the last column; parameter 1 has no
        // default, so that column is blank.
        EXPECT_EQ(row(1), (QStringList{"3", "ZCLI_USERNAME", "", "Administrator"}));
        // Finish closes the wizard, as the scripted wizard requires, and marks the outcome
        // Accepted.
        click(&w, "cmdAswzNextFinish");
        EXPECT_EQ(w.outcome(), AssignWizardOutcome::Accepted);
    });
    // Assign runs the scripted wizard synchronously for system 1 and profile 20, so everything
    // below sees its results.
    road.select({1}, 20);
    road.clickAssign();

    EXPECT_EQ(wizards.runs, (std::vector<std::pair<I32, I32>>{{1, 20}}));
    // No question was asked. The only blank parameter, 3, has a default, so the blank-value
    // question does not apply.
    EXPECT_TRUE(road.services.prompter.shown().empty());
    const SystemRecord& stored = road.site.systemRecords[1];
    EXPECT_EQ(stored.ParameterValue(0), QStringLiteral("WS-0001"));
    // Every other slot ends empty, including slot 1, whose page showed a default.
    for (int i = 1; i < SystemRecord::ParameterCount; ++i)
        EXPECT_EQ(stored.ParameterValue(i), QString()) << "entry " << i;
    EXPECT_EQ(stored.KovaUpdate(), 1) << "the profile's settings were stored before";
    // Profile 20 already held system 4; system 1 is added after it.
    EXPECT_EQ(road.assignedKeys(20), (std::vector<I32>{4, 1}));
}

// Run twice. Yes at the blank question returns to the blank parameter's page for a value. No
// stores the blank value as it is.
TEST(AssignWizard, ABlankParameterWithoutDefaultIsQuestionedYesGoesBackNoStores) {
    for (const bool goBack : {true, false}) {
        SCOPED_TRACE(goBack);
        SiteRoad road;
        askForParameters(road);
        ScriptedAssignWizard wizards(*road.context);
        road.context->assignWizard = &wizards;
        road.open();
        wizards.actions.push_back([&road, goBack](KesAssignWizard& w) {
            // Four Nexts go from the intro through the three pages to the summary without typing,
            // which leaves parameter 1 blank and without a default.
            for (int i = 0; i < 4; ++i)
                click(&w, "cmdAswzNextFinish");
            ASSERT_EQ(w.step(), 4);
            // The answer is scripted before the click because the question is asked synchronously
            // inside it.
            road.services.prompter.expect(kWizardTitle, AssignWizardText::blankQuestion(),
                                          goBack ? Prompter::Yes : Prompter::No);
            click(&w, "cmdAswzNextFinish");
            // On No the wizard has already finished and closed, with the blank value stored.
            if (!goBack) return;
            EXPECT_TRUE(w.isVisible());
            EXPECT_EQ(w.step(), 1) << "the page of the blank parameter";
            // One store has run before the wizard opened, holding the profile's settings. The
            // parameter values take a second PutFullClientDetails when the wizard finishes.
            EXPECT_EQ(road.engine.callCount(QStringLiteral("PutFullClientDetails")), 1)
                << "only the profile's settings so far";
            part<QLineEdit>(&w, "txtAswz1CustomValue")->setText(QStringLiteral("WS-7"));
            // From step 1, four Nexts pass steps 2 and 3, reach the summary and then Finish.
            // Parameter 1 now has a value, so no second question is asked.
            for (int i = 0; i < 4; ++i)
                click(&w, "cmdAswzNextFinish");
        });
        road.select({1}, 20);
        road.clickAssign();
        // Asked once in both runs: after going back there is no blank left to question.
        ASSERT_EQ(road.services.prompter.shown().size(), 1u) << "asked once";
        EXPECT_EQ(road.services.prompter.shown()[0].buttons, Prompter::Yes | Prompter::No);
        EXPECT_EQ(road.site.systemRecords[1].ParameterValue(0),
                  goBack ? QStringLiteral("WS-7") : QString());
        EXPECT_EQ(road.assignedKeys(20), (std::vector<I32>{4, 1}));
        // Two stores in both runs, so answering No still stores the values.
        EXPECT_EQ(road.engine.callCount(QStringLiteral("PutFullClientDetails")), 2);
    }
}

// For each way of leaving, a declined confirmation keeps the wizard on its page. An accepted one
// abandons only system 1: it moves back to the unassigned systems with its record byte for byte as
// before. System 2 of the same Assign is still assigned.
TEST(AssignWizard, LeavingAbandonsThatSystemsAssignmentOnlyAfterConfirming) {
    // Cancel and the close box ask; Cancel at the question stays in the wizard.
    for (const bool closeBox : {false, true}) {
        SCOPED_TRACE(closeBox);
        SiteRoad road;
        askForParameters(road);
        SystemRecord& first = road.site.systemRecords[1];
        // System 1 is given a status and KovaUpdate of its own, so the byte comparison below shows
        // these fields also come back as they were.
        first.setStatus(SystemStatus::Loaded);
        first.setKovaUpdate(0);
        const QByteArray before = bytesOf(first);
        ScriptedAssignWizard wizards(*road.context);
        road.context->assignWizard = &wizards;
        road.open();
        wizards.actions.push_back([&road, closeBox](KesAssignWizard& w) {
            click(&w, "cmdAswzNextFinish");
            // A typed value that must not reach the record, since leaving discards it.
            part<QLineEdit>(&w, "txtAswz1CustomValue")->setText(QStringLiteral("typed"));
            const auto leave = [&] {
                if (closeBox)
                    w.close();
                else
                    click(&w, "cmdAswzCancel");
            };
            // Cancel at the question keeps the wizard open on step 1.
            road.services.prompter.expect(kWizardTitle, AssignWizardText::cancelQuestion(),
                                          Prompter::Cancel);
            leave();
            EXPECT_TRUE(w.isVisible()) << "declined: still in the wizard";
            EXPECT_EQ(w.step(), 1);
            // OK at the second question abandons this system's assignment and closes the wizard.
            road.services.prompter.expect(kWizardTitle, AssignWizardText::cancelQuestion(),
                                          Prompter::Ok);
            leave();
        });
        // The second system of the same action is assigned as usual.
        wizards.actions.push_back([&road](KesAssignWizard& w) {
            for (int i = 0; i < 4; ++i)
                click(&w, "cmdAswzNextFinish");
            // System 2's wizard runs after system 1 was abandoned. It leaves parameter 1 blank and
            // answers No, so the blank value is stored.
            road.services.prompter.expect(kWizardTitle, AssignWizardText::blankQuestion(),
                                          Prompter::No);
            click(&w, "cmdAswzNextFinish");
        });
        road.select({1, 2}, 20);
        road.clickAssign();
        // System 1 was moved to profile 20 before its wizard ran, and moved back to
        // UnassignedSystems when abandoned. System 2 moves once.
        EXPECT_EQ(moves(road.engine),
                  (std::vector<std::pair<I32, I32>>{{1, 20}, {1, UnassignedSystems}, {2, 20}}));
        EXPECT_EQ(bytesOf(road.site.systemRecords[1]), before)
            << "every field as it was before the action";
        // Systems 1 and 3 remain unassigned: 2 went to the profile and 1 came back.
        EXPECT_EQ(road.clientKeys(), (std::vector<I32>{1, 3}));
        EXPECT_EQ(road.assignedKeys(20), (std::vector<I32>{4, 2}));
        // The returned row of system 1 sits at level 0 of the client list.
        EXPECT_EQ(road.clientRow(1)->data(0, kRowLevelRole).toInt(), 0);
        const auto& shown = road.services.prompter.shown();
        // Three questions: the declined leave, the accepted leave, and system 2's blank question.
        ASSERT_EQ(shown.size(), 3u);
        EXPECT_EQ(shown[0].buttons, Prompter::Ok | Prompter::Cancel);
        // Abandoning one system does not end the program.
        EXPECT_FALSE(road.context->ended);
    }
}

// With the profile's wizard flag at 0, Assign moves both systems straight in, no wizard runs, and
// their parameter values stay untouched.
TEST(AssignWizard, AProfileThatDoesNotAskRunsNoWizard) {
    SiteRoad road;
    askForParameters(road);
    road.site.profileRecords[20].setAssignWizardEnabled(0);
    ScriptedAssignWizard wizards(*road.context);
    road.context->assignWizard = &wizards;
    road.open();
    road.select({1, 2}, 20);
    road.clickAssign();
    EXPECT_TRUE(wizards.runs.empty());
    EXPECT_EQ(road.assignedKeys(20), (std::vector<I32>{4, 1, 2}));
    EXPECT_EQ(road.site.systemRecords[1].ParameterValue(0), QStringLiteral("value 0"))
        << "the values stay as they were";
}

// setText bypasses the key filter, so the check on Next must refuse the pasted '<' and stay on the
// page. Dash, backslash, slash, underscore and space are accepted.
TEST(AssignWizard, APastedValueWithACharacterNoValueHoldsIsRefused) {
    SiteRoad road;
    askForParameters(road);
    road.open();
    KesAssignWizard w(*road.context);
    ASSERT_TRUE(w.load(1, 20));
    click(&w, "cmdAswzNextFinish");
    part<QLineEdit>(&w, "txtAswz1CustomValue")->setText(QStringLiteral("A<B"));
    road.services.prompter.expect(kWizardTitle, AssignWizardText::badValue(1), Prompter::Ok);
    click(&w, "cmdAswzNextFinish");
    EXPECT_EQ(w.step(), 1) << "stays on the page";
    part<QLineEdit>(&w, "txtAswz1CustomValue")->setText(QStringLiteral("A-B \\x/y_z"));
    click(&w, "cmdAswzNextFinish");
    EXPECT_EQ(w.step(), 2);
    EXPECT_EQ(w.values()[0], QStringLiteral("A-B \\x/y_z"));
}

// A failed read inside load ends the program. The reporter's status-2 message is answered first,
// then the severe error carrying the location code of the read that failed.
TEST(AssignWizard, AProfileOrSystemThatCannotBeReadEndsTheProgram) {
    struct Case {
        const char* op;
        int code;
    };
    for (const Case& c : {Case{"GetFullProfileDetails", AssignWizardLocation::ReadProfile},
                          Case{"GetClientName", AssignWizardLocation::ReadSystem}}) {
        SCOPED_TRACE(c.op);
        SiteRoad road;
        askForParameters(road);
        road.open();
        // Makes the named engine call return status 2.
        road.engine.queue(QString::fromLatin1(c.op), 2);
        road.services.prompter.answer(Prompter::Ok); // the reporter's message of status 2
        road.services.prompter.expect(QStringLiteral("Kestrane"),
                                      SiteRoad::severe(c.code, databaseDamagedText()),
                                      Prompter::Ok);
        KesAssignWizard w(*road.context);
        // load returns false and the outcome is Ended. This is the same value
        // ScriptedAssignWizard::run returns without showing the wizard.
        EXPECT_FALSE(w.load(1, 20));
        EXPECT_EQ(w.outcome(), AssignWizardOutcome::Ended);
        EXPECT_TRUE(road.context->ended);
        EXPECT_TRUE(road.services.terminator.ended());
    }
}

// Uses the real wizard and makes the second PutFullClientDetails, which stores system 1's values
// after Finish, return status 2. The program ends and system 2 is never moved.
TEST(AssignWizard, AFailedStoreEndsTheProgramAndTheAssignmentStops) {
    SiteRoad road;
    askForParameters(road);
    road.context->assignWizard = nullptr;
    std::unique_ptr<AssignWizard> real = makeAssignWizard(*road.context, nullptr);
    road.context->assignWizard = real.get();
    road.open();
    int puts = 0;
    auto put = road.engine.on.PutFullClientDetails;
    // The first call, which stores the profile's settings, goes to the original handler; only the
    // second fails.
    road.engine.on.PutFullClientDetails = [&](I32& key, SystemRecord& r, SystemDiffRecord& d) {
        return ++puts == 2 ? I32(2) : put(key, r, d);
    };
    road.services.prompter.answer(Prompter::Ok); // the reporter's message of status 2
    road.services.prompter.expect(
        QStringLiteral("Kestrane"),
        SiteRoad::severe(AssignWizardLocation::StoreSystem,
                         QStringLiteral("Severe error occurred.  Terminating program operation.")),
        Prompter::Ok);
    // The real wizard opens modally, so this handler acts on it from inside its own event loop.
    ModalHandler handler([](QWidget* modal) {
        auto* w = dynamic_cast<KesAssignWizard*>(modal);
        ASSERT_NE(w, nullptr);
        click(w, "cmdAswzNextFinish");
        part<QLineEdit>(w, "txtAswz1CustomValue")->setText(QStringLiteral("WS-1"));
        // From step 1, four Nexts reach the summary and press Finish, which runs the failing
        // store.
        for (int i = 0; i < 4; ++i)
            click(w, "cmdAswzNextFinish");
    });
    road.select({1, 2}, 20);
    road.clickAssign();
    EXPECT_TRUE(handler.handled());
    EXPECT_TRUE(road.context->ended);
    EXPECT_EQ(moves(road.engine), (std::vector<std::pair<I32, I32>>{{1, 20}}))
        << "the second system is never moved";
}

// The real wizard from makeAssignWizard is modal. The value typed on system 3's first page is
// stored, and system 3 joins profile 20 after system 4.
TEST(AssignWizard, TheRealWizardIsModalAndStoresWhatWasTyped) {
    SiteRoad road;
    askForParameters(road);
    std::unique_ptr<AssignWizard> real = makeAssignWizard(*road.context, nullptr);
    road.context->assignWizard = real.get();
    road.open();
    // Each modal widget that opens during Assign is passed here; it must be the real wizard.
    ModalHandler handler([](QWidget* modal) {
        auto* w = dynamic_cast<KesAssignWizard*>(modal);
        ASSERT_NE(w, nullptr);
        EXPECT_TRUE(w->isModal());
        click(w, "cmdAswzNextFinish");
        QTest::keyClicks(part<QLineEdit>(w, "txtAswz1CustomValue"), QStringLiteral("ws-9"));
        for (int i = 0; i < 4; ++i)
            click(w, "cmdAswzNextFinish");
    });
    road.select({3}, 20);
    road.clickAssign();
    EXPECT_TRUE(handler.handled());
    EXPECT_EQ(road.site.systemRecords[3].ParameterValue(0), QStringLiteral("ws-9"));
    EXPECT_EQ(road.assignedKeys(20), (std::vector<I32>{4, 3}));
}

} // namespace
} // namespace kes
