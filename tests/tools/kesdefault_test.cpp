/*
 * Tests the defaults notebook. First come the widget-free rules that turn the site settings record
 * into text fields and back, with the octet, limit, number and server corrections. Then the
 * KesDefault window runs on a console fixture whose engine stub keeps a copy of every record
 * passed to PutINIFile. Notebook tests type through QTest as a user would and queue the prompter's
 * answers in advance. They check captions, key filtering, the save and cancel questions, what
 * reaches context->settings and the engine, and the defaultsChanged flag. Derived fixtures open
 * the scheduler tab or reach the notebook through the site window's menu.
 */
#include "console/clockwidget.h"
#include "console/kessite.h"
#include "console/serverlist.h"
#include "platform/password.h"
#include "support/gui/consolefixture.h"
#include "support/gui/modalhandler.h"
#include "support/gui/pictures.h"
#include "support/gui/render.h"
#include "support/gui/scriptedsite.h"
#include "tools/defaultsnotebook.h"
#include "tools/kesdefault.h"

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QSpontaneKeyEvent>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <limits>

namespace kes {
namespace {

using namespace schedule;

// ---- The rules without widgets ----

SiteSettings sampleSettings() {
    // Every field the notebook shows gets a recognisable value. The engine blocks are filled with
    // fixed bytes so the store test can prove they come back unchanged.
    SiteSettings s;
    s.setEngine01(QByteArray("engine-owned bytes, left alone.."));
    s.setEngine32(QByteArray(58, '\x5a'));
    s.setEngine59(QByteArray(94, '\x11'));
    s.setProcessingLimit(40);
    s.setAdminPassword(QStringLiteral("SECRET1"));
    s.setSystemNameBase(QStringLiteral("KST"));
    s.setServerName(QStringLiteral("\\\\Lab-Server"));
    s.setPromptContact(QStringLiteral("Help desk"));
    s.setPromptLocation(QStringLiteral("Building 4"));
    s.setPromptComments(QStringLiteral("None"));
    s.setEditorPath(QStringLiteral("/usr/bin/MyEdit"));
    s.setPromptTimeout(5);
    s.setProcessTimeout(90);
    s.setWakeOnLanEnabled(1);
    s.setStellixEnabled(0);
    s.setStellixUserId(QStringLiteral("AGENT_1"));
    s.setStellixPassword(QStringLiteral("PW9"));
    s.setAutoAssign(2); // not 1: counts as off
    s.setWakeBroadcastAddress({192, 168, 7, 255});
    // Together these give a fixed day and time on a chosen day with a 12-hour clock. Days count
    // from Sunday as 1, so day 3 is shown as Tuesday, and hour 14 shows as 2 PM.
    s.setScheduleAtDayTime(1);
    s.setScheduleOnDay(1);
    s.setClock24Hour(0);
    s.setScheduleDay(3);
    s.setScheduleHour(14);
    s.setScheduleMinute(30);
    return s;
}

TEST(DefaultsRules, FieldsShowTheRecordAsStored) {
    // Numbers become decimal text and flags become bools. WakeOnLanEnabled 1 reads as on and
    // AutoAssign 2 as off, since only 1 counts. The two schedule flags together select
    // WhenSetDayTime.
    const DefaultsFields f = defaultsFrom(sampleSettings());
    // The server name is shown in lower case (server names are matched without regard to
    // case); the editor path keeps its case: a lower-cased path would name another file.
    EXPECT_EQ(f.server, QStringLiteral("\\\\lab-server"));
    EXPECT_EQ(f.editor, QStringLiteral("/usr/bin/MyEdit"));
    EXPECT_EQ(f.password, QStringLiteral("SECRET1"));
    EXPECT_EQ(f.nameBase, QStringLiteral("KST"));
    EXPECT_EQ(f.octets, (std::array<QString, 4>{"192", "168", "7", "255"}));
    EXPECT_EQ(f.limit, QStringLiteral("40"));
    EXPECT_EQ(f.timeout, QStringLiteral("90"));
    EXPECT_EQ(f.promptTimeout, QStringLiteral("5"));
    EXPECT_TRUE(f.wakeOnLan);
    EXPECT_FALSE(f.stellix);
    EXPECT_FALSE(f.autoAssign);
    EXPECT_EQ(f.schedule.when, WhenSetDayTime);
    EXPECT_EQ(f.schedule.dayOfWeek, 3);
}

// Each edited field shows how storeDefaults converts it. The limit 151 is capped to 150. An empty
// timeout becomes 0. The 11-digit prompt timeout exceeds the int32 range and is held at
// 2147483647. Three leading backslashes are cut to two, and the empty third octet stores 0. The
// 32-character password is kept whole, with its checksum stored as a 16-bit value.
TEST(DefaultsRules, StoreWritesEveryFieldAndLeavesTheEngineBytes) {
    const SiteSettings before = sampleSettings();
    SiteSettings s = before;
    DefaultsFields f = defaultsFrom(before);
    f.limit = QStringLiteral("151");
    f.password = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"); // 32: fills the field
    f.nameBase = QStringLiteral("LAB");
    f.server = QStringLiteral("\\\\\\Lab-Server");
    f.timeout = QString();
    f.promptTimeout = QStringLiteral("99999999999");
    f.editor = QStringLiteral("/opt/Edit/VI");
    f.contact = QStringLiteral("Ann");
    f.autoAssign = true;
    f.wakeOnLan = false;
    f.stellix = true;
    f.octets = {QStringLiteral("10"), QStringLiteral("0"), QString(), QStringLiteral("255")};
    f.schedule.when = WhenAsap;
    f.schedule.minute = 5;
    storeDefaults(f, s);

    EXPECT_EQ(s.ProcessingLimit(), 150);
    EXPECT_EQ(s.AdminPassword(), f.password);
    EXPECT_EQ(s.AdminPasswordCheck(), std::int16_t(PasswordChecksum(f.password)));
    EXPECT_EQ(s.SystemNameBase(), QStringLiteral("LAB"));
    EXPECT_EQ(s.ServerName(), QStringLiteral("\\\\Lab-Server"));
    EXPECT_EQ(s.TokenRingFlag(), 0);
    EXPECT_EQ(s.ProcessTimeout(), 0);
    EXPECT_EQ(s.PromptTimeout(), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(s.EditorPath(), QStringLiteral("/opt/Edit/VI"));
    EXPECT_EQ(s.PromptContact(), QStringLiteral("Ann"));
    EXPECT_EQ(s.AutoAssign(), 1);
    EXPECT_EQ(s.WakeOnLanEnabled(), 0);
    EXPECT_EQ(s.StellixEnabled(), 1);
    EXPECT_EQ(s.ScheduleAtDayTime(), 0);
    EXPECT_EQ(s.ScheduleMinute(), 5);
    // Octet box i goes to element 3 - i: the record holds the address reversed.
    EXPECT_EQ(s.WakeBroadcastAddress(), (std::array<std::uint8_t, 4>{10, 0, 0, 255}));
    // layout() exposes the raw bytes: the first box's 10 sits in element 3 and the last box's 255
    // in element 0.
    EXPECT_EQ(std::uint8_t(s.layout().WakeBroadcastAddress[3]), 10);
    EXPECT_EQ(std::uint8_t(s.layout().WakeBroadcastAddress[0]), 255);
    EXPECT_EQ(s.Engine01(), before.Engine01());
    EXPECT_EQ(s.Engine32(), before.Engine32());
    EXPECT_EQ(s.Engine59(), before.Engine59());

    // A server kept for now is stored in place of the typed one.
    f.server = QStringLiteral("OTHER");
    storeDefaults(f, s, QStringLiteral("\\\\Lab-Server"));
    EXPECT_EQ(s.ServerName(), QStringLiteral("\\\\Lab-Server"));
}

// Over 255 the text becomes "255" and carries the maximum message. Leading zeros go ("05" to "5",
// "00" to "0"), and an empty box stays empty with no message.
TEST(DefaultsRules, OctetCorrections) {
    const QString max = QStringLiteral(
        "Maximum value for this field is 255.  Please enter a value between 0 and 255.");
    struct Row {
        const char* typed;
        const char* text;
        bool message;
    } rows[] = {{"999", "255", true},  {"256", "255", true}, {"300", "255", true},
                {"255", "255", false}, {"", "", false},      {"05", "5", false},
                {"00", "0", false},    {"0", "0", false},    {"10", "10", false}};
    for (const Row& r : rows) {
        const OctetCorrection c = correctedOctet(QString::fromLatin1(r.typed));
        EXPECT_EQ(c.text, QString::fromLatin1(r.text)) << r.typed;
        EXPECT_EQ(c.message.has_value(), r.message) << r.typed;
        if (c.message) {
            EXPECT_EQ(*c.message, max) << r.typed;
        }
    }
    // With false the message names the minimum, here 1, followed by the full range 1 to 9.
    EXPECT_EQ(rangeMessage(false, 1, 1, 9),
              QStringLiteral(
                  "Minimum value for this field is 1.  Please enter a value between 1 and 9."));
    // A box holding "0" counts as filled; only an empty one makes the address incomplete.
    EXPECT_FALSE(octetsComplete({"1", "", "3", "4"}));
    EXPECT_TRUE(octetsComplete({"1", "0", "3", "4"}));
}

// The limit text is capped at 150 however many digits are typed, and an empty limit stays empty.
// numericValue reads an empty string as 0 and ignores leading zeros, so "0042" gives 42.
TEST(DefaultsRules, LimitAndNumbers) {
    const std::pair<const char*, const char*> limits[] = {
        {"151", "150"}, {"150", "150"}, {"15", "15"}, {"", ""}, {"99999999999999", "150"}};
    for (const auto& [typed, shown] : limits)
        EXPECT_EQ(correctedLimitText(QString::fromLatin1(typed)), QString::fromLatin1(shown))
            << typed;
    EXPECT_EQ(numericValue(QString()), 0);
    EXPECT_EQ(numericValue(QStringLiteral("0042")), 42);
    EXPECT_EQ(limitValue(QStringLiteral("900")), 150);
}

// The typed name is compared with the current one ignoring letter case and the number of leading
// backslashes. When they match, the typed spelling is stored with exactly two backslashes and
// nothing waits. A different server leaves the current name stored and puts the bare typed name,
// without backslashes, in pending.
TEST(DefaultsRules, AnotherServerWaitsForTheNextStart) {
    struct Row {
        const char* typed;
        const char* stored;
        const char* pending;
    } rows[] = {
        {"\\\\\\lab-server", "\\\\lab-server", ""}, // the same server, another spelling
        {"Lab-Server", "\\\\Lab-Server", ""},
        {"\\\\OTHER", "\\\\Lab-Server", "OTHER"},
        {"", "\\\\Lab-Server", ""}, // an empty name would be a server named "": kept as is
    };
    for (const Row& r : rows) {
        const ServerChoice c =
            chooseServerName(QString::fromLatin1(r.typed), QStringLiteral("\\\\Lab-Server"));
        EXPECT_EQ(c.stored, QString::fromLatin1(r.stored)) << r.typed;
        EXPECT_EQ(c.pending, QString::fromLatin1(r.pending)) << r.typed;
    }
}

// ---- The notebook ----

class KesDefaultTest : public ::testing::Test, public test::ConsoleFixture {
protected:
    KesDefaultTest() {
        // A fixed US English locale makes day names and the AM/PM clock text predictable; the
        // destructor resets it so later tests start from the C locale.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        context->systemBase = systemBaseFolder() + u'/';
        context->settings = sampleSettings();
        // The stub reports success (0) and appends a copy of the record it was given, so tests can
        // count writes and read what was stored.
        engine.on.PutINIFile = [this](SiteSettings& s) {
            written.push_back(s);
            return std::int32_t(0);
        };
    }
    ~KesDefaultTest() override { QLocale::setDefault(QLocale::c()); }

    // The notebook is built once and only shown again on later calls; tests rely on a later show
    // loading the record afresh.
    void open() {
        if (!notebook) notebook = std::make_unique<KesDefault>(*context);
        notebook->show();
    }
    // Looks a child up by object name. A missing one is recorded as a non-fatal failure naming it,
    // and nullptr is returned.
    template <class T> T* child(const char* name) {
        T* found = notebook->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QLineEdit* edit(const char* name) { return child<QLineEdit>(name); }
    // The four boxes are numbered left to right, so octet 0 shows 192 for the sample address.
    QLineEdit* octet(int i) {
        return edit(QStringLiteral("txtDfltSubnetAddressOctet%1").arg(i).toLatin1().constData());
    }
    // Clicks a button; a check box or an option on its indicator (a wide one's middle may lie
    // past its caption, where a click does nothing).
    void click(const char* name) {
        QAbstractButton* button = child<QAbstractButton>(name);
        if (qobject_cast<QPushButton*>(button))
            QTest::mouseClick(button, Qt::LeftButton);
        else
            QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, button->height() / 2));
    }
    // Types into the field that has the focus within the notebook.
    void typeIntoFocus(const QString& keys) {
        // Used after the notebook has moved the focus by itself, as between octet boxes, so the
        // keys follow the focus instead of a named field.
        QWidget* target = notebook->focusWidget();
        ASSERT_NE(target, nullptr);
        QTest::keyClicks(target, keys);
    }
    // Types into a field as a user would: the field gets the focus, all its text selected.
    void retype(const char* name, const QString& keys) {
        // Selecting all first makes the typed keys replace the old text instead of being added to
        // it.
        QLineEdit* field = edit(name);
        field->setFocus();
        field->selectAll();
        QTest::keyClicks(field, keys);
    }

    // One copy per PutINIFile call, in call order.
    std::vector<SiteSettings> written;
    std::unique_ptr<KesDefault> notebook;
};

// Besides captions, it checks the client field's 7-character limit and the masked password fields.
// Loading the record into the fields must not count as an edit.
TEST_F(KesDefaultTest, CaptionsTabsAndMaskedPasswords) {
    open();
    EXPECT_EQ(notebook->windowTitle(), QStringLiteral("Kestrane - Defaults"));
    auto* tabs = child<QTabWidget>("tabDflt");
    ASSERT_EQ(tabs->count(), 4);
    const char* captions[] = {"&General", "&Processing", "&Scan", "Sche&duler"};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(tabs->tabText(i), QString::fromLatin1(captions[i]));
    EXPECT_EQ(child<QLabel>("lblDfltServer")->text(), QStringLiteral("&Remote Boot Server name"));
    EXPECT_EQ(child<QGroupBox>("frmDfltProcTimeout")->title(),
              QStringLiteral("Remote Boot Process"));
    EXPECT_EQ(child<QLabel>("lblDfltTimeout")->text(), QStringLiteral("&Timeout (Minutes):"));
    EXPECT_EQ(child<QGroupBox>("frmDfltAutoassign")->title(),
              QStringLiteral("Automatically assign and process newly scanned Systems"));
    EXPECT_FALSE(child<QGroupBox>("frmDfltAutoassign")->isHidden());
    EXPECT_EQ(child<QPushButton>("cmdDfltExit")->text(), QStringLiteral("OK"));
    EXPECT_EQ(child<QPushButton>("cmdDfltCancel")->text(), QStringLiteral("Cancel"));
    EXPECT_EQ(child<QPushButton>("cmdDfltHelp")->text(), QStringLiteral("&Help"));
    EXPECT_EQ(child<QLineEdit>("txtDfltClient")->maxLength(), 7);
    EXPECT_EQ(edit("txtDfltPassword")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(edit("txtDflt1StellixPword")->echoMode(), QLineEdit::Password);
    // The server in lower case; the editor path as stored.
    EXPECT_EQ(edit("txtDfltServer")->text(), QStringLiteral("\\\\lab-server"));
    EXPECT_EQ(edit("txtDfltEditor")->text(), QStringLiteral("/usr/bin/MyEdit"));
    EXPECT_EQ(octet(0)->text(), QStringLiteral("192"));
    EXPECT_EQ(octet(3)->text(), QStringLiteral("255"));
    EXPECT_FALSE(context->defaultsChanged);
}

// Each field filters keys as they are typed. The password upper-cases letters and drops '-'
// ("ab-1c" to "AB1C"). The client drops a leading '_', capitalises and stops at seven characters
// ("_ab_c12345" to "AB_C123"). The Stellix user id drops a leading digit. The contact drops only
// ';'. The timeouts keep digits only.
TEST_F(KesDefaultTest, KeyRulesOfTheFields) {
    open();
    struct Row {
        const char* field;
        const char* typed;
        const char* shown;
    } rows[] = {
        {"txtDfltPassword", "ab-1c", "AB1C"},
        {"txtDfltClient", "_ab_c12345", "AB_C123"}, // "_" not first; 7 at most
        {"txtDfltServer", "\\\\lab-1_x", "\\\\LAB-1_X"},
        {"txtDflt1StellixUserID", "1ab_2", "AB_2"},
        {"txtDflt1StellixPword", "_x1-y", "X1Y"},
        {"txtDfltContact", "a;b c", "ab c"},
        {"txtDfltTimeout", "1a2", "12"},
        {"txtDfltPrptTimeout", "x7", "7"},
    };
    for (const Row& r : rows) {
        retype(r.field, QString::fromLatin1(r.typed));
        EXPECT_EQ(edit(r.field)->text(), QString::fromLatin1(r.shown)) << r.field;
    }
    // Any accepted keystroke marks the defaults as changed.
    EXPECT_TRUE(context->defaultsChanged);
}

// The cap applies while typing, not on leaving the field: "15" stays, and the third digit makes
// "151", shown at once as "150".
TEST_F(KesDefaultTest, LimitTurnsTo150AsTheThirdDigitIsTyped) {
    open();
    retype("txtDfltLimit", QStringLiteral("15"));
    EXPECT_EQ(edit("txtDfltLimit")->text(), QStringLiteral("15"));
    QTest::keyClicks(edit("txtDfltLimit"), QStringLiteral("1"));
    EXPECT_EQ(edit("txtDfltLimit")->text(), QStringLiteral("150"));
}

TEST_F(KesDefaultTest, OctetOver255ShowsTheMaximumMessageAndLeaves255) {
    open();
    // The prompter's answer is set before typing because the message appears during the keystroke
    // that pushes the value past 255.
    for (const char* typed : {"300", "999"}) {
        services.prompter.expect(
            QStringLiteral("Kestrane - IP Address Error"),
            QStringLiteral(
                "Maximum value for this field is 255.  Please enter a value between 0 and 255."),
            Prompter::Ok);
        octet(1)->setFocus();
        octet(1)->selectAll();
        QTest::keyClicks(octet(1), QString::fromLatin1(typed));
        EXPECT_EQ(octet(1)->text(), QStringLiteral("255")) << typed;
        ASSERT_FALSE(services.prompter.shown().empty());
        EXPECT_EQ(services.prompter.shown().back().icon, Prompter::Icon::Exclamation);
    }
}

// Box 2 still holds the sample's "7", so moving left from box 3 puts the caret at its end,
// position 1.
TEST_F(KesDefaultTest, DotMovesToTheNextOctetAndArrowsCrossBoxes) {
    open();
    octet(0)->setFocus();
    octet(0)->selectAll();
    QTest::keyClicks(octet(0), QStringLiteral("1"));
    QTest::keyClick(octet(0), Qt::Key_Period, Qt::NoModifier);
    EXPECT_EQ(notebook->focusWidget(), octet(1));
    typeIntoFocus(QStringLiteral("2"));
    EXPECT_EQ(octet(0)->text(), QStringLiteral("1"));
    EXPECT_EQ(octet(1)->text(), QStringLiteral("2"));

    // "." at the start of an octet and in the last octet stays put and is swallowed.
    octet(2)->setFocus();
    octet(2)->setCursorPosition(0);
    QTest::keyClick(octet(2), Qt::Key_Period, Qt::NoModifier);
    EXPECT_EQ(notebook->focusWidget(), octet(2));
    EXPECT_EQ(octet(2)->text(), QStringLiteral("7"));
    octet(3)->setFocus();
    octet(3)->end(false);
    QTest::keyClick(octet(3), Qt::Key_Period, Qt::NoModifier);
    EXPECT_EQ(octet(3)->text(), QStringLiteral("255"));
    // Letters are swallowed.
    QTest::keyClicks(octet(3), QStringLiteral("x"));
    EXPECT_EQ(octet(3)->text(), QStringLiteral("255"));

    // Right at the end goes to the start of the next; left at the start to the end of the
    // previous; not beyond the last or the first.
    octet(2)->setFocus();
    octet(2)->end(false);
    QTest::keyClick(octet(2), Qt::Key_Right);
    EXPECT_EQ(notebook->focusWidget(), octet(3));
    EXPECT_EQ(octet(3)->cursorPosition(), 0);
    QTest::keyClick(octet(3), Qt::Key_Left);
    EXPECT_EQ(notebook->focusWidget(), octet(2));
    EXPECT_EQ(octet(2)->cursorPosition(), 1);
    octet(0)->setFocus();
    octet(0)->setCursorPosition(0);
    QTest::keyClick(octet(0), Qt::Key_Left);
    EXPECT_EQ(notebook->focusWidget(), octet(0));
}

// A third digit moves the focus to the next box by itself; two digits do not. In the next box "05"
// is kept as "5".
TEST_F(KesDefaultTest, ThreeDigitsMoveOnAndALeadingZeroGoes) {
    open();
    octet(0)->setFocus();
    octet(0)->selectAll();
    QTest::keyClicks(octet(0), QStringLiteral("10"));
    EXPECT_EQ(notebook->focusWidget(), octet(0));
    QTest::keyClicks(octet(0), QStringLiteral("1"));
    EXPECT_EQ(notebook->focusWidget(), octet(1));
    typeIntoFocus(QStringLiteral("05"));
    EXPECT_EQ(octet(1)->text(), QStringLiteral("5"));
}

// OK follows octetsComplete: emptying one box disables it, and any digit in that box enables it
// again.
TEST_F(KesDefaultTest, AnEmptyOctetDisablesOk) {
    open();
    auto* ok = child<QPushButton>("cmdDfltExit");
    EXPECT_TRUE(ok->isEnabled());
    octet(2)->setFocus();
    octet(2)->selectAll();
    QTest::keyClick(octet(2), Qt::Key_Backspace);
    EXPECT_EQ(octet(2)->text(), QString());
    EXPECT_FALSE(ok->isEnabled());
    QTest::keyClicks(octet(2), QStringLiteral("4"));
    EXPECT_TRUE(ok->isEnabled());
}

// With nothing edited, OK closes at once, with no question and no write.
TEST_F(KesDefaultTest, OkWithoutEditsWritesNothingAndAsksNothing) {
    open();
    click("cmdDfltExit");
    EXPECT_FALSE(notebook->isVisible());
    EXPECT_TRUE(services.prompter.shown().empty());
    EXPECT_EQ(engine.callCount(QStringLiteral("PutINIFile")), 0);
}

// The same question guards OK and closing the window, with Yes, No and Cancel. Cancel keeps the
// window open and No discards the edit. Reopening after No shows the record's "Help desk" again,
// which proves nothing was stored. After Yes the record is written once. The untouched server
// field, shown in lower case, still stores the record's own spelling.
TEST_F(KesDefaultTest, SaveQuestionCancelNoAndYes) {
    const SiteSettings before = context->settings;
    open();
    retype("txtDfltContact", QStringLiteral("Front desk"));

    // Cancel: stays open, nothing stored.
    services.prompter.expect(QStringLiteral("Kestrane - Defaults Exit"),
                             QStringLiteral("Kestrane Defaults have changed.  Would you like to "
                                            "save the changes?"),
                             Prompter::Cancel);
    click("cmdDfltExit");
    EXPECT_TRUE(notebook->isVisible());
    ASSERT_EQ(services.prompter.shown().size(), 1u);
    EXPECT_EQ(services.prompter.shown()[0].buttons,
              Prompter::Yes | Prompter::No | Prompter::Cancel);
    EXPECT_EQ(services.prompter.shown()[0].icon, Prompter::Icon::Question);
    EXPECT_TRUE(context->settings == before);

    // Closing the window asks the same; No closes and stores nothing.
    services.prompter.answer(Prompter::No);
    notebook->close();
    EXPECT_FALSE(notebook->isVisible());
    EXPECT_TRUE(context->settings == before);
    EXPECT_EQ(engine.callCount(QStringLiteral("PutINIFile")), 0);

    // Yes stores the fields and writes the record once.
    open();
    EXPECT_EQ(edit("txtDfltContact")->text(), QStringLiteral("Help desk"));
    retype("txtDfltContact", QStringLiteral("Front desk"));
    services.prompter.answer(Prompter::Yes);
    click("cmdDfltExit");
    EXPECT_FALSE(notebook->isVisible());
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].PromptContact(), QStringLiteral("Front desk"));
    EXPECT_EQ(context->settings.PromptContact(), QStringLiteral("Front desk"));
    // The server name left as shown keeps the record's spelling.
    EXPECT_EQ(written[0].ServerName(), QStringLiteral("\\\\Lab-Server"));
    EXPECT_EQ(context->settings.ServerName(), QStringLiteral("\\\\Lab-Server"));
}

// Cancel after edits asks with Yes and No only. No keeps the window and the typed values. Yes
// closes, leaving the name base at KST and writing nothing. Without edits, Cancel closes without
// adding a question.
TEST_F(KesDefaultTest, CancelAfterAnEditAnsweredNoKeepsTheTypedValues) {
    open();
    retype("txtDfltClient", QStringLiteral("NEW"));
    retype("txtDfltEditor", QStringLiteral("/bin/ed"));
    services.prompter.expect(QStringLiteral("Kestrane - Defaults Exit"),
                             QStringLiteral("Changes have been made to Kestrane Default settings. "
                                            " Do you wish to close the Defaults Panel without "
                                            "saving changes?"),
                             Prompter::No);
    click("cmdDfltCancel");
    EXPECT_TRUE(notebook->isVisible());
    EXPECT_EQ(services.prompter.shown().back().buttons, Prompter::Yes | Prompter::No);
    EXPECT_EQ(edit("txtDfltClient")->text(), QStringLiteral("NEW"));
    EXPECT_EQ(edit("txtDfltEditor")->text(), QStringLiteral("/bin/ed"));

    services.prompter.answer(Prompter::Yes);
    click("cmdDfltCancel");
    EXPECT_FALSE(notebook->isVisible());
    EXPECT_EQ(context->settings.SystemNameBase(), QStringLiteral("KST"));
    EXPECT_EQ(engine.callCount(QStringLiteral("PutINIFile")), 0);
    // Cancel with no change closes without asking.
    open();
    const auto asked = services.prompter.shown().size();
    click("cmdDfltCancel");
    EXPECT_FALSE(notebook->isVisible());
    EXPECT_EQ(services.prompter.shown().size(), asked);
}

// The notebook with its show handler in reach, to hand it the show event of a window that
// comes back from the task bar.
struct ShowableNotebook : KesDefault {
    using KesDefault::KesDefault;
    using KesDefault::showEvent;
};

// A spontaneous show event, as when a minimised window is restored, must not reload the fields, so
// the typed text and the changed flag survive. Once the edits are discarded with a queued Yes and
// the window closes, showing it again reloads the record's "KST".
TEST_F(KesDefaultTest, ComingBackFromTheTaskBarKeepsTheEdits) {
    ShowableNotebook shown(*context);
    shown.show();
    auto* client = shown.findChild<QLineEdit*>(QStringLiteral("txtDfltClient"));
    client->selectAll();
    QTest::keyClicks(client, QStringLiteral("EDITED"));
    QShowEvent restored;
    QSpontaneKeyEvent::setSpontaneous(&restored);
    shown.showEvent(&restored);
    EXPECT_EQ(client->text(), QStringLiteral("EDITED"));
    EXPECT_TRUE(context->defaultsChanged);
    // Opening it again loads the record afresh.
    services.prompter.answer(Prompter::Yes);
    shown.discardAndClose();
    shown.show();
    EXPECT_EQ(client->text(), QStringLiteral("KST"));
}

// The field capitalises as typed, so both spellings store "\\LAB-SERVER" and show "\\lab-server"
// when reopened. The second OK in each pass has no edits and writes nothing, so two passes give
// exactly two writes.
TEST_F(KesDefaultTest, ServerTypedWithBackslashesIsShownAsStoredAtTheNextOpening) {
    // Two or three leading backslashes, letters turned into capitals as typed: stored as typed
    // with exactly two, and shown again with exactly two, in lower case.
    for (const char* typed : {"\\\\lab-server", "\\\\\\lab-server"}) {
        open();
        retype("txtDfltServer", QString::fromLatin1(typed));
        services.prompter.answer(Prompter::Yes);
        click("cmdDfltExit");
        ASSERT_FALSE(written.empty()) << typed;
        EXPECT_EQ(written.back().ServerName(), QStringLiteral("\\\\LAB-SERVER")) << typed;
        open();
        EXPECT_EQ(edit("txtDfltServer")->text(), QStringLiteral("\\\\lab-server")) << typed;
        click("cmdDfltExit");
    }
    EXPECT_EQ(written.size(), 2u);
}

// A different server is not written to the record. It waits in the server list file, and a message
// built by pendingServerMessage says so. On the next opening the field shows the waiting server in
// lower case with two backslashes. A later save consumes only its own Yes, with no further
// message. Typing the current server again clears the waiting one and stores the typed spelling.
TEST_F(KesDefaultTest, AnotherServerIsKeptForTheNextStartAndTheRecordKeepsTheCurrentOne) {
    ServerListFile list(context->programFolder, context->configFolder);
    open();
    retype("txtDfltServer", QStringLiteral("NEWSRV"));
    services.prompter.answer(Prompter::Yes);
    services.prompter.expect(QStringLiteral("Kestrane - Defaults"),
                             pendingServerMessage(QStringLiteral("NEWSRV")), Prompter::Ok);
    click("cmdDfltExit");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].ServerName(), QStringLiteral("\\\\Lab-Server"));
    EXPECT_EQ(context->settings.ServerName(), QStringLiteral("\\\\Lab-Server"));
    EXPECT_EQ(list.pendingServer(), QStringLiteral("NEWSRV"));
    // The message says what happens; it names no password.
    EXPECT_FALSE(services.prompter.shown().back().text.contains(QStringLiteral("SECRET1")));

    // The notebook names the waiting server; saving another edit says nothing more about it.
    open();
    EXPECT_EQ(edit("txtDfltServer")->text(), QStringLiteral("\\\\newsrv"));
    retype("txtDfltContact", QStringLiteral("x"));
    services.prompter.answer(Prompter::Yes);
    click("cmdDfltExit");
    EXPECT_EQ(list.pendingServer(), QStringLiteral("NEWSRV"));
    EXPECT_EQ(services.prompter.pendingAnswers(), 0);

    // Naming the current server again drops the waiting one.
    open();
    retype("txtDfltServer", QStringLiteral("lab-server"));
    services.prompter.answer(Prompter::Yes);
    click("cmdDfltExit");
    EXPECT_EQ(list.pendingServer(), QString());
    EXPECT_EQ(written.back().ServerName(), QStringLiteral("\\\\LAB-SERVER"));
}

// With 15 from the write, an INI error is shown and the notebook closes, but the program goes on.
// With 20, the reporter's message and a final message are shown, and both the context and the
// terminator record that the program ended.
TEST_F(KesDefaultTest, WriteFailuresAreReportedAndADamagedFileEndsTheProgram) {
    engine.on.PutINIFile = [](SiteSettings&) { return std::int32_t(15); };
    open();
    retype("txtDfltContact", QStringLiteral("x"));
    services.prompter.answer(Prompter::Yes);
    services.prompter.expect(QStringLiteral("Kestrane - INI File Error"),
                             QStringLiteral("Could not save or close ZBCLIENT.INI."), Prompter::Ok);
    click("cmdDfltExit");
    EXPECT_FALSE(notebook->isVisible());
    EXPECT_FALSE(services.terminator.ended());
    EXPECT_FALSE(context->ended);

    engine.on.PutINIFile = [](SiteSettings&) { return std::int32_t(20); };
    open();
    retype("txtDfltContact", QStringLiteral("y"));
    services.prompter.answer(Prompter::Yes);
    services.prompter.answer(Prompter::Ok); // the reporter's message
    services.prompter.expect(QStringLiteral("Kestrane"),
                             QStringLiteral(" 32003 = Could not save or close ZBCLIENT.INI."),
                             Prompter::Ok);
    click("cmdDfltExit");
    EXPECT_TRUE(context->ended);
    EXPECT_TRUE(services.terminator.ended());
}

// Only keys under [Defaults Notebook/Scan] rename labels; the Contact key in another section is
// ignored. Spaces around '=' are trimmed. An empty value, like Comments=, keeps the built-in
// caption, as does a label with no key.
TEST_F(KesDefaultTest, ZorbIniRewordsThePromptLabels) {
    QFile ini(systemBaseFolder() + QStringLiteral("/ZORB.INI"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[Menu/Options]\r\nContact=Not this\r\n[Defaults Notebook/Scan]\r\n"
              "Contact = &Owner\r\nComments=\r\n");
    ini.close();
    open();
    EXPECT_EQ(child<QLabel>("lblDfltPrptContact")->text(), QStringLiteral("&Owner"));
    EXPECT_EQ(child<QLabel>("lblDfltPrptLocation")->text(), QStringLiteral("&Location"));
    EXPECT_EQ(child<QLabel>("lblDfltPrptComments")->text(), QStringLiteral("C&omments"));
}

// Tabs 0 to 3 carry help contexts 64, 65, 66 and 68. The Help button asks for the topic
// "defaults#" followed by the tab's name, and the help page must hold a matching id for each
// topic.
TEST_F(KesDefaultTest, TabsCarryTheirHelpContexts) {
    open();
    auto* tabs = child<QTabWidget>("tabDflt");
    const int contexts[] = {64, 65, 66, 68};
    const char* topics[] = {"defaults#general", "defaults#processing", "defaults#scan",
                            "defaults#scheduler"};
    for (int i = 0; i < 4; ++i) {
        tabs->setCurrentIndex(i);
        EXPECT_EQ(notebook->helpContext(), contexts[i]);
        click("cmdDfltHelp");
        ASSERT_FALSE(services.browser.helpRequests().empty());
        EXPECT_EQ(services.browser.helpRequests().back().topic, QString::fromLatin1(topics[i]));
    }
    // Every topic has its anchor in the help page.
    QFile page(QStringLiteral(KES_TOOLS_TEST_DATA "/../../../data/help/defaults.html"));
    ASSERT_TRUE(page.open(QIODevice::ReadOnly));
    const QByteArray html = page.readAll();
    for (const char* anchor : {"general", "processing", "scan", "scheduler"})
        EXPECT_TRUE(html.contains(QByteArray("id=\"") + anchor + '"')) << anchor;
}

// Only the first file gets the owner's execute bit. Cancelling the dialog changes neither the
// field nor the changed flag. The dialog opens at the current editor path with a programs filter.
// A file that cannot be run brings a message and leaves the field alone, while a program replaces
// the path as chosen and counts as an edit.
TEST_F(KesDefaultTest, EditorBrowseOffersProgramsAndKeepsThePathAsChosen) {
    const QString program = root.filePath(QStringLiteral("Tools/MyEditor"));
    const QString text = root.filePath(QStringLiteral("Tools/Notes.txt"));
    QDir().mkpath(root.filePath(QStringLiteral("Tools")));
    for (const QString& path : {program, text}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    open();

    services.files.cancel();
    click("cmdDfltEditBrowse");
    EXPECT_EQ(edit("txtDfltEditor")->text(), QStringLiteral("/usr/bin/MyEdit"));
    ASSERT_EQ(services.files.requests().size(), 1u);
    const FileDialogRequest& asked = services.files.requests()[0];
    EXPECT_EQ(asked.title, QStringLiteral("Text Editor File"));
    EXPECT_TRUE(asked.filter.startsWith(QStringLiteral("Programs (*)")))
        << asked.filter.toStdString();
    EXPECT_EQ(asked.initialFolder, QStringLiteral("/usr/bin/MyEdit"));
    EXPECT_FALSE(context->defaultsChanged);

    services.files.choose(text);
    services.prompter.expect(QStringLiteral("Kestrane - Defaults"), editorNotAProgramMessage(text),
                             Prompter::Ok);
    click("cmdDfltEditBrowse");
    EXPECT_EQ(edit("txtDfltEditor")->text(), QStringLiteral("/usr/bin/MyEdit"));

    services.files.choose(program);
    click("cmdDfltEditBrowse");
    EXPECT_EQ(edit("txtDfltEditor")->text(), program);
    EXPECT_TRUE(context->defaultsChanged);
}

// Wake-on-LAN and Stellix lie on tab 1 and auto-assign on tab 2, so that tab is made current
// before the click. Each pass ends by cancelling with Yes, so the next opening starts unchanged.
TEST_F(KesDefaultTest, CheckBoxClicksCountAsEdits) {
    for (const char* box : {"chkDflt1WakeOnLAN", "chkDflt1Stellix", "chkDfltAutoassign"}) {
        open();
        EXPECT_FALSE(context->defaultsChanged) << box;
        child<QTabWidget>("tabDflt")->setCurrentIndex(
            QString::fromLatin1(box) == QStringLiteral("chkDfltAutoassign") ? 2 : 1);
        click(box);
        EXPECT_TRUE(context->defaultsChanged) << box;
        services.prompter.answer(Prompter::Yes);
        click("cmdDfltCancel");
    }
}

// ---- The scheduler tab ----

class KesDefaultSchedulerTest : public KesDefaultTest {
protected:
    // Runs after the fixture's constructor, so the record and the engine stub are in place when
    // the notebook opens.
    void SetUp() override {
        open();
        child<QTabWidget>("tabDflt")->setCurrentIndex(3);
    }
    // isEnabled is false when any parent is disabled, so checking a child shows the effect of
    // disabling its frame.
    bool enabled(const char* name) { return child<QWidget>(name)->isEnabled(); }
};

// The sample's day 3 shows as Tuesday. Hour 14 on the 12-hour clock reads "2:30 PM", and the
// analog clock holds hour 14.
TEST_F(KesDefaultSchedulerTest, ShowsTheRecordsScheduleWithItsOwnCaptions) {
    EXPECT_TRUE(child<QRadioButton>("optDflt3SetDayTime")->isChecked());
    EXPECT_TRUE(child<QRadioButton>("optDflt3SelectDay")->isChecked());
    EXPECT_TRUE(child<QRadioButton>("optDflt3Clock12Hour")->isChecked());
    EXPECT_EQ(child<QRadioButton>("optDflt3Next24Hours")->text(), QStringLiteral("Next 24 ho&urs"));
    EXPECT_EQ(child<QRadioButton>("optDflt3SelectDay")->text(), QStringLiteral("Se&lect day"));
    EXPECT_EQ(child<QRadioButton>("optDflt3ASAP")->text(), QStringLiteral("&As soon as possible"));
    EXPECT_EQ(child<QRadioButton>("optDflt3SetDayTime")->text(),
              QStringLiteral("Se&t day and time"));
    EXPECT_EQ(child<QLabel>("lblDflt3DayOfWkName")->text(), QStringLiteral("Tuesday"));
    EXPECT_EQ(child<ScheduleSpinner>("spnDflt3Hour")->value(), 14);
    EXPECT_EQ(child<ScheduleSpinner>("spnDflt3Minute")->value(), 30);
    EXPECT_EQ(child<AnalogClock>("clkDflt3Analog")->hour(), 14);
    EXPECT_EQ(child<DigitalClock>("clkDflt3Digital")->text(), QStringLiteral("2:30 PM"));
    // This tab has no use, repeat or forced-shutdown choices.
    for (const char* absent : {"optDflt3Repeat", "frmDflt3UseScheduler", "frmDflt3ForcedRestart"})
        EXPECT_EQ(notebook->findChild<QWidget*>(QString::fromLatin1(absent)), nullptr) << absent;
}

// ASAP disables the day and time frame and everything in it. Set day and time enables it all
// again. Next 24 hours disables only the day spinner and its label. The 24-hour option switches
// the digital clock to "14:30" and counts as an edit.
TEST_F(KesDefaultSchedulerTest, EnableRulesFollowTheChoices) {
    click("optDflt3ASAP");
    EXPECT_FALSE(enabled("frmDflt3DayTime"));
    EXPECT_FALSE(child<QWidget>("spnDflt3Hour")->isEnabled());
    EXPECT_FALSE(child<QWidget>("clkDflt3Analog")->isEnabled());
    click("optDflt3SetDayTime");
    EXPECT_TRUE(enabled("spnDflt3Hour"));
    EXPECT_TRUE(enabled("clkDflt3Analog"));
    EXPECT_TRUE(enabled("spnDflt3DayOfWeek"));
    click("optDflt3Next24Hours");
    EXPECT_FALSE(enabled("spnDflt3DayOfWeek"));
    EXPECT_FALSE(enabled("lblDflt3DayOfWk"));
    EXPECT_TRUE(enabled("spnDflt3Hour"));
    click("optDflt3Clock24Hour");
    EXPECT_EQ(child<DigitalClock>("clkDflt3Digital")->text(), QStringLiteral("14:30"));
    EXPECT_TRUE(context->defaultsChanged);
}

// Each spinner wraps at its ends: day 7 (Saturday) goes up to 1 (Sunday) and back down to 7. Hour
// 0 goes down to 23, shown as "11:30 PM". Minute 59 goes up to 0, and the analog clock follows
// each change.
TEST_F(KesDefaultSchedulerTest, SpinnersWrapAndTheClocksFollow) {
    auto* day = child<ScheduleSpinner>("spnDflt3DayOfWeek");
    day->setValue(7);
    EXPECT_EQ(child<QLabel>("lblDflt3DayOfWkName")->text(), QStringLiteral("Saturday"));
    QTest::keyClick(day, Qt::Key_Up);
    EXPECT_EQ(day->value(), 1);
    EXPECT_EQ(child<QLabel>("lblDflt3DayOfWkName")->text(), QStringLiteral("Sunday"));
    QTest::keyClick(day, Qt::Key_Down);
    EXPECT_EQ(day->value(), 7);

    auto* hour = child<ScheduleSpinner>("spnDflt3Hour");
    hour->setValue(0);
    QTest::keyClick(hour, Qt::Key_Down);
    EXPECT_EQ(hour->value(), 23);
    EXPECT_EQ(child<AnalogClock>("clkDflt3Analog")->hour(), 23);
    EXPECT_EQ(child<DigitalClock>("clkDflt3Digital")->text(), QStringLiteral("11:30 PM"));
    auto* minute = child<ScheduleSpinner>("spnDflt3Minute");
    minute->setValue(59);
    QTest::keyClick(minute, Qt::Key_Up);
    EXPECT_EQ(minute->value(), 0);
    EXPECT_EQ(child<AnalogClock>("clkDflt3Analog")->minute(), 0);
}

// Dragging the minute hand by its tip through mark 40 to mark 45 sets the minute spinner to 45.
// The later clicks also switch to the 24-hour clock, move the day from 3 to 4 and choose ASAP.
// None of this touches context->settings until Yes. Then the day, hour and minute are stored even
// though ASAP leaves them unused.
TEST_F(KesDefaultSchedulerTest,
       DraggingTheClockSetsTheSpinnersAndNothingReachesTheRecordBeforeYes) {
    const SiteSettings before = context->settings;
    auto* clock = child<AnalogClock>("clkDflt3Analog");
    const QPoint from = clock->handPoint(AnalogClock::Hand::Minute).toPoint();
    QTest::mousePress(clock, Qt::LeftButton, {}, from);
    QTest::mouseMove(clock, clock->markPoint(40, 0.7).toPoint());
    QTest::mouseMove(clock, clock->markPoint(45, 0.7).toPoint());
    QTest::mouseRelease(clock, Qt::LeftButton, {}, clock->markPoint(45, 0.7).toPoint());
    EXPECT_EQ(child<ScheduleSpinner>("spnDflt3Minute")->value(), 45);
    EXPECT_EQ(child<DigitalClock>("clkDflt3Digital")->text(), QStringLiteral("2:45 PM"));
    click("optDflt3Clock24Hour");
    QTest::keyClick(child<ScheduleSpinner>("spnDflt3DayOfWeek"), Qt::Key_Up);
    click("optDflt3ASAP");
    EXPECT_TRUE(context->settings == before);
    EXPECT_TRUE(context->defaultsChanged);

    services.prompter.answer(Prompter::Yes);
    click("cmdDfltExit");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(context->settings.ScheduleAtDayTime(), 0);
    EXPECT_EQ(context->settings.Clock24Hour(), 1);
    EXPECT_EQ(context->settings.ScheduleDay(), 4);
    EXPECT_EQ(context->settings.ScheduleHour(), 14);
    EXPECT_EQ(context->settings.ScheduleMinute(), 45);
}

// No on the save question discards the schedule choice, so reopening shows the record's
// day-and-time option again.
TEST_F(KesDefaultSchedulerTest, NoAnswerLeavesTheScheduleAsItWas) {
    const SiteSettings before = context->settings;
    click("optDflt3ASAP");
    services.prompter.answer(Prompter::No);
    click("cmdDfltExit");
    EXPECT_TRUE(context->settings == before);
    open();
    EXPECT_TRUE(child<QRadioButton>("optDflt3SetDayTime")->isChecked());
}

TEST_F(KesDefaultTest, RendersEveryTab) {
    open();
    auto* tabs = child<QTabWidget>("tabDflt");
    const char* names[] = {"General", "Processing", "Scan", "Scheduler"};
    for (int i = 0; i < 4; ++i) {
        tabs->setCurrentIndex(i);
        EXPECT_TRUE(renderToPng(
            notebook.get(),
            test::picturePath(
                QStringLiteral("KesDefault-%1.png").arg(QString::fromLatin1(names[i])))));
    }
}

// The site window's menu command opens the notebook.
class KesDefaultSiteTest : public KesDefaultTest {
protected:
    // The scripted site is attached to the engine before the window that uses it is built.
    KesDefaultSiteTest() {
        site.attach(engine);
        window = std::make_unique<KesSite>(*context);
    }
    test::ScriptedSite site;
    std::unique_ptr<KesSite> window;
};

// The menu item stays disabled until installDefaults has run and the window is first activated.
// Triggering it opens the notebook as a modal window. The handler checks that window's name and
// closes it with OK, and since nothing was edited nothing is written.
TEST_F(KesDefaultSiteTest, TheDefaultsMenuOpensTheNotebook) {
    QAction* item = window->findChild<QAction*>(QStringLiteral("mnuSiteDefaults"));
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(item->isEnabled());
    installDefaults(*context, *window);
    window->activateFirstTime();
    EXPECT_TRUE(item->isEnabled());
    ModalHandler handler([&](QWidget* modal) {
        ASSERT_EQ(modal->objectName(), QStringLiteral("KesDefault"));
        QTest::mouseClick(modal->findChild<QPushButton*>(QStringLiteral("cmdDfltExit")),
                          Qt::LeftButton);
    });
    item->trigger();
    EXPECT_TRUE(handler.handled());
    EXPECT_EQ(engine.callCount(QStringLiteral("PutINIFile")), 0);
}

} // namespace
} // namespace kes
