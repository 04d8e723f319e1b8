/*
 * Tests the site window's Search tool, first through the pure rules for which keywords may be
 * searched and which mode byte each search type gets, then through the panel itself. The fixture
 * fills a scripted site with four systems and installs a fake Search handler that sets each
 * system's found flag. It then builds the site window and hooks the tool into it. Each test opens
 * the panel from the window's menu through a modal handler, types keywords, picks AND or OR and
 * presses a button. Results are read back from the row keys of the search tree, the engine's
 * recorded calls, the prompts shown and the terminator.
 */
#include "console/kessite.h"
#include "console/termination.h"
#include "support/gui/consolefixture.h"
#include "support/gui/modalhandler.h"
#include "support/gui/pictures.h"
#include "support/gui/render.h"
#include "support/gui/scriptedsite.h"
#include "tools/kessearch.h"
#include "tools/searchrules.h"

#include "support/gui/treerows.h"
#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace kes {
namespace {

using test::makeSystem;

// Text made only of spaces or tabs is refused, and anything else is allowed, quotes included;
// keptKeywords trims both ends but leaves the inner space alone.
TEST(SearchRules, OkOnlyForTextThatIsNotBlank) {
    const std::pair<const char*, bool> cases[] = {
        {"", false},   {"   ", false},    {"\t \t", false},
        {"lab", true}, {"  lab  ", true}, {"\"north wing\"", true},
    };
    // The streamed text names the failing case in the test output.
    for (const auto& [text, allowed] : cases)
        EXPECT_EQ(searchAllowed(QString::fromLatin1(text)), allowed) << '"' << text << '"';
    EXPECT_EQ(keptKeywords(QStringLiteral("  lab north  ")), QStringLiteral("lab north"));
}

TEST(SearchRules, ModeByteZeroForAndOneForOr) {
    // The fixture's fake Search reads this same byte, treating 0 as "every keyword" and anything
    // else as "any keyword".
    EXPECT_EQ(searchModeByte(SearchType::And), 0);
    EXPECT_EQ(searchModeByte(SearchType::Or), 1);
}

// The systems of the site; the scripted Search marks those whose name, contact or location
// holds every keyword (mode 0) or any keyword (mode 1), without regard to case.
class KesSearchTest : public ::testing::Test, public test::ConsoleFixture {
protected:
    // The site is filled and attached, and the Search handler is set, before the window is built;
    // installSearch hooks the tool into that window before it is first activated.
    KesSearchTest() {
        site.profiles = {{10, "Alpha Clone", 1, 0}};
        // Worked example: "lab north" with AND matches only LAB-1, which holds both words; with OR
        // it matches LAB-1, LAB-2 (lab) and DESK-3 (north).
        site.systems = {makeSystem(1, -1, "LAB-1", "", "", "Ann", "North"),
                        makeSystem(2, -1, "LAB-2", "", "", "Bob", "South"),
                        makeSystem(3, 10, "DESK-3", "", "", "Cy", "North"),
                        makeSystem(4, -1, "DESK-4", "", "", "Di", "East")};
        site.attach(engine);
        // The text arrives ending in a NUL, and left(indexOf) keeps only what comes before it; if
        // there is no NUL, indexOf gives -1 and left(-1) keeps the whole string. SkipEmptyParts
        // makes repeated spaces harmless.
        engine.on.Search = [this](QString& text, std::uint8_t& mode) {
            const QStringList words =
                text.left(text.indexOf(QChar(0))).split(u' ', Qt::SkipEmptyParts);
            for (test::ScriptedSystem& s : site.systems) {
                int hits = 0;
                for (const QString& w : words)
                    if (s.name.contains(w, Qt::CaseInsensitive) ||
                        s.contact.contains(w, Qt::CaseInsensitive) ||
                        s.location.contains(w, Qt::CaseInsensitive))
                        ++hits;
                // A word counts once even when several fields hold it, so hits never exceeds
                // words.size(); with no words at all, AND marks every system and OR marks none.
                s.found = mode == 0 ? hits == words.size() : hits > 0;
            }
            // Zero reports success; the failure test queues code 2 for Search instead.
            return std::int32_t(0);
        };
        window = std::make_unique<KesSite>(*context);
        installSearch(*context, *window);
        window->activateFirstTime();
    }

    // A missing child records a failure together with its name, but the pointer is still returned
    // and callers use it directly.
    template <class T> static T* child(QWidget* panel, const char* name) {
        T* found = panel->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    TreeProbe searchTree() const { return siteTree(window, QStringLiteral("treSiteSearch")); }
    // Keys come from column 0 under kRowKeyRole in tree order, so comparing against a vector
    // checks the order of the rows as well as which rows are present.
    std::vector<std::int32_t> searchKeys() const {
        std::vector<std::int32_t> keys;
        for (int i = 0; i < searchTree()->topLevelItemCount(); ++i)
            keys.push_back(searchTree()->topLevelItem(i)->data(0, kRowKeyRole).toInt());
        return keys;
    }
    // Opens the panel from the site window's menu and lets the action work it; the action
    // must close it.
    void openPanel(const std::function<void(QWidget*)>& action) {
        // The ASSERT returns only from this lambda, so if the wrong window shows up the action is
        // skipped and the panel is left for the handler to deal with.
        ModalHandler handler([&](QWidget* modal) {
            ASSERT_EQ(modal->objectName(), QStringLiteral("KesSearch"));
            action(modal);
        });
        QAction* item = window->findChild<QAction*>(QStringLiteral("mnuSiteToolsSearch"));
        ASSERT_TRUE(item->isEnabled());
        // The panel runs modally inside trigger, so handled() is only meaningful once trigger has
        // returned.
        item->trigger();
        EXPECT_TRUE(handler.handled());
    }
    // Types the keywords, picks the search type and presses OK.
    void searchFor(QWidget* panel, const QString& keywords, bool useAnd) {
        child<QLineEdit>(panel, "txtSrchKeywords")->setText(keywords);
        child<QRadioButton>(panel, useAnd ? "optSrchAnd" : "optSrchOr")->setChecked(true);
        QTest::mouseClick(child<QPushButton>(panel, "cmdSrchOK"), Qt::LeftButton);
    }

    test::ScriptedSite site;
    std::unique_ptr<KesSite> window;
};

// Besides the captions, the panel is rendered to a picture file; the ampersands mark mnemonic
// keys. Cancel closes the panel so that openPanel can return.
TEST_F(KesSearchTest, PanelCarriesItsCaptionsWithAndChosen) {
    openPanel([&](QWidget* panel) {
        EXPECT_EQ(panel->windowTitle(), QStringLiteral("Kestrane - Search"));
        EXPECT_EQ(child<QLabel>(panel, "lblSrchKeywords")->text(),
                  QStringLiteral("&Keywords for Systems Database search:"));
        EXPECT_EQ(child<QGroupBox>(panel, "frmSrchType")->title(), QStringLiteral("Search type"));
        EXPECT_EQ(child<QRadioButton>(panel, "optSrchAnd")->text(), QStringLiteral("&AND"));
        EXPECT_EQ(child<QRadioButton>(panel, "optSrchOr")->text(), QStringLiteral("O&R"));
        EXPECT_TRUE(child<QRadioButton>(panel, "optSrchAnd")->isChecked());
        EXPECT_EQ(child<QPushButton>(panel, "cmdSrchOK")->text(), QStringLiteral("OK"));
        EXPECT_EQ(child<QPushButton>(panel, "cmdSrchCancel")->text(), QStringLiteral("Cancel"));
        EXPECT_EQ(child<QPushButton>(panel, "cmdSrchHelp")->text(), QStringLiteral("&Help"));
        EXPECT_TRUE(renderToPng(panel, test::picturePath(QStringLiteral("KesSearch.png"))));
        QTest::mouseClick(child<QPushButton>(panel, "cmdSrchCancel"), Qt::LeftButton);
    });
}

TEST_F(KesSearchTest, AndFindsSystemsMatchingEveryKeywordOrAnyAndOrFindsAtLeastThose) {
    // The padded keywords with AND find only system 1.
    openPanel([&](QWidget* panel) { searchFor(panel, QStringLiteral("  lab north "), true); });
    const std::vector<std::int32_t> all = searchKeys();
    EXPECT_EQ(all, (std::vector<std::int32_t>{1}));
    EXPECT_EQ(searchTree()->topLevelItem(0)->text(0), QStringLiteral("LAB-1"));

    // OR finds systems 1, 2 and 3, and the loop below checks that every AND key is among them.
    openPanel([&](QWidget* panel) { searchFor(panel, QStringLiteral("lab north"), false); });
    const std::vector<std::int32_t> any = searchKeys();
    EXPECT_EQ(any, (std::vector<std::int32_t>{1, 2, 3}));
    for (std::int32_t key : all)
        EXPECT_NE(std::find(any.begin(), any.end(), key), any.end()) << key;

    const auto searches = engine.callsOf(QStringLiteral("Search"));
    ASSERT_EQ(searches.size(), 2u);
    // The keywords go to the engine trimmed and with a NUL, with the mode byte of the type.
    EXPECT_EQ(searches[0].args.at(0).toString(), QStringLiteral("lab north") + QChar(0));
    EXPECT_EQ(searches[0].args.at(1).toInt(), 0);
    EXPECT_EQ(searches[1].args.at(1).toInt(), 1);
    // Both searches found rows, so no prompt was shown.
    EXPECT_TRUE(services.prompter.shown().empty());
}

TEST_F(KesSearchTest, NothingFoundSaysSoClearsTheTreeAndKeepsThePanelOpen) {
    // "desk" matches only the names DESK-3 and DESK-4.
    openPanel([&](QWidget* panel) { searchFor(panel, QStringLiteral("desk"), true); });
    ASSERT_EQ(searchKeys(), (std::vector<std::int32_t>{3, 4}));

    // The expected notice is registered before the empty search so that the prompter can check its
    // title, text and button.
    services.prompter.expect(QStringLiteral("Kestrane - Search"),
                             QStringLiteral("No Systems were found to match search criteria."),
                             Prompter::Ok);
    openPanel([&](QWidget* panel) {
        searchFor(panel, QStringLiteral("nowhere"), true);
        // After OK the panel is still visible, so the action must press Cancel itself for
        // openPanel to return.
        EXPECT_TRUE(panel->isVisible()) << "the panel stays open after an empty result";
        QTest::mouseClick(child<QPushButton>(panel, "cmdSrchCancel"), Qt::LeftButton);
    });
    ASSERT_EQ(services.prompter.shown().size(), 1u);
    EXPECT_EQ(services.prompter.shown()[0].icon, Prompter::Icon::Information);
    // The earlier rows 3 and 4 are gone, and the program keeps running.
    EXPECT_TRUE(searchKeys().empty());
    EXPECT_FALSE(services.terminator.ended());
}

// The first search leaves rows 1 and 3; the reopened panel then shows the kept "north" and an
// enabled OK.
TEST_F(KesSearchTest, ReopeningShowsTheKeptKeywordsAndCancelKeepsTheRows) {
    openPanel([&](QWidget* panel) { searchFor(panel, QStringLiteral("north"), true); });
    ASSERT_EQ(searchKeys(), (std::vector<std::int32_t>{1, 3}));

    openPanel([&](QWidget* panel) {
        auto* text = child<QLineEdit>(panel, "txtSrchKeywords");
        EXPECT_EQ(text->text(), QStringLiteral("north"));
        EXPECT_TRUE(child<QPushButton>(panel, "cmdSrchOK")->isEnabled());
        text->setText(QStringLiteral("  south  "));
        QTest::mouseClick(child<QPushButton>(panel, "cmdSrchCancel"), Qt::LeftButton);
    });
    // Cancel makes no second Search call and leaves the rows alone, yet the trimmed text "south"
    // is still kept in the context.
    EXPECT_EQ(searchKeys(), (std::vector<std::int32_t>{1, 3})) << "Cancel keeps the old rows";
    EXPECT_EQ(engine.callCount(QStringLiteral("Search")), 1);
    EXPECT_EQ(context->searchKeywords, QStringLiteral("south"));

    openPanel([&](QWidget* panel) {
        EXPECT_EQ(child<QLineEdit>(panel, "txtSrchKeywords")->text(), QStringLiteral("south"));
        // Closing the window directly, rather than pressing Cancel, also ends the modal.
        panel->close();
    });
    EXPECT_EQ(searchKeys(), (std::vector<std::int32_t>{1, 3})) << "closing keeps the old rows";
}

// Nothing is kept yet, so OK starts disabled. Three spaces keep it disabled, and Return leaves the
// panel open. Typing "x" enables OK, and Backspace takes the text back to blanks and disables it
// again. No Search call is made at any point.
TEST_F(KesSearchTest, BlankKeywordsKeepOkDisabledAndEnterDoesNothing) {
    openPanel([&](QWidget* panel) {
        auto* text = child<QLineEdit>(panel, "txtSrchKeywords");
        auto* ok = child<QPushButton>(panel, "cmdSrchOK");
        EXPECT_FALSE(ok->isEnabled()) << "nothing kept yet";
        QTest::keyClicks(text, QStringLiteral("   "));
        EXPECT_FALSE(ok->isEnabled());
        QTest::keyClick(text, Qt::Key_Return);
        EXPECT_TRUE(panel->isVisible());
        QTest::keyClicks(text, QStringLiteral("x"));
        EXPECT_TRUE(ok->isEnabled());
        QTest::keyClick(text, Qt::Key_Backspace);
        EXPECT_FALSE(ok->isEnabled());
        QTest::mouseClick(child<QPushButton>(panel, "cmdSrchCancel"), Qt::LeftButton);
    });
    EXPECT_EQ(engine.callCount(QStringLiteral("Search")), 0);
}

TEST_F(KesSearchTest, EnterInTheKeywordsActsAsOk) {
    openPanel([&](QWidget* panel) {
        auto* text = child<QLineEdit>(panel, "txtSrchKeywords");
        child<QRadioButton>(panel, "optSrchOr")->setChecked(true);
        // With OR, "ann" matches system 1 and "di" matches system 4.
        QTest::keyClicks(text, QStringLiteral("ann di"));
        // Return runs the search and closes the panel, since this action never presses Cancel.
        QTest::keyClick(text, Qt::Key_Return);
    });
    EXPECT_EQ(searchKeys(), (std::vector<std::int32_t>{1, 4}));
}

TEST_F(KesSearchTest, HelpOpensTheSearchTopic) {
    openPanel([&](QWidget* panel) {
        // Help leaves the panel open, so Cancel still has to close it.
        QTest::mouseClick(child<QPushButton>(panel, "cmdSrchHelp"), Qt::LeftButton);
        QTest::mouseClick(child<QPushButton>(panel, "cmdSrchCancel"), Qt::LeftButton);
    });
    ASSERT_EQ(services.browser.helpRequests().size(), 1u);
    // The request carries the context's own help file together with the "search" topic.
    EXPECT_EQ(services.browser.helpRequests()[0].helpFile, context->helpFile());
    EXPECT_EQ(services.browser.helpRequests()[0].topic, QStringLiteral("search"));
}

// Search failing: the reporter's message (when the table has one), then the severe one.
TEST_F(KesSearchTest, AFailingSearchEndsTheProgramWithItsCode) {
    // The next Search returns 2, and one answer is prepared for each of the two prompts that
    // follow.
    engine.queue(QStringLiteral("Search"), 2);
    services.prompter.answer(Prompter::Ok);
    services.prompter.answer(Prompter::Ok);
    openPanel([&](QWidget* panel) { searchFor(panel, QStringLiteral("lab"), true); });
    ASSERT_EQ(services.prompter.shown().size(), 2u);
    EXPECT_EQ(services.prompter.shown()[0].text, databaseDamagedText());
    EXPECT_EQ(services.prompter.shown()[1].title, QStringLiteral("Kestrane"));
    // The severe message carries code 15001 and the "Kestrane" title, and the engine's
    // TerminateProgram is called exactly once.
    EXPECT_EQ(services.prompter.shown()[1].text,
              QStringLiteral(" 15001 = Error occurred while initializing System database search."));
    EXPECT_TRUE(services.terminator.ended());
    EXPECT_EQ(engine.callCount(QStringLiteral("TerminateProgram")), 1);
}

TEST_F(KesSearchTest, AFailureWhileReadingTheResultEndsTheProgram) {
    // The first search fills the tree; clearCalls then empties the engine's record before the
    // failure is set up.
    openPanel([&](QWidget* panel) { searchFor(panel, QStringLiteral("north"), true); });
    ASSERT_FALSE(searchKeys().empty());
    engine.clearCalls();
    // The current handler is copied so that the wrapper can pass the calls it doesn't fail on to
    // it.
    const auto walk = engine.on.GetNextClientByProfile;
    engine.on.GetNextClientByProfile = [walk](std::int32_t& cursor, std::int32_t& profile) {
        // Any step through SearchResults with a nonzero cursor fails with 2, so the walk can start
        // and then breaks partway.
        if (profile == SearchResults && cursor != 0) return std::int32_t(2);
        return walk(cursor, profile);
    };
    services.prompter.answer(Prompter::Ok);
    services.prompter.answer(Prompter::Ok);
    openPanel([&](QWidget* panel) { searchFor(panel, QStringLiteral("north"), true); });
    ASSERT_EQ(services.prompter.shown().size(), 2u);
    EXPECT_EQ(services.prompter.shown()[1].text,
              QStringLiteral(" 15000 = ") + databaseDamagedText());
    EXPECT_TRUE(services.terminator.ended());
    // The rows read before the failure are not left in the tree.
    EXPECT_TRUE(searchKeys().empty()) << "no half-filled tree";
}

} // namespace
} // namespace kes
