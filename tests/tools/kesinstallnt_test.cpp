/*
 * Checks the server-choice panel that start-up opens when the console cannot reach its server. It
 * covers the pure rules for acceptable names and the two-backslash prefix, then drives a
 * fixture-built panel through its widgets: captions, typed-key filtering, the OK button state, the
 * engine check and the stored results. The fixture loads one request before each test, and tests
 * find widgets by object name, so a renamed widget fails here first. Engine answers are scripted
 * through engine.on handlers and read back from the recorded calls, and message boxes go through
 * services.prompter. The last test runs the whole start-up with the real panel as its server
 * dialog.
 */
#include "console/startup.h"
#include "support/gui/consolefixture.h"
#include "support/gui/modalhandler.h"
#include "support/gui/pictures.h"
#include "support/gui/render.h"
#include "tools/kesinstallnt.h"
#include "tools/serverpanel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace kes {
namespace {

// An empty name and a lone hyphen both fail, a hyphen or underscore inside the name passes, and a
// dot is allowed, as "srv.x" shows; each failing case is printed by name.
TEST(ServerPanelRules, OkNeedsANameWithoutHyphenOrUnderscoreAtItsEnds) {
    const std::pair<const char*, bool> cases[] = {
        {"", false},     {"-srv", false}, {"srv_", false}, {"_srv", false}, {"srv-", false},
        {"s-r_v", true}, {"Srv", true},   {"a", true},     {"-", false},    {"srv.x", true},
    };
    for (const auto& [name, ok] : cases)
        EXPECT_EQ(serverNameAcceptable(QString::fromLatin1(name)), ok) << name;
}

// Zero, one, two or three leading backslashes all come out as exactly two, while a backslash later
// in the name, as in "Srv\x", is kept as typed.
TEST(ServerPanelRules, ExactlyTwoLeadingBackslashes) {
    const std::pair<const char*, const char*> cases[] = {
        {"Srv", "\\\\Srv"},       {"\\Srv", "\\\\Srv"},     {"\\\\Srv", "\\\\Srv"},
        {"\\\\\\Srv", "\\\\Srv"}, {"Srv\\x", "\\\\Srv\\x"},
    };
    for (const auto& [typed, passed] : cases)
        EXPECT_EQ(withServerPrefix(QString::fromLatin1(typed)), QString::fromLatin1(passed));
}

class KesInstallNTTest : public ::testing::Test, public test::ConsoleFixture {
protected:
    // Every test starts from this loaded request: a prompt, two remembered names, a current name
    // that is not among them, and the start-up box ticked.
    KesInstallNTTest() : panel(*context) {
        ServerDialogRequest request;
        request.prompt = QStringLiteral("Please choose.");
        request.storedNames = {QStringLiteral("\\\\One"), QStringLiteral("\\\\Two")};
        request.serverName = QStringLiteral("\\\\Current");
        request.showAtStart = true;
        panel.load(request);
    }
    // Looks a widget up by its object name; a null result means no child of the panel carries that
    // name.
    template <class T> T* child(const char* name) {
        return panel.findChild<T*>(QString::fromLatin1(name));
    }
    QComboBox* name() { return child<QComboBox>("cmboInstServerName"); }
    QPushButton* ok() { return child<QPushButton>("cmdInstOK"); }

    KesInstallNT panel;
};

TEST_F(KesInstallNTTest, CaptionsAndLoadedValues) {
    EXPECT_EQ(panel.windowTitle(), QStringLiteral("Kestrane - Initialization"));
    EXPECT_EQ(
        child<QLabel>("lblInstRPLDir")->text(),
        QStringLiteral("Server directory in which RPL is installed\nExample:  C:\\WINNT\\RPL"));
    EXPECT_EQ(child<QLabel>("lblInstZORBServerPath")->text(),
              QStringLiteral("Server directory in which Kestrane is installed\nExample:  C:\\KST"));
    EXPECT_EQ(child<QCheckBox>("chkInstShowServerList")->text(),
              QStringLiteral("Show this dialog at startup?"));
    EXPECT_EQ(ok()->text(), QStringLiteral("OK"));
    EXPECT_EQ(child<QPushButton>("cmdInstCancel")->text(), QStringLiteral("Cancel"));
    EXPECT_EQ(child<QPushButton>("cmdInstHelp")->text(), QStringLiteral("&Help"));
    EXPECT_EQ(child<QLabel>("lblInstServerName")->text(), QStringLiteral("Please choose."));
    // Only the two remembered names become items; the current name appears as the edit text, not
    // as a third entry.
    EXPECT_EQ(name()->count(), 2);
    EXPECT_EQ(name()->currentText(), QStringLiteral("\\\\Current"));
    EXPECT_TRUE(child<QCheckBox>("chkInstShowServerList")->isChecked());
    // Also writes a picture of the loaded panel and fails if it cannot be saved.
    EXPECT_TRUE(renderToPng(&panel, test::picturePath(QStringLiteral("KesInstallNT.png"))));
}

TEST_F(KesInstallNTTest, TypingKeepsCaseAndFiltersCharacters) {
    // The loaded name is cleared first so the typed keys make up the whole text.
    name()->setEditText(QString());
    QTest::keyClicks(name()->lineEdit(), QStringLiteral("My_Srv.1!"));
    EXPECT_EQ(name()->currentText(), QStringLiteral("My_Srv.1")) << "'!' is swallowed";
    EXPECT_TRUE(ok()->isEnabled());
    // The underscore is accepted as a character but leaves the name ending in one, so OK turns
    // off.
    QTest::keyClicks(name()->lineEdit(), QStringLiteral("_"));
    EXPECT_FALSE(ok()->isEnabled()) << "a name ending in '_'";
    name()->setEditText(QString());
    QTest::keyClicks(name()->lineEdit(), QStringLiteral("-x"));
    EXPECT_EQ(name()->currentText(), QStringLiteral("-x"));
    EXPECT_FALSE(ok()->isEnabled()) << "a name starting with '-'";
}

// Keys typed into the server name reach the combo box (its line edit is only its editor), so
// that is where they are sent: the name filter must act there too.
TEST_F(KesInstallNTTest, KeysTypedIntoTheComboAreFiltered) {
    const std::pair<const char*, const char*> cases[] = {
        {"a b$c", "abc"}, {"My_Srv.1!", "My_Srv.1"},    {"-x", "-x"},       {".srv", ".srv"},
        {"#Srv", "Srv"},  {"Mixed-Case", "Mixed-Case"}, {"\\\\srv", "srv"},
    };
    // Each case starts from an empty name, so the kept text is exactly what survives the filter:
    // spaces, dollar and hash signs and backslashes go, while case, hyphens, dots and underscores
    // stay.
    for (const auto& [typed, kept] : cases) {
        name()->setEditText(QString());
        QTest::keyClicks(name(), QString::fromLatin1(typed));
        EXPECT_EQ(name()->currentText(), QString::fromLatin1(kept)) << typed;
    }
    // With the cursor after both letters, one backspace removes the second, showing that editing
    // keys pass the filter.
    name()->setEditText(QStringLiteral("ab"));
    name()->lineEdit()->setCursorPosition(2);
    QTest::keyClick(name(), Qt::Key_Backspace);
    EXPECT_EQ(name()->currentText(), QStringLiteral("a")) << "backspace still works";
}

TEST_F(KesInstallNTTest, OkPassesTwoBackslashesAndTakesTheEngineAnswer) {
    // The scripted check writes back strings with an embedded NUL; the panel must keep only what
    // comes before it, so the trailing pad never reaches the stored name.
    engine.on.ValidateServerName = [](QString& n, QString& rpl, QString& product) {
        n = QStringLiteral("\\\\Srv") + QChar(0) + QStringLiteral("pad");
        rpl = QStringLiteral("\\\\Srv\\RPL\\") + QChar(0);
        product = QStringLiteral("\\\\Srv\\KST\\") + QChar(0);
        return std::int32_t(0);
    };
    // Spaces around the name and three leading backslashes: the check must receive the trimmed
    // name with exactly two backslashes.
    name()->setEditText(QStringLiteral("  \\\\\\Srv  "));
    child<QLineEdit>("txtInstRPLDir")->setText(QStringLiteral(" C:\\RPL  "));
    panel.show();
    ok()->click();
    const auto calls = engine.callsOf(QStringLiteral("ValidateServerName"));
    ASSERT_EQ(calls.size(), 1u);
    // Each argument is passed NUL-terminated; the product directory was never typed, so its
    // argument is the terminator alone.
    EXPECT_EQ(calls[0].args[0].toString(), QStringLiteral("\\\\Srv") + QChar(0));
    EXPECT_EQ(calls[0].args[1].toString(), QStringLiteral("C:\\RPL") + QChar(0));
    EXPECT_EQ(calls[0].args[2].toString(), QString(QChar(0)));
    EXPECT_EQ(panel.result(), QDialog::Accepted);
    ServerDialogRequest out;
    // store() reads the engine's answers back with everything from the first NUL on dropped.
    panel.store(out);
    EXPECT_EQ(out.serverName, QStringLiteral("\\\\Srv"));
    EXPECT_EQ(out.rplDirectory, QStringLiteral("\\\\Srv\\RPL\\"));
    EXPECT_EQ(out.productDirectory, QStringLiteral("\\\\Srv\\KST\\"));
}

TEST_F(KesInstallNTTest, AFailedCheckIsReportedAndKeepsThePanelOpenWithTheEntries) {
    // The check rewrites the name and fails; the test then shows that the field keeps what the
    // user typed rather than the engine's rewrite.
    engine.on.ValidateServerName = [](QString& n, QString&, QString&) {
        n = QStringLiteral("\\\\Rewritten");
        return EngineCode::ServerUnusable;
    };
    // Answers the error message box with Ok so the click can return.
    services.prompter.answer(Prompter::Ok);
    name()->setEditText(QStringLiteral("Nowhere"));
    panel.show();
    ok()->click();
    EXPECT_EQ(services.prompter.shown().at(0).title,
              QStringLiteral("Kestrane - Initialization Error"));
    // A failed check neither accepts nor closes the panel; it is hidden at the end because the
    // test showed it.
    EXPECT_TRUE(panel.isVisible());
    EXPECT_EQ(name()->currentText(), QStringLiteral("Nowhere"));
    panel.hide();
}

TEST_F(KesInstallNTTest, CheckBoxFollowsIntoTheConsoleAndCancelRejects) {
    context->showServerList = true;
    // The tick box writes through to the console context as soon as it is clicked, without waiting
    // for OK.
    child<QCheckBox>("chkInstShowServerList")->click();
    EXPECT_FALSE(context->showServerList);
    panel.show();
    child<QPushButton>("cmdInstCancel")->click();
    EXPECT_EQ(panel.result(), QDialog::Rejected);
    // Help still works after Cancel and sends exactly one help request to the browser service.
    child<QPushButton>("cmdInstHelp")->click();
    EXPECT_EQ(services.browser.helpRequests().size(), 1u);
}

// Start-up with the real panel: the remembered server cannot be read, the panel opens with
// the error prompt, the name typed there is checked by the engine, and that server's settings
// are read before they are stored.
TEST_F(KesInstallNTTest, StartupOffersThePanelWhenTheRememberedServerIsGone) {
    // The first settings read fails, which makes start-up open the panel; the second, made after
    // the new server is checked, succeeds. Each read sets the same name base so the stored
    // settings can be traced back to that read.
    int reads = 0;
    engine.on.GetINIFile = [&reads](SiteSettings& s) {
        ++reads;
        s.setSystemNameBase(QStringLiteral("OTHERS"));
        return std::int32_t(reads == 1 ? EngineCode::ServerUnusable : 0);
    };
    std::vector<SiteSettings> put;
    engine.on.PutINIFile = [&put](SiteSettings& s) {
        put.push_back(s);
        return std::int32_t(0);
    };
    services.prompter.answer(Prompter::Ok); // the reporter's message for 27
    QString prompt;
    // Runs when the panel becomes modal: it records the prompt, types a name without backslashes
    // and presses OK, as a user would.
    ModalHandler handler([&prompt](QWidget* modal) {
        prompt = modal->findChild<QLabel*>(QStringLiteral("lblInstServerName"))->text();
        auto* combo = modal->findChild<QComboBox*>(QStringLiteral("cmboInstServerName"));
        combo->setEditText(QString());
        QTest::keyClicks(combo, QStringLiteral("Other"));
        modal->findChild<QPushButton*>(QStringLiteral("cmdInstOK"))->click();
    });
    StartupHooks hooks;
    // Start-up is given the real panel, so the check, the second read and the store all go through
    // the same engine calls a user would cause.
    hooks.runServerDialog = [this](ServerDialogRequest& request) {
        return KesInstallNT::run(*context, request);
    };
    ASSERT_TRUE(runStartup(*context, hooks));
    EXPECT_TRUE(handler.handled());
    EXPECT_EQ(prompt, QStringLiteral("Error: The KST server cannot be located.  Please enter the "
                                     "name of Server on which Kestrane is installed."));
    // The first five engine calls must come in this order: read, check, read again, store, then
    // the install step.
    EXPECT_EQ(engine.callNames().mid(0, 5), QStringList({"GetINIFile", "ValidateServerName",
                                                         "GetINIFile", "PutINIFile", "NTInstall"}));
    // The name typed without backslashes reaches the check with the two-backslash prefix and a NUL
    // terminator.
    EXPECT_EQ(engine.callsOf(QStringLiteral("ValidateServerName"))[0].args[0].toString(),
              QStringLiteral("\\\\Other") + QChar(0));
    ASSERT_EQ(put.size(), 1u);
    EXPECT_EQ(put[0].ServerName(), QStringLiteral("\\\\Other"));
    EXPECT_EQ(put[0].SystemNameBase(), QStringLiteral("OTHERS"));
}

} // namespace
} // namespace kes
