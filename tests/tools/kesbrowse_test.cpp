/*
 * Checks the folder and file chooser in two layers. First, the accept rules
 * directoryChoiceAccepted and fileChoiceAccepted are called directly on path strings. Then the
 * KesBrowse dialog runs on a console fixture whose system base holds IMAGES/W2K and the two empty
 * files DOSIMG.SYS and BOOTCONF.SYS. The dialog tests find widgets by object name and drive them
 * with emitted signals or QTest key and mouse events. They check the path text, the tree's current
 * item, the OK button's state and the dialog result.
 */
#include "support/gui/consolefixture.h"
#include "support/gui/pictures.h"
#include "support/gui/render.h"
#include "tools/browserules.h"
#include "tools/kesbrowse.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFocusEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace kes {
namespace {

// Every case is measured against a base ending in a backslash. The match ignores letter case and
// the trailing separator, and "." and ".." are resolved before comparing. So IMAGES\..\BIOS is the
// refused BIOS folder, while KST\..\KST\X lands back inside and passes. BIOSFILES passes because
// only BIOS itself and what lies below it is refused. KSTX, another share, an empty path, and a
// path with the base buried after a drive prefix are all outside.
TEST(BrowseRules, DirectoryModeAcceptsInsideTheBaseButNotItsBiosFolder) {
    const QString base = QStringLiteral("\\\\Srv\\KST\\");
    const std::pair<const char*, bool> cases[] = {
        {"\\\\Srv\\KST\\", true},
        {"\\\\srv\\kst", true},
        {"\\\\Srv\\KST\\IMAGES\\W2K", true},
        {"\\\\Srv\\KST\\BIOSFILES", true},
        {"\\\\Srv\\KST\\BIOS", false},
        {"\\\\Srv\\KST\\bios\\X", false},
        {"\\\\Srv\\KST\\.\\BIOS\\", false},
        {"\\\\Srv\\KST\\IMAGES\\..\\BIOS", false},
        {"\\\\Srv\\KST\\..\\RPL", false},
        {"\\\\Srv\\KST\\..\\KST\\X", true},
        {"\\\\Srv\\RPL\\", false},
        {"\\\\Other\\KST\\", false},
        {"C:\\x\\\\Srv\\KST\\", false},
        {"\\\\Srv\\KSTX", false},
        {"", false},
    };
    for (const auto& [path, accepted] : cases)
        EXPECT_EQ(directoryChoiceAccepted(QString::fromLatin1(path), base), accepted) << path;
}

// Only the name BOOTCONF.SYS is refused, whatever its letter case and even behind a folder prefix;
// a longer name such as BOOTCONF.SYS2 is an ordinary file.
TEST(BrowseRules, FileModeRefusesBootconfInAnyCase) {
    const std::pair<const char*, bool> cases[] = {
        {"BOOTCONF.SYS", false},      {"bootconf.sys", false}, {"BootConf.Sys", false},
        {"DOS\\bootconf.sys", false}, {"BOOTCONF.SYS2", true}, {"DOSIMG.SYS", true},
    };
    for (const auto& [name, accepted] : cases)
        EXPECT_EQ(fileChoiceAccepted(QString::fromLatin1(name)), accepted) << name;
}

// Opening each QFile for writing creates an empty file, closed when the QFile leaves scope at the
// end of the constructor. systemBase gets a trailing '/', so the tests append relative parts to it
// directly.
class KesBrowseTest : public ::testing::Test, public test::ConsoleFixture {
protected:
    KesBrowseTest() {
        QDir().mkpath(systemBaseFolder() + QStringLiteral("/IMAGES/W2K"));
        QFile file(systemBaseFolder() + QStringLiteral("/IMAGES/DOSIMG.SYS"));
        file.open(QIODevice::WriteOnly);
        QFile boot(systemBaseFolder() + QStringLiteral("/IMAGES/BOOTCONF.SYS"));
        boot.open(QIODevice::WriteOnly);
        context->systemBase = systemBaseFolder() + u'/';
    }
};

// Walks every item of the tree in order and returns the first whose first column equals the label,
// or nullptr. Matching is by label only, so of two folders with the same name the first one found
// wins.
QTreeWidgetItem* findDir(QTreeWidget* tree, const QString& label) {
    for (QTreeWidgetItemIterator it(tree); *it; ++it)
        if ((*it)->text(0) == label) return *it;
    return nullptr;
}

// In directory mode the file list stays hidden. Clicking W2K writes its full path, with
// backslashes and a closing backslash, into the field. Typed paths are checked as they are typed.
// BIOS disables OK, yet the tree still selects it. IMAGES/W2K/NEW does not exist, so the tree
// falls back to W2K, the longest part that does exist.
TEST_F(KesBrowseTest, DirectoryModeListsFoldersAndChecksTheTypedPath) {
    KesBrowse browse(*context, KesBrowse::Mode::Directory);
    browse.setPrompt(QStringLiteral("Choose a folder"));
    browse.open(QString());
    auto* dirs = browse.findChild<QTreeWidget*>(QStringLiteral("dirBrws"));
    auto* ok = browse.findChild<QPushButton*>(QStringLiteral("cmdBrwsOK"));
    auto* text = browse.findChild<QLineEdit*>(QStringLiteral("txtBrws"));
    EXPECT_TRUE(browse.findChild<QListWidget*>(QStringLiteral("lstBrws"))->isHidden());
    EXPECT_EQ(ok->text(), QStringLiteral("&OK"));
    ASSERT_NE(findDir(dirs, QStringLiteral("BIOS")), nullptr);
    ASSERT_NE(findDir(dirs, QStringLiteral("W2K")), nullptr);

    QTreeWidgetItem* w2k = findDir(dirs, QStringLiteral("W2K"));
    dirs->scrollToItem(w2k);
    emit dirs->itemClicked(w2k, 0);
    EXPECT_EQ(text->text(), context->systemBase + QStringLiteral("IMAGES\\W2K\\"));
    EXPECT_TRUE(ok->isEnabled());

    text->clear();
    // Typed key by key rather than set, so the field's edit handling runs as it would for a user.
    QTest::keyClicks(text, context->systemBase + QStringLiteral("BIOS"));
    EXPECT_FALSE(ok->isEnabled());
    EXPECT_EQ(dirs->currentItem()->text(0), QStringLiteral("BIOS"));
    text->clear();
    QTest::keyClicks(text, context->systemBase + QStringLiteral("IMAGES/W2K/NEW"));
    EXPECT_TRUE(ok->isEnabled());
    EXPECT_EQ(dirs->currentItem()->text(0), QStringLiteral("W2K")) << "the longest existing part";
    EXPECT_TRUE(renderToPng(&browse, test::picturePath(QStringLiteral("KesBrowse-dir.png"))));
}

// The list shows the two files of IMAGES and no folders. A double click on BOOTCONF.SYS leaves the
// dialog open and OK disabled, while one on DOSIMG.SYS accepts the dialog. The chosen text is then
// the bare file name, not a path.
TEST_F(KesBrowseTest, FileModeRefusesBootconfAndDoubleClickActsAsOk) {
    KesBrowse browse(*context, KesBrowse::Mode::File);
    browse.open(context->systemBase + QStringLiteral("IMAGES"));
    auto* files = browse.findChild<QListWidget*>(QStringLiteral("lstBrws"));
    auto* ok = browse.findChild<QPushButton*>(QStringLiteral("cmdBrwsOK"));
    ASSERT_EQ(files->count(), 2);
    EXPECT_FALSE(files->isHidden());
    EXPECT_TRUE(renderToPng(&browse, test::picturePath(QStringLiteral("KesBrowse-file.png"))));

    // Shown first, so that the accept on double click can be seen as the dialog becoming hidden.
    browse.show();
    QListWidgetItem* boot = files->findItems(QStringLiteral("BOOTCONF.SYS"), Qt::MatchExactly)[0];
    emit files->itemDoubleClicked(boot);
    EXPECT_TRUE(browse.isVisible()) << "refused without a message";
    EXPECT_FALSE(ok->isEnabled());
    QListWidgetItem* image = files->findItems(QStringLiteral("DOSIMG.SYS"), Qt::MatchExactly)[0];
    emit files->itemDoubleClicked(image);
    EXPECT_FALSE(browse.isVisible());
    EXPECT_EQ(browse.result(), QDialog::Accepted);
    EXPECT_EQ(browse.chosenText(), QStringLiteral("DOSIMG.SYS"));
}

// The path field selects its whole text when it receives the focus, so a new path replaces
// the old one; after a click the selection comes once the click has placed the caret.
TEST_F(KesBrowseTest, ThePathFieldSelectsItsTextOnFocus) {
    // Each focus reason gets a fresh dialog, so a selection left by one pass cannot satisfy the
    // next.
    for (const Qt::FocusReason reason :
         {Qt::OtherFocusReason, Qt::TabFocusReason, Qt::MouseFocusReason}) {
        SCOPED_TRACE(int(reason));
        KesBrowse browse(*context, KesBrowse::Mode::Directory);
        const QString path = context->systemBase + QStringLiteral("IMAGES\\");
        browse.open(path);
        auto* text = browse.findChild<QLineEdit*>(QStringLiteral("txtBrws"));
        // Clearing the selection and parking the caret at 3 means any selection seen afterwards
        // comes from the focus handling alone.
        text->deselect();
        text->setCursorPosition(3);
        QFocusEvent focus(QEvent::FocusIn, reason);
        QCoreApplication::sendEvent(text, &focus);
        if (reason == Qt::MouseFocusReason) {
            // The press that gave the focus places the caret after the focus event.
            QTest::mouseClick(text, Qt::LeftButton, {}, QPoint(4, text->height() / 2));
            // Lets anything queued by the focus event or the click run before the selection is
            // read.
            QCoreApplication::processEvents();
        }
        EXPECT_EQ(text->selectedText(), path);
    }
}

// A zero-delay timer fires only once an event loop runs, so the Cancel click lands while choose is
// waiting for an answer; choose then yields no value.
TEST_F(KesBrowseTest, CancelChoosesNothing) {
    KesBrowse browse(*context, KesBrowse::Mode::Directory);
    QTimer::singleShot(0, &browse, [&browse] {
        browse.findChild<QPushButton*>(QStringLiteral("cmdBrwsCancel"))->click();
    });
    EXPECT_EQ(browse.choose(context->systemBase), std::nullopt);
}

} // namespace
} // namespace kes
