/*
 * Tests the flash setup panel in its BIOS and embedded controller variants, running each
 * parameterised test once per entry of kVariants. The fixture points the system base at a scratch
 * folder, builds a fake diskette folder in a temporary directory, creates the panel for the
 * variant, and swaps in a volume lister that offers only that folder. Each test finds controls by
 * variant-specific object names, queues the prompter answers it expects before clicking, and then
 * checks that every answer was consumed and what the levels folder holds. A separate test checks
 * that the site's Tools menu opens each panel as a modal window.
 */
#include "console/errorreporter.h"
#include "console/kessite.h"
#include "support/files.h"
#include "support/gui/consolefixture.h"
#include "support/gui/modalhandler.h"
#include "support/gui/pictures.h"
#include "support/gui/qtprinters.h"
#include "support/gui/render.h"
#include "support/gui/scriptedsite.h"
#include "tools/kesflash.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cerrno>

namespace kes {
namespace {

// The expectations for one variant: the kind passed to the panel and the exact texts that titles,
// prompts and folders are compared against.
struct Variant {
    FlashKind kind;
    const char* n; // the short name in the control names
    const char* caption;
    const char* errorTitle;
    // Subfolder of the system base that holds one directory per flash level, for example
    // ".../BIOS/KQ13".
    const char* folder;
    const char* overwrite;
    const char* success;
};

// Two entries, so every TEST_P below runs twice, once as BIOS and once as EC.
const Variant kVariants[] = {
    {FlashKind::Bios, "BIOS", "BIOS Flash Setup", "Kestrane - BIOS Flash Setup Error", "BIOS",
     "Selected BIOS Flash directory exists.  Are you sure you want to overwrite its contents?",
     "BIOS Flash diskette copied successfully."},
    {FlashKind::Ec, "EC", "Embedded Controller Flash Setup",
     "Kestrane - Embedded Controller Flash Setup Error", "EC",
     "Selected Embedded Controler Flash directory exists.  Are you sure you want to overwrite "
     "its contents?",
     "Embedded Controller Flash diskette copied successfully."},
};

// Lets gtest print a parameter by its short name in failure messages instead of dumping the
// struct's bytes.
void PrintTo(const Variant& v, std::ostream* os) {
    *os << v.n;
}

class KesFlashTest : public ::testing::TestWithParam<Variant>, public test::ConsoleFixture {
protected:
    // The system base and its folder must exist before the panel is built, and the disk folder
    // must exist before the lister is first called.
    KesFlashTest() {
        context->systemBase = systemBaseFolder() + u'\\';
        QDir().mkpath(systemBaseFolder());
        makeDisk(QStringLiteral("disk"));
        panel = std::make_unique<KesFlash>(*context, GetParam().kind);
        // The lister captures this and returns a single source labelled FLASH13 whose path is the
        // temporary disk folder, so the drive combo starts with exactly one entry.
        panel->setVolumeLister([this] {
            flash::Source s;
            s.path = disk.filePath(QStringLiteral("disk"));
            s.label = QStringLiteral("FLASH13");
            s.text = QStringLiteral("FLASH13 (") + s.path + u')';
            return std::vector<flash::Source>{s};
        });
        panel->show();
    }
    // Drops any answers a test queued but did not consume. It runs before ConsoleFixture's
    // destructor, so leftovers from one test never reach the next.
    ~KesFlashTest() override {
        services.prompter.clearPendingAnswers();
        services.files.clearPendingAnswers();
    }

    // Layout is AUTOEXEC.BAT, a 2048-byte FLASH.EXE and UTIL/KQ13.ROM. The copy tests expect
    // AUTOEXEC.BAT to be left out of a level. ASSERT_TRUE inside a void helper only returns from
    // this helper, not from the test.
    void makeDisk(const QString& name) {
        const QString root = disk.filePath(name);
        QDir().mkpath(root + QStringLiteral("/UTIL"));
        ASSERT_TRUE(test::writeFile(root + QStringLiteral("/AUTOEXEC.BAT"), "flash\r\n"));
        ASSERT_TRUE(test::writeFile(root + QStringLiteral("/FLASH.EXE"), QByteArray(2048, 'f')));
        ASSERT_TRUE(test::writeFile(root + QStringLiteral("/UTIL/KQ13.ROM"), "rom"));
    }
    // The name of a control of this variant ("cmd%OK" gives cmdBIOSOK or cmdECOK).
    QString name(const char* pattern) const {
        // replace substitutes every '%', so a pattern with no '%' comes back unchanged.
        return QString::fromLatin1(pattern).replace(u'%', QString::fromLatin1(GetParam().n));
    }
    // Uses EXPECT rather than ASSERT, so a missing control is reported under its resolved name and
    // null is handed back to the caller.
    template <class T> T* get(const char* pattern) {
        T* found = panel->findChild<T*>(name(pattern));
        EXPECT_NE(found, nullptr) << name(pattern).toStdString();
        return found;
    }
    QLineEdit* level() { return get<QLineEdit>("txt%Level"); }
    QPushButton* ok() { return get<QPushButton>("cmd%OK"); }
    // Joined with '/', although the fixture sets systemBase with a trailing backslash.
    QString levels() const {
        return systemBaseFolder() + u'/' + QString::fromLatin1(GetParam().folder);
    }
    QString levelDir(const char* level) const {
        return levels() + u'/' + QString::fromLatin1(level);
    }
    // Queues an Ok answer for a prompt carrying the variant's error title and the given text.
    void expectError(const QString& text) {
        services.prompter.expect(QString::fromLatin1(GetParam().errorTitle), text, Prompter::Ok);
    }
    void expectSuccess() {
        services.prompter.expect(QString::fromLatin1(GetParam().caption),
                                 QString::fromLatin1(GetParam().success), Prompter::Ok);
    }
    // The levels folder holds exactly these entries (no temporary copies beside them).
    QStringList levelEntries() const {
        // Includes hidden entries and sorts by name, so a hidden temporary copy left beside a
        // level would make the comparison fail.
        return QDir(levels()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                                        QDir::Name);
    }

    // Holds the "disk" folder and any image files. It is deleted when the fixture is destroyed.
    QTemporaryDir disk;
    std::unique_ptr<KesFlash> panel;
};

TEST_P(KesFlashTest, NamesAndCaptionsOfItsVariant) {
    const Variant& v = GetParam();
    EXPECT_EQ(panel->objectName(), QStringLiteral("Kes") + QString::fromLatin1(v.n));
    EXPECT_EQ(panel->windowTitle(), QString::fromLatin1(v.caption));
    const struct {
        const char* control;
        const char* text;
    } labels[] = {
        {"lbl%DiskCaption", "Insert Flash diskette in diskette drive. Then select drive."},
        {"lbl%Disk", "&Disk:"},
        {"lbl%Level", "&Flash level:"},
    };
    for (const auto& l : labels)
        EXPECT_EQ(get<QLabel>(l.control)->text(), QString::fromLatin1(l.text)) << l.control;
    const struct {
        const char* control;
        const char* text;
    } buttons[] = {{"cmd%OK", "&Setup"}, {"cmd%Cancel", "Cancel"}, {"cmd%Help", "&Help"}};
    for (const auto& b : buttons)
        EXPECT_EQ(get<QPushButton>(b.control)->text(), QString::fromLatin1(b.text)) << b.control;
    EXPECT_NE(get<QComboBox>("cmb%DisketteDrives"), nullptr);
    // drvAllDrives must exist but stay hidden; only the combo is shown.
    EXPECT_FALSE(get<QComboBox>("drv%AllDrives")->isVisible());
    // No control keeps the other variant's name.
    const char* other = v.kind == FlashKind::Bios ? "EC" : "BIOS";
    // Fails on any name that has the other variant's tag without its own. Qt's internal "qt_"
    // children are skipped because their names are not the panel's.
    for (const QObject* child : panel->findChildren<QObject*>()) {
        const QString n = child->objectName();
        if (n.startsWith(QStringLiteral("qt_"))) continue;
        EXPECT_FALSE(n.contains(QString::fromLatin1(other)) &&
                     !n.contains(QString::fromLatin1(v.n)))
            << n.toStdString();
    }
    EXPECT_EQ(get<QComboBox>("cmb%DisketteDrives")->count(), 1);
    // Also renders the panel to a picture file named after the variant, such as KesBIOS.png.
    EXPECT_TRUE(renderToPng(panel.get(),
                            test::picturePath(QStringLiteral("Kes") + QString::fromLatin1(v.n) +
                                              QStringLiteral(".png"))));
}

TEST_P(KesFlashTest, TheLevelFieldTakesUpperCaseNamesAndSetupFollowsItsLength) {
    EXPECT_FALSE(ok()->isEnabled());
    // Typed keys pass through the field's filter: the leading '5' is dropped, the letters are
    // upper-cased, and '-' and the space are dropped, leaving "KQ13".
    QTest::keyClicks(level(), QStringLiteral("5kq-1 3"));
    EXPECT_EQ(level()->text(), QStringLiteral("KQ13"));
    EXPECT_TRUE(ok()->isEnabled());
    QTest::keyClicks(level(), QStringLiteral("_abc"));
    EXPECT_EQ(level()->text(), QStringLiteral("KQ13_ABC"));
    EXPECT_TRUE(ok()->isEnabled());
    QTest::keyClicks(level(), QStringLiteral("d"));
    EXPECT_EQ(level()->text(), QStringLiteral("KQ13_ABCD"));
    // Setup is enabled at 4 and 8 characters and disabled at 9 and when empty.
    EXPECT_FALSE(ok()->isEnabled());
    level()->clear();
    EXPECT_FALSE(ok()->isEnabled());
}

// Texts that reach the field around the key filter are checked again at Setup.
TEST_P(KesFlashTest, SetupRefusesALevelThatIsNoDirectoryName) {
    // setText bypasses the key filter, so names the filter would never let through still reach
    // Setup. Each is short enough to enable it and must be refused with "Invalid file name", and
    // no level may be created.
    for (const char* text : {"..", "A/B", "CON", "nul", "1ABC"}) {
        level()->setText(QString::fromLatin1(text));
        ASSERT_TRUE(ok()->isEnabled()) << text;
        expectError(QStringLiteral("Invalid file name"));
        QTest::mouseClick(ok(), Qt::LeftButton);
        EXPECT_EQ(services.prompter.pendingAnswers(), 0) << text;
    }
    EXPECT_EQ(levelEntries(), QStringList());
}

TEST_P(KesFlashTest, SetupCopiesTheDiskIntoANewLevel) {
    // Also set past the filter, yet the level is created as KQ_13. Somewhere on that path the name
    // is upper-cased and the space becomes an underscore.
    level()->setText(QStringLiteral("kq 13"));
    expectSuccess();
    QTest::mouseClick(ok(), Qt::LeftButton);
    EXPECT_EQ(services.prompter.pendingAnswers(), 0);
    EXPECT_EQ(levelEntries(), QStringList{QStringLiteral("KQ_13")});
    // AUTOEXEC.BAT from the disk is expected to be absent from the level.
    EXPECT_EQ(
        QDir(levelDir("KQ_13")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name),
        (QStringList{QStringLiteral("FLASH.EXE"), QStringLiteral("UTIL")}));
    EXPECT_EQ(test::contentOf(levelDir("KQ_13") + QStringLiteral("/UTIL/KQ13.ROM")), "rom");
    auto* bar = get<QProgressBar>("prg%Copy");
    // After a finished copy the progress bar sits at its maximum and Setup is enabled again.
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(ok()->isEnabled());
}

TEST_P(KesFlashTest, AnExistingLevelIsAskedAboutAndKeptUntilReplaced) {
    QDir().mkpath(levelDir("KQ13"));
    ASSERT_TRUE(test::writeFile(levelDir("KQ13") + QStringLiteral("/OLD.ROM"), "old"));
    level()->setText(QStringLiteral("KQ13"));
    const QString caption = QString::fromLatin1(GetParam().caption);
    // Cancel on the overwrite question must leave OLD.ROM untouched.
    services.prompter.expect(caption, QString::fromLatin1(GetParam().overwrite), Prompter::Cancel);
    QTest::mouseClick(ok(), Qt::LeftButton);
    ASSERT_FALSE(services.prompter.shown().empty());
    EXPECT_EQ(services.prompter.shown().back().icon, Prompter::Icon::Exclamation);
    EXPECT_EQ(services.prompter.shown().back().buttons, Prompter::Ok | Prompter::Cancel);
    EXPECT_EQ(test::contentOf(levelDir("KQ13") + QStringLiteral("/OLD.ROM")), "old");

    // OK with a copy that fails: the old level stays whole.
    panel->setCopyFault(
        [](const QString& f) { return f == QStringLiteral("UTIL/KQ13.ROM") ? ENOSPC : 0; });
    services.prompter.expect(caption, QString::fromLatin1(GetParam().overwrite), Prompter::Ok);
    expectError(QStringLiteral("Insufficient disk space available"));
    QTest::mouseClick(ok(), Qt::LeftButton);
    // Only KQ13 remains and it still holds OLD.ROM, so a failed copy leaves neither a temporary
    // folder nor a half-replaced level.
    EXPECT_EQ(levelEntries(), QStringList{QStringLiteral("KQ13")});
    EXPECT_EQ(test::contentOf(levelDir("KQ13") + QStringLiteral("/OLD.ROM")), "old");

    // OK with a copy that completes: replaced.
    panel->setCopyFault({});
    services.prompter.expect(caption, QString::fromLatin1(GetParam().overwrite), Prompter::Ok);
    expectSuccess();
    QTest::mouseClick(ok(), Qt::LeftButton);
    EXPECT_EQ(services.prompter.pendingAnswers(), 0);
    EXPECT_EQ(levelEntries(), QStringList{QStringLiteral("KQ13")});
    // The old level is replaced as a whole, not merged: OLD.ROM is gone and FLASH.EXE has arrived.
    EXPECT_FALSE(QFileInfo::exists(levelDir("KQ13") + QStringLiteral("/OLD.ROM")));
    EXPECT_TRUE(QFileInfo::exists(levelDir("KQ13") + QStringLiteral("/FLASH.EXE")));
}

TEST_P(KesFlashTest, AnOldLevelLeftInPartIsSaidBeforeTheSuccess) {
    QDir().mkpath(levelDir("KQ13") + QStringLiteral("/SUB"));
    ASSERT_TRUE(test::writeFile(levelDir("KQ13") + QStringLiteral("/SUB/HELD.ROM"), "held"));
    // Removing SUB/HELD.ROM from the old level fails with EBUSY, and the copy still goes ahead.
    panel->setRemoveFault(
        [](const QString& f) { return f == QStringLiteral("SUB/HELD.ROM") ? EBUSY : 0; });
    level()->setText(QStringLiteral("KQ13"));
    const QString caption = QString::fromLatin1(GetParam().caption);
    services.prompter.expect(caption, QString::fromLatin1(GetParam().overwrite), Prompter::Ok);
    services.prompter.expect(
        caption, QStringLiteral("Invalid Directory found while removing subdirectories"),
        Prompter::Ok);
    expectSuccess();
    QTest::mouseClick(ok(), Qt::LeftButton);
    EXPECT_EQ(services.prompter.pendingAnswers(), 0);
    // Three prompts in order: the overwrite question, then the removal message with no icon and
    // only Ok, then the success message.
    ASSERT_EQ(services.prompter.shown().size(), 3u);
    EXPECT_EQ(services.prompter.shown()[1].icon, Prompter::Icon::None);
    EXPECT_EQ(services.prompter.shown()[1].buttons, Prompter::Ok);
    EXPECT_TRUE(QFileInfo::exists(levelDir("KQ13") + QStringLiteral("/FLASH.EXE")));
}

TEST_P(KesFlashTest, ARemovedDiskIsReportedWhenChosenAndAtSetup) {
    // The source folder is deleted after the panel has already listed it.
    ASSERT_TRUE(QDir(disk.filePath(QStringLiteral("disk"))).removeRecursively());
    const QString notReady = QStringLiteral(
        "The disk drive is not ready.  Ensure that the diskette is correctly inserted in the "
        "drive.");
    expectError(notReady);
    // Emitting activated directly stands in for the user choosing the drive; the not-ready error
    // is expected both here and again at Setup.
    emit get<QComboBox>("cmb%DisketteDrives")->activated(0);
    level()->setText(QStringLiteral("KQ13"));
    expectError(notReady);
    QTest::mouseClick(ok(), Qt::LeftButton);
    EXPECT_EQ(services.prompter.pendingAnswers(), 0);
    EXPECT_EQ(levelEntries(), QStringList());
}

TEST_P(KesFlashTest, ADisketteImageIsChosenAndCopied) {
    const QString image = disk.filePath(QStringLiteral("flash.ima"));
    QProcess mk;
    // Creates a 1.44 MB FAT image labelled KQ13 with mformat, then copies the disk files into it
    // with mcopy -s, which recurses into UTIL. Both tools must be on the PATH, or these asserts
    // stop the test.
    mk.start(QStringLiteral("mformat"),
             {QStringLiteral("-C"), QStringLiteral("-f"), QStringLiteral("1440"),
              QStringLiteral("-v"), QStringLiteral("KQ13"), QStringLiteral("-i"), image,
              QStringLiteral("::")});
    ASSERT_TRUE(mk.waitForFinished() && mk.exitCode() == 0);
    mk.start(QStringLiteral("mcopy"),
             {QStringLiteral("-s"), QStringLiteral("-i"), image,
              disk.filePath(QStringLiteral("disk/AUTOEXEC.BAT")),
              disk.filePath(QStringLiteral("disk/FLASH.EXE")),
              disk.filePath(QStringLiteral("disk/UTIL")), QStringLiteral("::/")});
    ASSERT_TRUE(mk.waitForFinished() && mk.exitCode() == 0);
    ASSERT_TRUE(test::writeFile(disk.filePath(QStringLiteral("plain.img")), "not a diskette"));

    // Not a FAT diskette: reported, not listed.
    services.files.choose(disk.filePath(QStringLiteral("plain.img")));
    expectError(QStringLiteral("I/O device error occurred."));
    QTest::mouseClick(get<QPushButton>("cmd%Image"), Qt::LeftButton);
    auto* drives = get<QComboBox>("cmb%DisketteDrives");
    EXPECT_EQ(drives->count(), 1);

    services.files.choose(image);
    QTest::mouseClick(get<QPushButton>("cmd%Image"), Qt::LeftButton);
    // A valid image is appended after the lister's entry and selected. Its text is built from the
    // file name and the volume label.
    ASSERT_EQ(drives->count(), 2);
    EXPECT_EQ(drives->currentIndex(), 1);
    EXPECT_EQ(drives->currentText(), QStringLiteral("Image: flash.ima (KQ13)"));
    EXPECT_EQ(services.files.requests().back().title, QStringLiteral("Open Flash Diskette Image"));

    level()->setText(QStringLiteral("KQ13"));
    expectSuccess();
    QTest::mouseClick(ok(), Qt::LeftButton);
    EXPECT_EQ(services.prompter.pendingAnswers(), 0);
    // Copying from the image gives the same level contents as copying from a folder.
    EXPECT_EQ(QDir(levelDir("KQ13")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name),
              (QStringList{QStringLiteral("FLASH.EXE"), QStringLiteral("UTIL")}));
}

TEST_P(KesFlashTest, HelpOpensTheFlashTopic) {
    QTest::mouseClick(get<QPushButton>("cmd%Help"), Qt::LeftButton);
    ASSERT_EQ(services.browser.helpRequests().size(), 1u);
    // Exactly one help request, for the "flash" topic.
    EXPECT_EQ(services.browser.helpRequests()[0].topic, QStringLiteral("flash"));
}

// Test instances are suffixed with the variant's short name, such as .../BIOS and .../EC.
INSTANTIATE_TEST_SUITE_P(Variants, KesFlashTest, ::testing::ValuesIn(kVariants),
                         [](const auto& info) { return std::string(info.param.n); });

// The Tools menu: both items open their own panel; the hidden item stays hidden.
TEST(KesFlashSite, ToolsMenuOpensEachPanel) {
    test::ConsoleFixture fixture;
    test::ScriptedSite site;
    site.attach(fixture.engine);
    // Here the system base ends in '/', unlike the backslash used in KesFlashTest.
    fixture.context->systemBase = fixture.systemBaseFolder() + u'/';
    KesSite window(*fixture.context);
    // installFlashSetup adds the Tools menu items before the window is first activated.
    installFlashSetup(*fixture.context, window);
    window.activateFirstTime();
    EXPECT_FALSE(window.findChild<QAction*>(QStringLiteral("mnuSiteToolsBIOS"))->isVisible());
    const struct {
        const char* item;
        const char* panel;
    } cases[] = {{"mnuSiteToolsBIOSAltDiskette", "KesBIOS"}, {"mnuSiteToolsECFlash", "KesEC"}};
    for (const auto& c : cases) {
        QAction* item = window.findChild<QAction*>(QString::fromLatin1(c.item));
        ASSERT_NE(item, nullptr) << c.item;
        EXPECT_TRUE(item->isEnabled()) << c.item;
        // The handler receives the modal panel, checks its object name and closes it, so trigger()
        // can return.
        ModalHandler handler([&](QWidget* modal) {
            EXPECT_EQ(modal->objectName(), QString::fromLatin1(c.panel));
            modal->close();
        });
        item->trigger();
        // handled() is true only if a modal window actually appeared for this item.
        EXPECT_TRUE(handler.handled()) << c.item;
    }
}

} // namespace
} // namespace kes
