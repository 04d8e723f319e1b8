// The Defaults notebook against the built-in engine: what it saves is what the settings file
// holds afterwards, and a new server name reaches the next start without upsetting this run.
#include "console/saving.h"
#include "console/serverlist.h"
#include "console/startup.h"
#include "console/termination.h"
#include "localengine/store/settingsfile.h"
#include "platform/ini.h"
#include "platform/password.h"
#include "realsite.h"
#include "tools/kesdefault.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

namespace kes {
namespace {

class DefaultsOnARealSite : public ::testing::Test, public RealSite {
protected:
    // A fatal failure here makes gtest skip the test body, so neither test runs against a site
    // that did not open.
    void SetUp() override { ASSERT_TRUE(open()); }

    // Builds root/data/servers/<server>/KST/ZBCLIENT.INI, the file each test reads back to see
    // what the engine stored for that server.
    QString settingsFile(const QString& server) const {
        return root.path() + QStringLiteral("/data/servers/") + server +
               QStringLiteral("/KST/ZBCLIENT.INI");
    }
    // The lookup failure is non-fatal and carries the widget name in its message, and the pointer
    // found (possibly null) is returned to the caller.
    QLineEdit* field(KesDefault& notebook, const char* name) {
        auto* found = notebook.findChild<QLineEdit*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    // Selecting all first makes the typed keys replace the old text, and typing key by key sends
    // the text through the field's own key handling rather than setText. That is why the stored
    // values differ from what was typed, as in BIOS7 and "Help desk 4411".
    void retype(KesDefault& notebook, const char* name, const QString& keys) {
        QLineEdit* edit = field(notebook, name);
        edit->setFocus();
        edit->selectAll();
        QTest::keyClicks(edit, keys);
    }
    // Push buttons are clicked at their centre. Check boxes and radio buttons are clicked 8 pixels
    // in from the left, halfway down, so the click lands near the indicator rather than in space
    // past the label.
    void click(KesDefault& notebook, const char* name) {
        auto* button = notebook.findChild<QAbstractButton*>(QString::fromLatin1(name));
        ASSERT_NE(button, nullptr) << name;
        if (qobject_cast<QPushButton*>(button))
            QTest::mouseClick(button, Qt::LeftButton);
        else
            QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, button->height() / 2));
    }
};

// Edits every page of the notebook, saves through the exit button, then checks the settings file
// field by field against what was entered.
TEST_F(DefaultsOnARealSite, SavedFieldsAreWhatTheSettingsFileHolds) {
    const QString server = engine.currentServer();
    SiteSettings before;
    // The file is read before any edit so that the toggled flags and the fields the notebook
    // leaves alone can be compared with their earlier values. A return of 0 means the read worked.
    ASSERT_EQ(readSettingsFile(settingsFile(server), before), 0);

    KesDefault notebook(context);
    notebook.show();
    retype(notebook, "txtDfltPassword", QStringLiteral("bios7"));
    retype(notebook, "txtDfltClient", QStringLiteral("lab_pc"));
    // Three leading backslashes (set as text: the machine's name may hold characters the key
    // rule does not take).
    field(notebook, "txtDfltServer")->setText(QStringLiteral("\\\\\\") + server);
    // Octets 0 to 3 receive 10, 20, 30 and 255, which come back as the four-byte wake broadcast
    // address.
    for (int i = 0; i < 4; ++i) {
        const QString name = QStringLiteral("txtDfltSubnetAddressOctet%1").arg(i);
        retype(notebook, name.toLatin1().constData(),
               QString::fromLatin1(i == 0   ? "10"
                                   : i == 1 ? "20"
                                   : i == 2 ? "30"
                                            : "255"));
    }
    retype(notebook, "txtDfltLimit", QStringLiteral("200"));
    retype(notebook, "txtDfltTimeout", QStringLiteral("45"));
    retype(notebook, "txtDfltEditor", QStringLiteral("/opt/Tools/MyEditor"));
    // Each tab is made current before its controls are typed into or clicked.
    notebook.findChild<QTabWidget*>(QStringLiteral("tabDflt"))->setCurrentIndex(1);
    // Clicking toggles the check box, so its state before the click is kept and the stored flag is
    // expected to be the opposite.
    const bool wasWake =
        notebook.findChild<QCheckBox*>(QStringLiteral("chkDflt1WakeOnLAN"))->isChecked();
    click(notebook, "chkDflt1WakeOnLAN");
    click(notebook, "chkDflt1Stellix");
    retype(notebook, "txtDflt1StellixUserID", QStringLiteral("agent_7"));
    retype(notebook, "txtDflt1StellixPword", QStringLiteral("pw42"));
    notebook.findChild<QTabWidget*>(QStringLiteral("tabDflt"))->setCurrentIndex(2);
    retype(notebook, "txtDfltContact", QStringLiteral("Help desk; 4411"));
    retype(notebook, "txtDfltLocation", QStringLiteral("North wing"));
    retype(notebook, "txtDfltComments", QStringLiteral("Imaged weekly"));
    retype(notebook, "txtDfltPrptTimeout", QStringLiteral("12"));
    click(notebook, "chkDfltAutoassign");
    notebook.findChild<QTabWidget*>(QStringLiteral("tabDflt"))->setCurrentIndex(3);
    click(notebook, "optDflt3SetDayTime");
    click(notebook, "optDflt3SelectDay");
    click(notebook, "optDflt3Clock24Hour");
    notebook.findChild<QSpinBox*>(QStringLiteral("spnDflt3DayOfWeek"))->setValue(6);
    notebook.findChild<QSpinBox*>(QStringLiteral("spnDflt3Hour"))->setValue(21);
    notebook.findChild<QSpinBox*>(QStringLiteral("spnDflt3Minute"))->setValue(15);

    // The Yes answer is queued before the click because exit asks whether to save. Exactly one
    // prompt is expected afterwards.
    services.prompter.answer(Prompter::Yes);
    click(notebook, "cmdDfltExit");
    EXPECT_FALSE(notebook.isVisible());
    EXPECT_TRUE(services.prompter.shown().size() == 1u) << "only the save question";

    SiteSettings stored;
    ASSERT_EQ(readSettingsFile(settingsFile(server), stored), 0);
    // The password typed in lower case is stored upper-cased, with a 16-bit checksum of that
    // upper-cased text.
    EXPECT_EQ(stored.AdminPassword(), QStringLiteral("BIOS7"));
    EXPECT_EQ(stored.AdminPasswordCheck(), std::int16_t(PasswordChecksum(QStringLiteral("BIOS7"))));
    EXPECT_EQ(stored.SystemNameBase(), QStringLiteral("LAB_PC"));
    // Three leading backslashes were entered, but the stored name carries two.
    EXPECT_EQ(stored.ServerName(), QStringLiteral("\\\\") + server);
    EXPECT_EQ(stored.WakeBroadcastAddress(), (std::array<std::uint8_t, 4>{10, 20, 30, 255}));
    // The typed 200 is not kept; the test expects 150 both in the file and in the field on
    // reopening.
    EXPECT_EQ(stored.ProcessingLimit(), 150);
    EXPECT_EQ(stored.ProcessTimeout(), 45);
    EXPECT_EQ(stored.EditorPath(), QStringLiteral("/opt/Tools/MyEditor"));
    EXPECT_EQ(stored.WakeOnLanEnabled(), wasWake ? 0 : 1);
    // Stellix and auto-assign were each clicked once, so their stored flags are the inverse of
    // what the file held before.
    EXPECT_EQ(stored.StellixEnabled(), before.StellixEnabled() == 1 ? 0 : 1);
    EXPECT_EQ(stored.StellixUserId(), QStringLiteral("AGENT_7"));
    EXPECT_EQ(stored.StellixPassword(), QStringLiteral("PW42"));
    EXPECT_EQ(stored.PromptContact(), QStringLiteral("Help desk 4411"));
    EXPECT_EQ(stored.PromptLocation(), QStringLiteral("North wing"));
    EXPECT_EQ(stored.PromptComments(), QStringLiteral("Imaged weekly"));
    EXPECT_EQ(stored.PromptTimeout(), 12);
    EXPECT_EQ(stored.AutoAssign(), before.AutoAssign() == 1 ? 0 : 1);
    // Nothing in this test touches this flag, and it is expected to be saved as 0.
    EXPECT_EQ(stored.TokenRingFlag(), 0);
    EXPECT_EQ(stored.ScheduleAtDayTime(), 1);
    EXPECT_EQ(stored.ScheduleOnDay(), 1);
    EXPECT_EQ(stored.Clock24Hour(), 1);
    EXPECT_EQ(stored.ScheduleDay(), 6);
    EXPECT_EQ(stored.ScheduleHour(), 21);
    EXPECT_EQ(stored.ScheduleMinute(), 15);
    // What the notebook does not edit comes back as it was.
    EXPECT_EQ(stored.Engine01(), before.Engine01());
    // Engine01, Engine59, the server directory and the label mode are outside the notebook and
    // must survive the save unchanged.
    EXPECT_EQ(stored.Engine59(), before.Engine59());
    EXPECT_EQ(stored.ServerDirectoryA(), before.ServerDirectoryA());
    EXPECT_EQ(stored.SiteLabelMode(), before.SiteLabelMode());
    // The console's copy is what the engine stored.
    EXPECT_TRUE(context.settings == stored);

    // The next opening shows what was stored, the server in lower case.
    notebook.show();
    // The reopened notebook shows the stored server name lower-cased, the editor path as typed and
    // the limit as stored.
    EXPECT_EQ(field(notebook, "txtDfltServer")->text(),
              (QStringLiteral("\\\\") + server).toLower());
    EXPECT_EQ(field(notebook, "txtDfltEditor")->text(), QStringLiteral("/opt/Tools/MyEditor"));
    EXPECT_EQ(field(notebook, "txtDfltLimit")->text(), QStringLiteral("150"));
}

// Naming a different server in the notebook must leave this run on its current server, record the
// new name for the next start, and let that start open it without showing the server panel.
TEST_F(DefaultsOnARealSite, AnotherServerWaitsForTheNextStartAndTheRunGoesOn) {
    const QString current = engine.currentServer();
    // The directory for LABSRV is created first, so the named server exists under the data folder
    // when the next start looks for it.
    ASSERT_TRUE(QDir().mkpath(root.path() + QStringLiteral("/data/servers/LABSRV")));

    KesDefault notebook(context);
    notebook.show();
    retype(notebook, "txtDfltServer", QStringLiteral("labsrv"));
    retype(notebook, "txtDfltClient", QStringLiteral("NEXT"));
    // Two prompts are queued in order: Yes to the save question, then Ok to the message naming
    // LABSRV as the pending server. A count of exactly two shows that no error prompt followed.
    services.prompter.answer(Prompter::Yes);
    services.prompter.expect(QStringLiteral("Kestrane - Defaults"),
                             pendingServerMessage(QStringLiteral("LABSRV")), Prompter::Ok);
    click(notebook, "cmdDfltExit");
    // The engine took the record: it still names the current server.
    EXPECT_EQ(engine.currentServer(), current);
    EXPECT_EQ(context.settings.ServerName(), QStringLiteral("\\\\") + current);
    EXPECT_EQ(context.settings.SystemNameBase(), QStringLiteral("NEXT"));
    EXPECT_EQ(services.prompter.shown().size(), 2u) << "no error from the engine";

    // Saving the databases, as the site window does, still works.
    EXPECT_TRUE(saveDatabases(context));
    EXPECT_FALSE(context.ended);
    EXPECT_FALSE(services.terminator.ended());
    orderlyTermination(context, ExitCode::Normal);

    // The next start, with no server panel, opens the server named in the notebook.
    IniFile(context.configFolder + QStringLiteral("/ZBSERVER.INI"))
        .writeString(QStringLiteral("ServerNames"), QStringLiteral("ShowServerListDialog"),
                     QStringLiteral("No"));
    // A fresh engine over the same data folder, with its own scripted services, stands for the
    // next start. It shares the program, config and runtime folders so it reads the same ini
    // files.
    LocalEngine next(LocalEngine::Options{root.path() + QStringLiteral("/data"), {}});
    ScriptedServices nextServices;
    ConsoleContext nextContext(next, nextServices.services);
    nextContext.programFolder = context.programFolder;
    nextContext.configFolder = context.configFolder;
    nextContext.runtimeFolder = context.runtimeFolder;
    StartupHooks hooks;
    // The hook fails the test if startup tries to show the server panel, and returns false.
    hooks.runServerDialog = [](ServerDialogRequest&) {
        ADD_FAILURE() << "the server panel opened";
        return false;
    };
    ASSERT_TRUE(runStartup(nextContext, hooks));
    EXPECT_EQ(next.currentServer(), QStringLiteral("LABSRV"));
    EXPECT_EQ(nextContext.settings.ServerName(), QStringLiteral("\\\\LABSRV"));
    // After the next start has used it, the pending server in the server list file is empty.
    EXPECT_EQ(ServerListFile(context.programFolder, context.configFolder).pendingServer(),
              QString());
    orderlyTermination(nextContext, ExitCode::Normal);
}

} // namespace
} // namespace kes
