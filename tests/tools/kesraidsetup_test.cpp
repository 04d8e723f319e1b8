/*
 * Drives the RAID setup editor the way a user would and checks what it shows, asks and writes. The
 * fixture builds the editor on the console fixture's context and shows it. Helpers click named
 * buttons and work each modal dialog from a ModalHandler callback. Prompter questions and
 * save-dialog answers are scripted before the action that raises them, then checked afterwards.
 * Composite helpers such as twoArrays build a starting configuration, and the tests cover
 * captions, enable states, pop-up menus, deletions, limits, and the checks that run before a .rds
 * file is written or left untouched.
 */
#include "console/kessite.h"
#include "support/gui/consolefixture.h"
#include "support/gui/modalhandler.h"
#include "support/gui/pictures.h"
#include "support/gui/render.h"
#include "support/gui/scriptedsite.h"
#include "tools/kesraidsetup.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

namespace kes {
namespace {

// Returns "<missing>" when the file cannot be opened, so comparing a file that was never written
// against expected data fails instead of passing.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Looks a child up by object name. When it is absent, a non-fatal failure naming the widget is
// recorded and nullptr is returned.
template <class T> T* child(QWidget* panel, const char* name) {
    T* found = panel->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// Collects the rows in display order, so a whole list can be compared with one QStringList.
QStringList texts(const QListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

// Collects every entry of the combo box, not only the current one, so tests can check exactly
// which choices are offered.
QStringList items(const QComboBox* box) {
    QStringList out;
    for (int i = 0; i < box->count(); ++i)
        out << box->itemText(i);
    return out;
}

// Each test gets a fresh console fixture and a fresh, shown editor. Nothing carries over between
// tests except files under the system base folder.
class KesRaidSetupTest : public ::testing::Test, public test::ConsoleFixture {
protected:
    KesRaidSetupTest() {
        // The base folder is set before the editor is built because the editor takes the context.
        // The trailing slash is added here, while raidFolder() below joins its own "/RAID" onto
        // the bare folder.
        context->systemBase = systemBaseFolder() + u'/';
        editor = std::make_unique<KesRaidSetup>(*context);
        // Showing the editor lets mouse clicks reach its widgets and gives the isVisible checks
        // meaning: the editor hides itself when it is accepted or rejected.
        editor->show();
    }
    // Drops any scripted answers that a test queued but the editor never consumed.
    ~KesRaidSetupTest() override { services.prompter.clearPendingAnswers(); }

    QString raidFolder() const { return systemBaseFolder() + QStringLiteral("/RAID"); }
    template <class T> T* get(const char* name) { return child<T>(editor.get(), name); }
    QListWidget* list(const char* name) { return get<QListWidget>(name); }
    // The assertion returns from click() alone, so a disabled button is reported and left
    // unclicked while the test goes on.
    void click(const char* button) {
        QPushButton* b = get<QPushButton>(button);
        ASSERT_TRUE(b->isEnabled()) << button;
        QTest::mouseClick(b, Qt::LeftButton);
    }

    // Presses a button of the editor (or runs `open`) and works the dialog that opens, which
    // must be the named one.
    void inDialog(const char* name, const std::function<void()>& open,
                  const std::function<void(QWidget*)>& action) {
        // The handler is built before open() runs because a modal dialog blocks inside open()
        // until it closes. The callback is the only place to work it, and handled() tells whether
        // any modal appeared.
        ModalHandler handler([&](QWidget* modal) {
            EXPECT_EQ(modal->objectName(), QString::fromLatin1(name));
            action(modal);
        });
        open();
        EXPECT_TRUE(handler.handled()) << name;
    }
    // Chooses a pair in a device or hot spare dialog and presses OK.
    static void choosePair(QWidget* dialog, int channel, int scsiId) {
        // Both combos are set by text. Passing a channel or ID that a combo does not list leaves
        // its current value unchanged, which the OK check below would then catch if that pair is
        // taken.
        child<QComboBox>(dialog, "cboChannel")->setCurrentText(QString::number(channel));
        child<QComboBox>(dialog, "cboScsiId")->setCurrentText(QString::number(scsiId));
        QPushButton* ok = child<QPushButton>(dialog, "cmdOK");
        EXPECT_TRUE(ok->isEnabled()) << channel << ' ' << scsiId;
        QTest::mouseClick(ok, Qt::LeftButton);
    }
    // The device goes to the array that is current in lstArrays, because that is the array the Add
    // Physical Device button works on.
    void addDevice(int channel, int scsiId) {
        inDialog(
            "KesRaidAddPhysicalDevice", [&] { click("cmdAddDevice"); },
            [&](QWidget* d) { choosePair(d, channel, scsiId); });
    }
    // Adds a logical drive (size -1: the remaining space); checks the levels offered.
    void addDrive(std::int32_t size, const char* level, const QStringList& offered) {
        inDialog(
            "KesRaidAddLogicalDrive", [&] { click("cmdAddDrive"); },
            [&](QWidget* d) {
                // The offered levels are checked before anything is chosen, since they depend on
                // the current array's device count and drive count.
                EXPECT_EQ(items(child<QComboBox>(d, "cboRaidLevel")), offered);
                // A negative size picks the "remaining space" option, which lists as "MAX (MB)".
                // Any other size checks the fixed option and types the digits, e.g. 300 is typed
                // as "300".
                if (size < 0) {
                    QTest::mouseClick(child<QRadioButton>(d, "optMaxSize"), Qt::LeftButton);
                } else {
                    child<QRadioButton>(d, "optFixedSize")->setChecked(true);
                    QTest::keyClicks(child<QLineEdit>(d, "txtSize"), QString::number(size));
                }
                // The level is chosen by text, so it must be one of the offered entries checked
                // above.
                child<QComboBox>(d, "cboRaidLevel")->setCurrentText(QString::fromLatin1(level));
                QTest::mouseClick(child<QPushButton>(d, "cmdOK"), Qt::LeftButton);
            });
    }
    // Sends only a key release; the tests rely on the editor acting on the release of Delete.
    void releaseDelete(const char* listName, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyRelease(list(listName), Qt::Key_Delete, modifiers);
    }
    // Two arrays, A (three devices, one drive of level 5) and B (two devices), and nothing
    // else; array B is chosen.
    void twoArrays() {
        // Adding an array makes it current, so the devices and drive below go to A. After the
        // second click, B is current and keeps its two devices.
        click("cmdAddArray");
        for (int id : {0, 1, 2})
            addDevice(1, id);
        // With three devices the offered levels are 0, 1E and 5, so level 5 is available for A's
        // only drive.
        addDrive(300, "5", {"0", "1E", "5"});
        click("cmdAddArray");
        for (int id : {3, 4})
            addDevice(1, id);
    }

    std::unique_ptr<KesRaidSetup> editor;
};

TEST_F(KesRaidSetupTest, BuildsTwoArraysAndAHotSpareThroughItsDialogsAndWritesTheFile) {
    // Index 2 is the third stripe size, "32 KB", in the list that
    // MainPanelCarriesItsNamesAndCaptions checks.
    get<QComboBox>("cboStripeSize")->setCurrentIndex(2);
    click("cmdAddArray");
    EXPECT_EQ(texts(list("lstArrays")), QStringList{"A"});
    addDevice(1, 0);
    addDevice(1, 1);
    // Two devices offer only levels 0 and 1, and a size of -1 gives A's drive the remaining space.
    addDrive(-1, "1", {"0", "1"});
    click("cmdAddArray");
    // The second array became current, so the devices added next go to B on channel 2.
    EXPECT_EQ(list("lstArrays")->currentRow(), 1);
    for (int id : {0, 1, 2})
        addDevice(2, id);
    addDrive(1000, "5", {"0", "1E", "5"});
    inDialog(
        "KesRaidAddHotSpare", [&] { click("cmdAddHotSpare"); },
        [&](QWidget* d) {
            // Channel 1 SCSI ID 0 is array A's: OK stays off until a free pair is chosen.
            EXPECT_FALSE(child<QPushButton>(d, "cmdOK")->isEnabled());
            // Channel 3 ID 7 is used by no array and no spare, so OK comes on and the spare is
            // added.
            choosePair(d, 3, 7);
        });

    // The lists still show B's contents because B stays current after the hot spare is added. The
    // hot spare list does not depend on the chosen array.
    EXPECT_EQ(texts(list("lstArrays")), QStringList({"A", "B"}));
    EXPECT_EQ(texts(list("lstDevices")),
              QStringList({"Channel: 2, ID: 0", "Channel: 2, ID: 1", "Channel: 2, ID: 2"}));
    EXPECT_EQ(texts(list("lstDrives")), QStringList{"1000 (MB), Level:5"});
    EXPECT_EQ(texts(list("lstHotSpares")), QStringList{"Channel: 3, ID: 7"});
    // Choosing row 0 refills the device and drive lists with array A's entries.
    list("lstArrays")->setCurrentRow(0);
    EXPECT_EQ(texts(list("lstDevices")), QStringList({"Channel: 1, ID: 0", "Channel: 1, ID: 1"}));
    EXPECT_EQ(texts(list("lstDrives")), QStringList{"MAX (MB), Level:1"});
    // Renders the filled editor to a picture file. It only has to succeed here; the picture's
    // content is not compared.
    EXPECT_TRUE(renderToPng(editor.get(), test::picturePath(QStringLiteral("KesRaidSetup.png"))));

    const QString target = raidFolder() + QStringLiteral("/site.rds");
    // Queues the path that the scripted save dialog returns when the editor asks for a file.
    services.files.choose(target);
    click("cmdOK");
    // Exactly one save dialog was asked for; its request records the kind, title, filter, default
    // extension and starting folder the editor passed.
    ASSERT_EQ(services.files.requests().size(), 1u);
    const FileDialogRequest& request = services.files.requests()[0];
    EXPECT_EQ(request.kind, FileDialogRequest::Kind::Save);
    EXPECT_EQ(request.title, QStringLiteral("Save RAID Direct Setup File"));
    EXPECT_EQ(request.filter, QStringLiteral("RAID Direct Setup files (*.rds);;All files (*)"));
    EXPECT_EQ(request.defaultExtension, QStringLiteral(".rds"));
    EXPECT_EQ(request.initialFolder, raidFolder());
    // The written file must match the reference data byte for byte.
    EXPECT_EQ(readAll(target), readAll(QStringLiteral(KES_TOOLS_TEST_DATA "/twoarrays.rds")));
    EXPECT_EQ(editor->result(), QDialog::Accepted);
    EXPECT_FALSE(editor->isVisible());
    // A valid configuration saves without any prompt.
    EXPECT_TRUE(services.prompter.shown().empty());
}

TEST_F(KesRaidSetupTest, MainPanelCarriesItsNamesAndCaptions) {
    EXPECT_EQ(editor->objectName(), QStringLiteral("KesRaidSetup"));
    EXPECT_EQ(editor->windowTitle(), QStringLiteral("RAID Direct Setup File Creation"));
    // The "&" in each caption marks the keyboard mnemonic, and the comparison includes it.
    const std::pair<const char*, const char*> buttons[] = {
        {"cmdAddArray", "Add &Array"},
        {"cmdAddDevice", "Add &Physical Device"},
        {"cmdAddDrive", "Add &Logical Drive"},
        {"cmdAddHotSpare", "Add Hot &Spare"},
        {"cmdOK", "OK"},
        {"cmdCancel", "Cancel"},
        {"cmdHelp", "&Help"},
    };
    for (const auto& [name, text] : buttons)
        EXPECT_EQ(get<QPushButton>(name)->text(), QString::fromLatin1(text)) << name;
    EXPECT_EQ(get<QLabel>("lblStripeSize")->text(), QStringLiteral("Stripe Si&ze:"));
    EXPECT_EQ(items(get<QComboBox>("cboStripeSize")),
              QStringList({"8 KB", "16 KB", "32 KB", "64 KB"}));
    EXPECT_EQ(get<QComboBox>("cboStripeSize")->currentIndex(), 0);
    const std::pair<const char*, const char*> actions[] = {
        {"mnuRaidDeleteArray", "Delete Array"},
        {"mnuRaidEditDevice", "Edit Physical Device"},
        {"mnuRaidDeleteDevice", "Delete Physical Device"},
        {"mnuRaidEditDrive", "Edit Logical Drive"},
        {"mnuRaidDeleteDrive", "Delete Logical Drive"},
        {"mnuRaidEditHotSpare", "Edit Hot Spare"},
        {"mnuRaidDeleteHotSpare", "Delete Hot Spare"},
    };
    // Every edit and delete command starts disabled because no entry of any list is chosen yet.
    for (const auto& [name, text] : actions) {
        QAction* action = get<QAction>(name);
        ASSERT_NE(action, nullptr);
        EXPECT_EQ(action->text(), QString::fromLatin1(text));
        EXPECT_FALSE(action->isEnabled()) << name << " with nothing chosen";
    }
    // Nothing to add devices or drives to yet.
    EXPECT_TRUE(get<QPushButton>("cmdAddArray")->isEnabled());
    EXPECT_FALSE(get<QPushButton>("cmdAddDevice")->isEnabled());
    EXPECT_FALSE(get<QPushButton>("cmdAddDrive")->isEnabled());
    // Hot spares belong to no array, so they can be added before any array exists.
    EXPECT_TRUE(get<QPushButton>("cmdAddHotSpare")->isEnabled());
}

TEST_F(KesRaidSetupTest, EachDialogCarriesItsCaptionPromptAndFieldsAndEditsOpenOnDoubleClick) {
    click("cmdAddArray");
    addDevice(1, 0);
    addDevice(2, 5);
    // Two devices offer levels 0 and 1, and the drive of 50 MB at level 0 is what the edit case
    // below finds in its size field.
    addDrive(50, "0", {"0", "1"});
    inDialog(
        "KesRaidAddHotSpare", [&] { click("cmdAddHotSpare"); },
        [&](QWidget* d) { choosePair(d, 4, 15); });

    // Makes the row current first, then clicks and double-clicks its centre in the viewport, since
    // widget-level clicks would miss the items.
    auto doubleClick = [&](const char* listName, int row) {
        QListWidget* l = list(listName);
        l->setCurrentRow(row);
        const QPoint at = l->visualItemRect(l->item(row)).center();
        // The view takes a double-click on the item that the first click pressed.
        QTest::mouseClick(l->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        QTest::mouseDClick(l->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    };
    struct Case {
        const char* form;
        std::function<void()> open;
        const char* title;
        const char* prompt;  // nullptr: a logical drive dialog
        int channel, scsiId; // chosen when it opens
        bool okEnabled;
    };
    // Add dialogs open on channel 1, ID 0. That pair belongs to the first device, so their OK
    // starts off. Edit dialogs open on the entry's own pair or size, so their OK starts on.
    const Case cases[] = {
        {"KesRaidAddPhysicalDevice", [&] { click("cmdAddDevice"); }, "Add Physical Device",
         "Select the Channel and SCSI ID of the new physical device you wish to add to the "
         "selected array.",
         1, 0, false},
        {"KesRaidEditPhysicalDevice", [&] { doubleClick("lstDevices", 1); }, "Edit Physical Device",
         "Select the new Channel and SCSI ID values for the selected Physical Device.", 2, 5, true},
        {"KesRaidAddHotSpare", [&] { click("cmdAddHotSpare"); }, "Add Hot Spare",
         "Select the Channel and SCSI ID of the new Hot Spare you wish to add.", 1, 0, false},
        {"KesRaidEditHotSpare", [&] { doubleClick("lstHotSpares", 0); }, "Edit Hot Spare",
         "Select the new Channel and SCSI ID values for the selected Hot Spare.", 4, 15, true},
        {"KesRaidAddLogicalDrive", [&] { click("cmdAddDrive"); }, "Add Logical Drive", nullptr, 0,
         0, false},
        {"KesRaidEditLogicalDrive", [&] { doubleClick("lstDrives", 0); }, "Edit Logical Drive",
         nullptr, 0, 0, true},
    };
    // SCOPED_TRACE tags every failure inside the loop with the dialog's object name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        inDialog(c.form, c.open, [&](QWidget* d) {
            EXPECT_EQ(d->windowTitle(), QString::fromLatin1(c.title));
            EXPECT_EQ(child<QPushButton>(d, "cmdOK")->text(), QStringLiteral("OK"));
            EXPECT_EQ(child<QPushButton>(d, "cmdCancel")->text(), QStringLiteral("Cancel"));
            EXPECT_EQ(child<QPushButton>(d, "cmdOK")->isEnabled(), c.okEnabled);
            // A null prompt marks the logical drive dialogs, which have a size group and a level
            // combo instead of channel and SCSI ID combos.
            if (c.prompt) {
                EXPECT_EQ(child<QLabel>(d, "lblPrompt")->text(), QString::fromLatin1(c.prompt));
                EXPECT_EQ(child<QLabel>(d, "lblChannel")->text(), QStringLiteral("&Channel:"));
                EXPECT_EQ(child<QLabel>(d, "lblScsiId")->text(), QStringLiteral("&SCSI ID:"));
                QComboBox* channel = child<QComboBox>(d, "cboChannel");
                QComboBox* id = child<QComboBox>(d, "cboScsiId");
                EXPECT_EQ(items(channel), QStringList({"1", "2", "3", "4"}));
                // Sixteen SCSI IDs, 0 through 15, are offered; only the ends are checked by text.
                ASSERT_EQ(id->count(), 16);
                EXPECT_EQ(id->itemText(0), QStringLiteral("0"));
                EXPECT_EQ(id->itemText(15), QStringLiteral("15"));
                EXPECT_EQ(channel->currentText(), QString::number(c.channel));
                EXPECT_EQ(id->currentText(), QString::number(c.scsiId));
            } else {
                EXPECT_EQ(child<QGroupBox>(d, "fraSize")->title(),
                          QStringLiteral("Logical Drive Size"));
                EXPECT_EQ(child<QRadioButton>(d, "optFixedSize")->text(),
                          QStringLiteral("&Specify size for new logical drive (MB):"));
                EXPECT_EQ(child<QRadioButton>(d, "optMaxSize")->text(),
                          QStringLiteral("&New logical drives should take up remaining space"));
                EXPECT_EQ(child<QLabel>(d, "lblRaidLevel")->text(), QStringLiteral("&RAID Level:"));
                EXPECT_EQ(items(child<QComboBox>(d, "cboRaidLevel")), QStringList({"0", "1"}));
                // Only the edit case starts with OK enabled, so okEnabled also tells whether the
                // size field should hold the drive's 50.
                const bool editing = c.okEnabled;
                EXPECT_EQ(child<QLineEdit>(d, "txtSize")->text(),
                          editing ? QStringLiteral("50") : QString());
                // Only digits reach the size.
                child<QLineEdit>(d, "txtSize")->clear();
                // Typing "7x-" leaves "7" because the letters and the minus sign are refused.
                QTest::keyClicks(child<QLineEdit>(d, "txtSize"), QStringLiteral("7x-"));
                EXPECT_EQ(child<QLineEdit>(d, "txtSize")->text(), QStringLiteral("7"));
            }
            EXPECT_TRUE(renderToPng(
                d, test::picturePath(QString::fromLatin1(c.form) + QStringLiteral(".png"))));
            // Every dialog is cancelled, so the lists checked after the loop must be unchanged.
            QTest::mouseClick(child<QPushButton>(d, "cmdCancel"), Qt::LeftButton);
        });
    }
    // Cancel changed nothing.
    EXPECT_EQ(texts(list("lstDevices")), QStringList({"Channel: 1, ID: 0", "Channel: 2, ID: 5"}));
    EXPECT_EQ(texts(list("lstDrives")), QStringList{"50 (MB), Level:0"});
    EXPECT_EQ(texts(list("lstHotSpares")), QStringList{"Channel: 4, ID: 15"});
}

// Chosen with the mouse as a person does (the view makes an entry current before it selects
// it), each entry's edit and delete commands come on, a double-click opens its edit dialog and
// the Delete key asks about it.
TEST_F(KesRaidSetupTest, EntriesChosenWithTheMouseCanBeEditedAndDeleted) {
    click("cmdAddArray");
    addDevice(1, 0);
    // With a single device, level 0 is the only level offered.
    addDrive(50, "0", {"0"});
    inDialog(
        "KesRaidAddHotSpare", [&] { click("cmdAddHotSpare"); },
        [&](QWidget* d) { choosePair(d, 4, 15); });
    const struct {
        const char* list;
        const char* edit;
        const char* remove;
        const char* dialog;
        const char* question;
    } cases[] = {
        {"lstDrives", "mnuRaidEditDrive", "mnuRaidDeleteDrive", "KesRaidEditLogicalDrive",
         "Are you sure you want to delete the selected Logical Drive?"},
        {"lstDevices", "mnuRaidEditDevice", "mnuRaidDeleteDevice", "KesRaidEditPhysicalDevice",
         "Are you sure you want to delete the selected Physical Device?"},
        {"lstHotSpares", "mnuRaidEditHotSpare", "mnuRaidDeleteHotSpare", "KesRaidEditHotSpare",
         "Are you sure you want to delete the selected Hot Spare?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        QListWidget* l = list(c.list);
        ASSERT_EQ(l->count(), 1);
        // A filled list has no current row until it is clicked; this test relies on the click
        // setting both the current row and the selection.
        ASSERT_EQ(l->currentRow(), -1);
        const QPoint at = l->visualItemRect(l->item(0)).center();
        QTest::mouseClick(l->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        // One click on the item is enough to enable both commands of its list.
        EXPECT_TRUE(get<QAction>(c.edit)->isEnabled());
        EXPECT_TRUE(get<QAction>(c.remove)->isEnabled());
        // Its pop-up menu offers both, as a person sees it.
        bool seen = false;
        // The zero-delay timer fires inside the pop-up menu's own event loop, while the emit below
        // is still blocked. This is the only point where the open menu can be read and closed.
        QTimer::singleShot(0, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu) return;
            seen = true;
            for (const QAction* action : menu->actions())
                EXPECT_TRUE(action->isEnabled()) << action->text().toStdString();
            EXPECT_TRUE(renderToPng(menu, test::picturePath(QStringLiteral("KesRaidSetup-") +
                                                            QString::fromLatin1(c.list) +
                                                            QStringLiteral("Menu.png"))));
            menu->close();
        });
        // Emitting the signal directly opens the menu at the item's centre without a right-click
        // event. The call returns once the timer closes the menu.
        emit l->customContextMenuRequested(at);
        // If no popup was active when the timer fired, seen stays false and this check fails.
        EXPECT_TRUE(seen);
        inDialog(
            c.dialog,
            [&] {
                // The view takes a double-click on the item that the first click pressed.
                QTest::mouseClick(l->viewport(), Qt::LeftButton, Qt::NoModifier, at);
                QTest::mouseDClick(l->viewport(), Qt::LeftButton, Qt::NoModifier, at);
            },
            [&](QWidget* d) {
                QTest::mouseClick(child<QPushButton>(d, "cmdCancel"), Qt::LeftButton);
            });
        // Queues the expected title, question and answer. pendingAnswers() of 0 afterwards shows
        // that the question was actually asked and answered.
        services.prompter.expect("Delete Confirmation", c.question, Prompter::Ok);
        releaseDelete(c.list);
        EXPECT_EQ(services.prompter.pendingAnswers(), 0);
        EXPECT_EQ(l->count(), 0);
        // With the list empty and nothing chosen, both commands go off again.
        EXPECT_FALSE(get<QAction>(c.edit)->isEnabled());
        EXPECT_FALSE(get<QAction>(c.remove)->isEnabled());
    }
}

TEST_F(KesRaidSetupTest, EditsReplaceTheChosenEntry) {
    click("cmdAddArray");
    addDevice(1, 0);
    addDevice(1, 1);
    addDrive(50, "0", {"0", "1"});
    // Row 1 is the device on channel 1, ID 1.
    list("lstDevices")->setCurrentRow(1);
    inDialog(
        "KesRaidEditPhysicalDevice", [&] { get<QAction>("mnuRaidEditDevice")->trigger(); },
        [&](QWidget* d) {
            // The other device's pair is refused; its own and a free one are not.
            child<QComboBox>(d, "cboScsiId")->setCurrentText(QStringLiteral("0"));
            EXPECT_FALSE(child<QPushButton>(d, "cmdOK")->isEnabled());
            choosePair(d, 3, 9);
        });
    // The edited device keeps its row; only its text changes.
    EXPECT_EQ(texts(list("lstDevices")), QStringList({"Channel: 1, ID: 0", "Channel: 3, ID: 9"}));
    list("lstDrives")->setCurrentRow(0);
    inDialog(
        "KesRaidEditLogicalDrive", [&] { get<QAction>("mnuRaidEditDrive")->trigger(); },
        [&](QWidget* d) {
            QTest::mouseClick(child<QRadioButton>(d, "optMaxSize"), Qt::LeftButton);
            child<QComboBox>(d, "cboRaidLevel")->setCurrentText(QStringLiteral("1"));
            QTest::mouseClick(child<QPushButton>(d, "cmdOK"), Qt::LeftButton);
        });
    EXPECT_EQ(texts(list("lstDrives")), QStringList{"MAX (MB), Level:1"});
    // The drive count stays 1, so editing replaced the drive rather than adding one.
    EXPECT_EQ(editor->config().totalLogicalDriveCount(), 1);
}

TEST_F(KesRaidSetupTest, DeleteKeyAsksAndRenamesTheArraysThatFollow) {
    twoArrays();
    list("lstArrays")->setCurrentRow(0);
    // The Cancel answer means the array is kept, and both names remain.
    services.prompter.expect("Delete Confirmation",
                             "Are you sure you want to delete the selected RAID Array?",
                             Prompter::Cancel);
    releaseDelete("lstArrays");
    EXPECT_EQ(texts(list("lstArrays")), QStringList({"A", "B"}));

    // With Shift held the key does nothing.
    releaseDelete("lstArrays", Qt::ShiftModifier);
    EXPECT_EQ(services.prompter.shown().size(), 1u);

    services.prompter.expect("Delete Confirmation",
                             "Are you sure you want to delete the selected RAID Array?",
                             Prompter::Ok);
    releaseDelete("lstArrays");
    // Deleting A renames the array that follows: B becomes "A".
    EXPECT_EQ(texts(list("lstArrays")), QStringList{"A"});
    list("lstArrays")->setCurrentRow(0);
    // The renamed array keeps B's devices on channel 1, IDs 3 and 4. A's level-5 drive went with
    // A, so no drive remains anywhere.
    EXPECT_EQ(texts(list("lstDevices")), QStringList({"Channel: 1, ID: 3", "Channel: 1, ID: 4"}));
    EXPECT_TRUE(list("lstDrives")->count() == 0);
    EXPECT_EQ(editor->config().totalLogicalDriveCount(), 0);
    const ShownPrompt& asked = services.prompter.shown().back();
    EXPECT_EQ(asked.icon, Prompter::Icon::Question);
    // The delete question uses the question icon with OK and Cancel buttons.
    EXPECT_EQ(asked.buttons, Prompter::Ok | Prompter::Cancel);
}

TEST_F(KesRaidSetupTest, DeviceDriveAndHotSpareDeletionsAskTheirOwnQuestions) {
    twoArrays();
    inDialog(
        "KesRaidAddHotSpare", [&] { click("cmdAddHotSpare"); },
        [&](QWidget* d) { choosePair(d, 2, 2); });
    list("lstArrays")->setCurrentRow(0);
    // Rows are chosen by setCurrentRow here, not by mouse. The Delete key and the menu action work
    // on the current entry.
    list("lstDrives")->setCurrentRow(0);
    services.prompter.expect("Delete Confirmation",
                             "Are you sure you want to delete the selected Logical Drive?",
                             Prompter::Ok);
    releaseDelete("lstDrives");
    EXPECT_EQ(list("lstDrives")->count(), 0);
    list("lstDevices")->setCurrentRow(0);
    services.prompter.expect("Delete Confirmation",
                             "Are you sure you want to delete the selected Physical Device?",
                             Prompter::Ok);
    // The menu action raises the same confirmation as the Delete key.
    get<QAction>("mnuRaidDeleteDevice")->trigger();
    // Deleting the first device of A leaves IDs 1 and 2, in their order.
    EXPECT_EQ(texts(list("lstDevices")), QStringList({"Channel: 1, ID: 1", "Channel: 1, ID: 2"}));
    list("lstHotSpares")->setCurrentRow(0);
    services.prompter.expect("Delete Confirmation",
                             "Are you sure you want to delete the selected Hot Spare?",
                             Prompter::Ok);
    releaseDelete("lstHotSpares");
    EXPECT_EQ(list("lstHotSpares")->count(), 0);
    EXPECT_FALSE(get<QAction>("mnuRaidDeleteHotSpare")->isEnabled());
}

TEST_F(KesRaidSetupTest, EachListHasItsPopUpMenu) {
    twoArrays();
    inDialog(
        "KesRaidAddHotSpare", [&] { click("cmdAddHotSpare"); },
        [&](QWidget* d) { choosePair(d, 2, 2); });
    // A device is chosen so that its commands are on. The check after the loop shows that the
    // drive commands stay in their menu while off.
    list("lstDevices")->setCurrentRow(0);
    const std::pair<const char*, QStringList> cases[] = {
        {"lstArrays", {"Delete Array"}},
        {"lstDevices", {"Edit Physical Device", "Delete Physical Device"}},
        {"lstDrives", {"Edit Logical Drive", "Delete Logical Drive"}},
        {"lstHotSpares", {"Edit Hot Spare", "Delete Hot Spare"}},
    };
    // Each pass opens one list's menu through its signal and reads the action captions from inside
    // the menu's loop.
    for (const auto& [name, expected] : cases) {
        QStringList shown;
        bool seen = false;
        // The menu runs its own loop; read it and close it from there.
        QTimer::singleShot(0, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu) return;
            seen = true;
            for (const QAction* action : menu->actions())
                shown << action->text();
            menu->close();
        });
        // The point (5,5) only places the menu; the actions listed do not depend on which row it
        // falls on.
        emit list(name)->customContextMenuRequested(QPoint(5, 5));
        EXPECT_TRUE(seen) << name;
        EXPECT_EQ(shown, expected) << name;
    }
    // With no drive chosen its commands are there but off.
    EXPECT_FALSE(get<QAction>("mnuRaidEditDrive")->isEnabled());
    EXPECT_TRUE(get<QAction>("mnuRaidEditDevice")->isEnabled());
}

TEST_F(KesRaidSetupTest, PairsInUseAreRefusedWithTheirMessages) {
    twoArrays();
    services.prompter.expect("Cannot Add Physical Device",
                             "The Physical Device specified is already included in a RAID array "
                             "or configured as a Hot Spare",
                             Prompter::Cancel);
    // The first argument is the array's row, as in AddCommandsStopAtTheLimits, so this targets B
    // with 1/0, the pair held by A. The refusal is shown with OK and Cancel and an exclamation
    // icon, and it is a refusal whichever answer is given.
    EXPECT_FALSE(editor->addPhysicalDevice(1, 1, 0));
    EXPECT_EQ(services.prompter.shown().back().buttons, Prompter::Ok | Prompter::Cancel);
    EXPECT_EQ(services.prompter.shown().back().icon, Prompter::Icon::Exclamation);
    services.prompter.expect("Cannot Add Hot Spare",
                             "The Hot Spare specified is already included in a RAID array or "
                             "configured as a Hot Spare",
                             Prompter::Ok);
    // Channel 1, ID 4 is one of B's devices, so it cannot become a hot spare either.
    EXPECT_FALSE(editor->addHotSpare(1, 4));
    // Both refused calls left the configuration as it was: B still has two devices and there are
    // no spares.
    EXPECT_EQ(editor->config().getPhysicalDeviceCount(1), 2);
    EXPECT_EQ(editor->config().hotSpareCount(), 0);
}

TEST_F(KesRaidSetupTest, AddCommandsStopAtTheLimits) {
    // Arrays are named by letter in order, so the ninth is "I". After nine, the Add Array button
    // goes off.
    for (int i = 0; i < 9; ++i)
        click("cmdAddArray");
    EXPECT_EQ(list("lstArrays")->count(), 9);
    EXPECT_EQ(list("lstArrays")->item(8)->text(), QStringLiteral("I"));
    EXPECT_FALSE(get<QPushButton>("cmdAddArray")->isEnabled());
    for (int i = 0; i < 17; ++i)
        ASSERT_TRUE(editor->addPhysicalDevice(8, 1 + i / 16, i % 16));
    list("lstArrays")->setCurrentRow(8);
    // With seventeen devices in the chosen array, Add Physical Device goes off.
    EXPECT_FALSE(get<QPushButton>("cmdAddDevice")->isEnabled());
    for (int i = 0; i < 17; ++i)
        ASSERT_TRUE(editor->addHotSpare(3 + i / 16, i % 16));
    EXPECT_FALSE(get<QPushButton>("cmdAddHotSpare")->isEnabled());
    // Seventeen devices: an odd count, so no "1"; "5E" only while the array holds fewer
    // than two drives.
    for (int i = 0; i < 9; ++i)
        addDrive(10 + i, "0",
                 i < 2 ? QStringList({"0", "1E", "5", "5E"}) : QStringList({"0", "1E", "5"}));
    EXPECT_EQ(list("lstDrives")->count(), 9);
    // Nine drives in all disable Add Logical Drive.
    EXPECT_FALSE(get<QPushButton>("cmdAddDrive")->isEnabled());
    EXPECT_EQ(editor->config().totalLogicalDriveCount(), 9);
}

TEST_F(KesRaidSetupTest, AnUnsuitedDriveIsMarkedAndKeepsTheFileFromBeingWritten) {
    click("cmdAddArray");
    addDevice(1, 0);
    addDevice(1, 1);
    addDrive(200, "1", {"0", "1"});
    list("lstDevices")->setCurrentRow(1);
    // answer() queues an OK without checking the question text, and it confirms the device
    // deletion.
    services.prompter.answer(Prompter::Ok);
    releaseDelete("lstDevices");
    // With only one device left, the level-1 drive no longer suits the array, and both the drive
    // and its array are marked with " *".
    EXPECT_EQ(texts(list("lstArrays")), QStringList{"A *"});
    EXPECT_EQ(texts(list("lstDrives")), QStringList{"200 (MB), Level:1 *"});
    // One device: only level 0 is offered now.
    addDrive(100, "0", {"0"});

    // Saving stops at the unsuited drive, before any save dialog is shown or the RAID folder is
    // made. The message names drive 1 of A and counts the array's devices.
    services.prompter.expect(
        "RAID Direct Setup File Creation",
        "Logical drive 1 (Level:1) of RAID array A does not suit the array's 1 physical "
        "device(s).  Change its RAID level or the array's physical devices before saving.",
        Prompter::Ok);
    click("cmdOK");
    EXPECT_TRUE(services.files.requests().empty());
    EXPECT_TRUE(editor->isVisible());
    EXPECT_FALSE(QDir(raidFolder()).exists());
}

// Starts each write test from an existing site.rds holding known bytes and a valid two-array
// configuration, so any change to that file can be seen.
class KesRaidSetupWriteTest : public KesRaidSetupTest {
protected:
    // target is a member initialised before this constructor body runs, so it is already set when
    // the old file is written.
    KesRaidSetupWriteTest() {
        EXPECT_TRUE(QDir().mkpath(raidFolder()));
        QFile old(target);
        EXPECT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("previous\r\n");
        old.close();
        twoArrays();
    }
    QStringList raidEntries() const {
        // Hidden and system files are listed too, so any extra file left in the folder shows up in
        // the comparison.
        return QDir(raidFolder()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }
    const QString target = raidFolder() + QStringLiteral("/site.rds");
};

TEST_F(KesRaidSetupWriteTest, AFailedWriteIsReportedAndLeavesThePreviousFile) {
    // The fault callback gets each write step; returning ENOSPC at the Write step makes that step
    // fail as a full disk, and 0 lets the other steps go on.
    editor->setWriteFault([](WriteStep step) { return step == WriteStep::Write ? ENOSPC : 0; });
    services.files.choose(target);
    services.prompter.expect("RAID Direct Setup File Creation", "Insufficient disk space available",
                             Prompter::Ok);
    click("cmdOK");
    // The failed save left the earlier file's bytes and no other file in the folder, and the
    // editor stays open.
    EXPECT_EQ(readAll(target), QByteArray("previous\r\n"));
    EXPECT_EQ(raidEntries(), QStringList{"site.rds"});
    EXPECT_TRUE(editor->isVisible());

    // The same editor writes once the fault is gone.
    editor->setWriteFault({});
    services.files.choose(target);
    click("cmdOK");
    // Only the start of the file's header line is checked here.
    EXPECT_TRUE(readAll(target).startsWith("REM RAID Direct Setup (RDS) File created by KST 3.1"));
    EXPECT_FALSE(editor->isVisible());
}

TEST_F(KesRaidSetupWriteTest, AFolderThatVanishesBeforeTheWriteIsAMissingPath) {
    const QString folder = raidFolder();
    // The callback deletes the folder when the Create step begins and returns no error, so the
    // failure comes from the missing folder itself.
    editor->setWriteFault([folder](WriteStep step) {
        if (step == WriteStep::Create) QDir(folder).removeRecursively();
        return 0;
    });
    services.files.choose(target);
    services.prompter.expect("RAID Direct Setup File Creation",
                             "Directory or file error occurred.  Path does not exist.",
                             Prompter::Ok);
    click("cmdOK");
    EXPECT_FALSE(QDir(folder).exists());
    EXPECT_TRUE(editor->isVisible());
}

TEST_F(KesRaidSetupWriteTest, OnlyAPlainFileOfTheRaidFolderIsWritten) {
    const QString outside = systemBaseFolder() + QStringLiteral("/escape.rds");
    // Each path leaves the RAID folder or names a file below it: a parent reference with either
    // slash, a file beside the folder, and a subfolder.
    const QString paths[] = {
        raidFolder() + QStringLiteral("/../escape.rds"),
        outside,
        raidFolder() + QStringLiteral("/..\\escape.rds"),
        raidFolder() + QStringLiteral("/sub/x.rds"),
    };
    // The expectation is queued again for each path because each click consumes one answer.
    for (const QString& path : paths) {
        services.files.choose(path);
        services.prompter.expect("RAID Direct Setup File Creation", "Invalid file name",
                                 Prompter::Ok);
        click("cmdOK");
        EXPECT_TRUE(editor->isVisible()) << path.toStdString();
    }
    // None of the paths created a file outside the folder, and the existing site.rds kept its
    // bytes.
    EXPECT_FALSE(QFile::exists(outside));
    EXPECT_EQ(raidEntries(), QStringList{"site.rds"});
    EXPECT_EQ(readAll(target), QByteArray("previous\r\n"));
}

TEST_F(KesRaidSetupWriteTest, CancellingTheSaveDialogWritesNothingAndKeepsTheEditor) {
    // The scripted save dialog is cancelled, so no path comes back and no prompt is expected.
    services.files.cancel();
    click("cmdOK");
    EXPECT_EQ(readAll(target), QByteArray("previous\r\n"));
    EXPECT_TRUE(editor->isVisible());
}

TEST_F(KesRaidSetupTest, ARaidFolderThatCannotBeMadeIsReportedBeforeAnyDialog) {
    // A plain file at the RAID folder's path stops the folder from being made.
    QFile blocker(raidFolder()); // a file where the folder belongs
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    click("cmdAddArray");
    services.prompter.expect("RAID Direct Setup File Creation",
                             "Directory or file error occurred.  Path does not exist.",
                             Prompter::Ok);
    // The folder error is reported before any save dialog is asked for, and the editor stays open.
    click("cmdOK");
    EXPECT_TRUE(services.files.requests().empty());
    EXPECT_TRUE(editor->isVisible());
}

TEST_F(KesRaidSetupTest, CancelAsksBeforeLeaving) {
    click("cmdAddArray");
    services.prompter.expect("RAID Direct Setup Exit", "Exit without saving changes?",
                             Prompter::No);
    click("cmdCancel");
    EXPECT_TRUE(editor->isVisible());
    // The exit question uses Yes and No buttons and a question icon.
    EXPECT_EQ(services.prompter.shown().back().buttons, Prompter::Yes | Prompter::No);
    EXPECT_EQ(services.prompter.shown().back().icon, Prompter::Icon::Question);
    services.prompter.expect("RAID Direct Setup Exit", "Exit without saving changes?",
                             Prompter::Yes);
    // Answering Yes closes the editor as rejected without creating the RAID folder.
    click("cmdCancel");
    EXPECT_FALSE(editor->isVisible());
    EXPECT_EQ(editor->result(), QDialog::Rejected);
    EXPECT_FALSE(QDir(raidFolder()).exists());
}

TEST_F(KesRaidSetupTest, HelpOpensTheRaidTopic) {
    // Help sends one request for the "raid" topic to the browser service.
    click("cmdHelp");
    ASSERT_EQ(services.browser.helpRequests().size(), 1u);
    EXPECT_EQ(services.browser.helpRequests()[0].topic, QStringLiteral("raid"));
}

// The editor from the site window's Tools menu: a fresh configuration each time.
TEST(KesRaidSetupSite, ToolsMenuOpensAFreshEditorEachTime) {
    // This test builds its own fixture, scripted site and site window rather than using the editor
    // fixture.
    test::ConsoleFixture fixture;
    test::ScriptedSite site;
    site.attach(fixture.engine);
    fixture.context->systemBase = fixture.systemBaseFolder() + u'/';
    KesSite window(*fixture.context);
    // Installs the RAID setup command into the window so the Tools menu item can be looked up by
    // name.
    installRaidSetup(*fixture.context, window);
    window.activateFirstTime();
    QAction* item = window.findChild<QAction*>(QStringLiteral("mnuSiteToolsRaidSetupFile"));
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(item->isEnabled());
    // Each round sees an empty array list, even though the round before added an array, so every
    // trigger builds a new editor with a fresh configuration.
    for (int round = 0; round < 2; ++round) {
        ModalHandler handler([&](QWidget* modal) {
            ASSERT_EQ(modal->objectName(), QStringLiteral("KesRaidSetup"));
            auto* lists = modal->findChild<QListWidget*>(QStringLiteral("lstArrays"));
            EXPECT_EQ(lists->count(), 0) << "round " << round;
            QTest::mouseClick(modal->findChild<QPushButton*>(QStringLiteral("cmdAddArray")),
                              Qt::LeftButton);
            // The Yes is queued before Cancel is clicked, so the exit question is answered and the
            // modal closes, letting trigger() return.
            fixture.services.prompter.answer(Prompter::Yes);
            QTest::mouseClick(modal->findChild<QPushButton*>(QStringLiteral("cmdCancel")),
                              Qt::LeftButton);
        });
        item->trigger();
        EXPECT_TRUE(handler.handled());
    }
}

} // namespace
} // namespace kes
