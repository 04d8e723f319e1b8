/*
 * Exercises the Qt-backed services behind the console's Prompter, file dialogs, terminator,
 * program launcher and help browser, each against real widgets, files or processes. Tests that
 * open a modal box or dialog first install a ModalHandler whose lambda gets the modal widget while
 * the service call is blocked in it. The lambda checks what the widget shows and then ends it
 * itself, by clicking, accepting, rejecting, closing or deleting its owner. Temporary folders give
 * the dialog, launcher and help tests real paths, and ModalPanel stands in for an open
 * application-modal panel.
 */
#include "console/realservices.h"

#include "support/gui/modalhandler.h"
#include "support/gui/scriptedservices.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>

namespace kes {
namespace {

using Icon = Prompter::Icon;

// ---- Message boxes ----

struct RealPromptCase {
    // Label that PrintTo writes, so each parameterised case is named in the test output instead of
    // being shown as raw bytes.
    const char* what;
    Icon icon;
    Prompter::Buttons buttons;
    Prompter::Button defaultButton;
    // The Qt icon, button set and default the box must show for the Prompter values above them.
    QMessageBox::Icon qtIcon;
    QMessageBox::StandardButtons qtButtons;
    QMessageBox::StandardButton qtDefault;
    QMessageBox::StandardButton click; // NoButton: close the box without a button
    // What show must return once the box is clicked or closed as given in click.
    Prompter::Button expected;
};

// Found by gtest through argument-dependent lookup in this namespace and used when a case is
// printed.
void PrintTo(const RealPromptCase& c, std::ostream* os) {
    *os << c.what;
}

class RealPrompterTest : public ::testing::TestWithParam<RealPromptCase> {};

TEST_P(RealPrompterTest, ShowsTheBoxAndReturnsTheButtonPressed) {
    const RealPromptCase& c = GetParam();
    const QString title = QStringLiteral("Kestrane - Remove");
    // The bold tags and the ampersand only stay visible if the box uses plain text, which the
    // textFormat check below relies on.
    const QString text = QStringLiteral("Remove <b>lab-2</b> & its 3 systems?");

    // Shows the handler really ran; if no box ever opened, every expectation inside the lambda
    // would be skipped silently.
    bool sawBox = false;
    ModalHandler handler([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        // ASSERT_NE in the lambda only returns from the lambda, so for a widget that is not a box
        // sawBox stays false and the check after show fails.
        ASSERT_NE(box, nullptr);
        sawBox = true;
        EXPECT_EQ(box->windowTitle(), title);
        EXPECT_EQ(box->text(), text);
        EXPECT_EQ(box->textFormat(), Qt::PlainText) << "markup in a message must show as is";
        EXPECT_EQ(box->icon(), c.qtIcon);
        EXPECT_EQ(box->standardButtons(), c.qtButtons);
        // The cast puts both sides in the same pointer type, because defaultButton returns a
        // QPushButton and button returns a QAbstractButton.
        EXPECT_EQ(static_cast<QAbstractButton*>(box->defaultButton()), box->button(c.qtDefault));
        // Closing without a button tests which answer show picks for a close, for example Cancel
        // when Cancel is offered and No for a Yes/No box.
        if (c.click == QMessageBox::NoButton)
            box->close();
        else
            box->button(c.click)->click();
    });

    RealPrompter prompter;
    EXPECT_EQ(prompter.show(c.icon, title, text, c.buttons, c.defaultButton), c.expected);
    EXPECT_TRUE(sawBox);
}

// In the fallback case the default Ok is not among Yes|No, so the box must make the first button,
// Yes, its default, and clicking No gives No. With no buttons the box offers only Ok, and closing
// it answers Ok.
INSTANTIATE_TEST_SUITE_P(
    Cases, RealPrompterTest,
    ::testing::Values(
        RealPromptCase{"question, yes pressed", Icon::Question, Prompter::Yes | Prompter::No,
                       Prompter::No, QMessageBox::Question, QMessageBox::Yes | QMessageBox::No,
                       QMessageBox::No, QMessageBox::Yes, Prompter::Yes},
        RealPromptCase{"exclamation, ok", Icon::Exclamation, Prompter::Ok, Prompter::Ok,
                       QMessageBox::Warning, QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Ok,
                       Prompter::Ok},
        RealPromptCase{"critical, ignore pressed", Icon::Critical,
                       Prompter::Abort | Prompter::Retry | Prompter::Ignore, Prompter::Retry,
                       QMessageBox::Critical,
                       QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore,
                       QMessageBox::Retry, QMessageBox::Ignore, Prompter::Ignore},
        RealPromptCase{"information, closed", Icon::Information, Prompter::Ok | Prompter::Cancel,
                       Prompter::Ok, QMessageBox::Information,
                       QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok,
                       QMessageBox::NoButton, Prompter::Cancel},
        RealPromptCase{"no icon, retry/cancel closed", Icon::None,
                       Prompter::Retry | Prompter::Cancel, Prompter::Retry, QMessageBox::NoIcon,
                       QMessageBox::Retry | QMessageBox::Cancel, QMessageBox::Retry,
                       QMessageBox::NoButton, Prompter::Cancel},
        RealPromptCase{"yes/no closed answers no", Icon::Question, Prompter::Yes | Prompter::No,
                       Prompter::Yes, QMessageBox::Question, QMessageBox::Yes | QMessageBox::No,
                       QMessageBox::Yes, QMessageBox::NoButton, Prompter::No},
        RealPromptCase{"default not offered falls back to the first button", Icon::Question,
                       Prompter::Yes | Prompter::No, Prompter::Ok, QMessageBox::Question,
                       QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes, QMessageBox::No,
                       Prompter::No},
        RealPromptCase{"no buttons means ok",
                       Icon::Information,
                       {},
                       Prompter::NoButton,
                       QMessageBox::Information,
                       QMessageBox::Ok,
                       QMessageBox::Ok,
                       QMessageBox::NoButton,
                       Prompter::Ok}));

// ---- File dialogs ----

class RealFileDialogsTest : public ::testing::Test {
protected:
    // Stops the test before any dialog opens if the temporary folder could not be made.
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    QString path(const QString& name) const { return QDir(dir.path()).filePath(name); }

    // Each test gets a fresh folder, which QTemporaryDir removes with the fixture.
    QTemporaryDir dir;
    RealFileDialogs dialogs;
    // Two filters joined by ";;", which the save test expects the dialog to list as two separate
    // name filters.
    const QString filter = QStringLiteral("Lists (*.csv);;All files (*)");
};

TEST_F(RealFileDialogsTest, SaveAppendsTheDefaultExtension) {
    ModalHandler handler([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Export the list"));
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
        // Compared as QFileInfo so different spellings of the same folder path do not fail the
        // test.
        EXPECT_EQ(QFileInfo(dialog->directory().absolutePath()), QFileInfo(dir.path()));
        EXPECT_EQ(dialog->nameFilters(),
                  (QStringList{QStringLiteral("Lists (*.csv)"), QStringLiteral("All files (*)")}));
        // Typed without an extension, so the ".csv" default suffix passed to saveFile must turn it
        // into report.csv.
        dialog->selectFile(QStringLiteral("report"));
        static_cast<QDialog*>(dialog)->accept(); // QFileDialog hides accept()
    });
    const std::optional<QString> chosen = dialogs.saveFile(
        QStringLiteral("Export the list"), filter, QStringLiteral(".csv"), dir.path());
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(QFileInfo(*chosen), QFileInfo(path(QStringLiteral("report.csv"))));
}

TEST_F(RealFileDialogsTest, OpenReturnsTheChosenFile) {
    // Created empty before the dialog opens, so the open dialog has an existing file to select and
    // accept.
    QFile file(path(QStringLiteral("lab.csv")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();

    ModalHandler handler([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Import"));
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptOpen);
        dialog->selectFile(QStringLiteral("lab.csv"));
        static_cast<QDialog*>(dialog)->accept(); // QFileDialog hides accept()
    });
    const std::optional<QString> chosen =
        dialogs.openFile(QStringLiteral("Import"), filter, QStringLiteral("csv"), dir.path());
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(QFileInfo(*chosen), QFileInfo(file.fileName()));
}

TEST_F(RealFileDialogsTest, CancelIsNoChoice) {
    // Nothing is captured because the lambda only rejects, which openFile must turn into nullopt
    // rather than a path.
    ModalHandler handler([](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        dialog->reject();
    });
    EXPECT_EQ(dialogs.openFile(QStringLiteral("Import"), filter, QString(), dir.path()),
              std::nullopt);
}

TEST_F(RealFileDialogsTest, ChooseFolderReturnsTheFolder) {
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("images")));
    ModalHandler handler([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Image folder"));
        EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
        // In Directory mode the accepted choice is the dialog's current folder, so moving into
        // images is what selects it.
        dialog->setDirectory(path(QStringLiteral("images")));
        static_cast<QDialog*>(dialog)->accept(); // QFileDialog hides accept()
    });
    const std::optional<QString> chosen =
        dialogs.chooseFolder(QStringLiteral("Image folder"), dir.path());
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(QFileInfo(*chosen), QFileInfo(path(QStringLiteral("images"))));
}

// ---- Ending the program ----

TEST(RealTerminatorDeathTest, WithoutEventLoopEndsAtOnce) {
    // The threadsafe style re-runs the test binary for the child instead of forking a process that
    // may already hold Qt threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With no event loop running, endProgram must leave the process at once with the code it was
    // given.
    EXPECT_EXIT(RealTerminator().endProgram(3), ::testing::ExitedWithCode(3), "");
}

// With the event loop running, the loop ends with the code and the program carries on after it.
TEST(RealTerminatorDeathTest, WithEventLoopEndsTheLoop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The timer fires once exec is running, and endProgram(7) makes exec return 7. The child then
    // exits with 100 + 7 = 107, which shows the code after the loop ran; exiting directly would
    // have given 7.
    EXPECT_EXIT(
        {
            QTimer::singleShot(0, [] { RealTerminator().endProgram(7); });
            std::exit(100 + QCoreApplication::exec());
        },
        ::testing::ExitedWithCode(107), "");
}

// ---- Starting programs ----

TEST(RealProgramLauncher, PassesArgumentsVerbatimInTheWorkingDirectory) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Spaces, a semicolon, a command substitution and quotes would split the name or run commands
    // if passed through a shell, so one file with exactly this name shows the argument reached
    // touch unchanged.
    const QString name = QStringLiteral("a b;c $(echo d) 'e'");
    ASSERT_TRUE(RealProgramLauncher().startProgram(QStringLiteral("touch"), {name}, dir.path()));

    const QString expected = QDir(dir.path()).filePath(name);
    // The program runs on its own, so the test polls for up to five seconds, and qWait keeps
    // processing events between checks.
    QDeadlineTimer deadline(5000);
    while (!QFileInfo::exists(expected) && !deadline.hasExpired())
        QTest::qWait(20);
    EXPECT_TRUE(QFileInfo::exists(expected));
    // Exactly one file in the folder rules out touch having received the name in split pieces.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{name});
}

TEST(RealProgramLauncher, MissingProgramIsReported) {
    // A program path that does not exist must make startProgram return false instead of succeeding
    // quietly.
    EXPECT_FALSE(RealProgramLauncher().startProgram(QStringLiteral("/nonexistent/kestrane-helper"),
                                                    {}, QString()));
}

// ---- Owners of boxes and help ----

// A window made application-modal and shown: what an open modal panel is to the console.
struct ModalPanel {
    ModalPanel() {
        panel->setWindowModality(Qt::ApplicationModal);
        panel->setWindowTitle(QStringLiteral("Kestrane - Panel"));
        panel->show();
    }
    // The QPointer is null if the panel was already deleted, as in the owner-goes-away test, and
    // deleting null does nothing.
    ~ModalPanel() { delete panel.data(); }
    QPointer<QWidget> panel = new QWidget;
};

TEST(RealPrompter, ABoxBelongsToTheOpenModalPanel) {
    ModalPanel open;
    QWidget* owner = nullptr;
    ModalHandler handler([&](QWidget* modal) {
        // Records the box's parent while it is open, so the test can check it was the modal panel.
        owner = modal->parentWidget();
        qobject_cast<QMessageBox*>(modal)->button(QMessageBox::Ok)->click();
    });
    RealPrompter prompter;
    EXPECT_EQ(prompter.show(Icon::Information, QStringLiteral("Kestrane"), QStringLiteral("Hello."),
                            Prompter::Ok, Prompter::Ok),
              Prompter::Ok);
    EXPECT_EQ(owner, open.panel.data());
}

TEST(RealPrompter, ABoxWhoseOwnerGoesAwayAnswersAsIfClosed) {
    ModalPanel open;
    // Deleting the panel while its box is open also deletes the box as a Qt child, and show must
    // then answer Cancel as for a close.
    ModalHandler handler([&](QWidget*) { delete open.panel.data(); });
    RealPrompter prompter;
    EXPECT_EQ(prompter.show(Icon::Question, QStringLiteral("Kestrane"), QStringLiteral("Go on?"),
                            Prompter::Ok | Prompter::Cancel, Prompter::Ok),
              Prompter::Cancel);
    // The QPointer became null, which shows the panel really was deleted while the box was up.
    EXPECT_TRUE(open.panel.isNull());
}

class RealBrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        write(QStringLiteral("index.html"), "<html><head><title>Contents</title></head></html>");
        // The h2 with id "list" gives the "server#list" topic a fragment to land on.
        write(QStringLiteral("server.html"),
              "<html><head><title>Choosing the server</title></head><body><p>Pick one.</p>"
              "<h2 id=\"list\">The list</h2></body></html>");
    }
    // An ASSERT here only returns from write; the file is flushed and closed when QFile goes out
    // of scope.
    void write(const QString& name, const QByteArray& text) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    QString index() const { return dir.filePath(QStringLiteral("index.html")); }

    QTemporaryDir dir;
    RealBrowser browser;
};

TEST_F(RealBrowserTest, HelpShowsTheTopicsPageInTheHelpWindow) {
    EXPECT_EQ(browser.helpWindow(), nullptr);
    // The topic resolves beside the index page: "server#list" opens server.html in the index's
    // folder with fragment "list".
    EXPECT_TRUE(browser.showHelp(index(), QStringLiteral("server#list")));
    HelpWindow* window = browser.helpWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    // Shown with no panel open, so the help window is a top-level window with no parent.
    EXPECT_EQ(window->parentWidget(), nullptr);
    EXPECT_EQ(window->page().toLocalFile(), dir.filePath(QStringLiteral("server.html")));
    EXPECT_EQ(window->page().fragment(), QStringLiteral("list"));
    EXPECT_TRUE(window->browser()->toPlainText().contains(QStringLiteral("Pick one.")));

    // An empty topic shows the index page, here titled Contents, in the same window as before.
    EXPECT_TRUE(browser.showHelp(index(), QString()));
    EXPECT_EQ(browser.helpWindow(), window) << "one help window";
    EXPECT_EQ(window->browser()->documentTitle(), QStringLiteral("Contents"));
    window->hide();
}

TEST_F(RealBrowserTest, AMissingPageIsSaidInTheWindow) {
    // The topic "wake" maps to wake.html, which does not exist. showHelp returns false but still
    // shows the window with a message naming that path.
    EXPECT_FALSE(browser.showHelp(index(), QStringLiteral("wake")));
    ASSERT_NE(browser.helpWindow(), nullptr);
    EXPECT_TRUE(browser.helpWindow()->isVisible());
    const QString shown = browser.helpWindow()->browser()->toPlainText();
    EXPECT_TRUE(shown.contains(QStringLiteral("cannot be found"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(dir.filePath(QStringLiteral("wake.html"))));
    browser.helpWindow()->hide();
}

// Help asked for from a modal panel belongs to the panel, so the panel does not block it.
TEST_F(RealBrowserTest, HelpFromAModalPanelBelongsToIt) {
    {
        ModalPanel open;
        EXPECT_TRUE(browser.showHelp(index(), QStringLiteral("server")));
        ASSERT_NE(browser.helpWindow(), nullptr);
        // Parented to the modal panel, yet still its own window, so the panel's modality does not
        // block it.
        EXPECT_EQ(browser.helpWindow()->parentWidget(), open.panel.data());
        EXPECT_TRUE(browser.helpWindow()->isWindow());
        EXPECT_TRUE(browser.helpWindow()->isVisible());
    }
    // Deleting the panel at the end of the scope took the help window with it, and helpWindow no
    // longer returns it.
    EXPECT_EQ(browser.helpWindow(), nullptr) << "the help window went with its panel";
    EXPECT_TRUE(browser.showHelp(index(), QString()));
    ASSERT_NE(browser.helpWindow(), nullptr);
    // With no panel open, the next call makes a new top-level help window.
    EXPECT_EQ(browser.helpWindow()->parentWidget(), nullptr);
    browser.helpWindow()->hide();
}

} // namespace
} // namespace kes
