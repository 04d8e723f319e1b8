// The processing status viewer KesError, over a scripted engine whose status entries the test
// sets, and with a site window behind it for the hand-over at the end of processing.
#include "console/kessite.h"
#include "console/termination.h"
#include "support/gui/consolefixture.h"
#include "support/gui/pictures.h"
#include "support/gui/render.h"
#include "tools/keserror.h"
#include "tools/statuslines.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace kes {
namespace {

using I32 = std::int32_t;

const QString kExitTitle = QStringLiteral("Kestrane - Progress & Errors Exit");
const QString kWaiting = QStringLiteral(
    "Processing of Systems is not yet complete or scheduled for later.  Exiting will require "
    "incomplete Systems to be processed from the beginning again.  Do you still wish to exit?");
const QString kSevere = QStringLiteral("Severe error occurred.  Terminating program operation.");

// Checks statusLine's cleanup on a single entry, along with the date and clock texts the viewer's
// labels use. Each field loses everything from its first NUL on and is trimmed of outer spaces.
// The system text's line-break characters come out as dots.
TEST(StatusLines, TextsAreCutTrimmedAndTheSystemTextLosesItsLineBreaks) {
    StatusEntry entry;
    // The NUL and the "junk" after it must not reach the line; trimming drops the outer spaces,
    // and the expected "PC....1" shows what the two line-break characters become.
    entry.systemText = QStringLiteral(" PC\r\n1 ") + QChar(0) + QStringLiteral("junk");
    entry.profileText = QStringLiteral("OS Clone A   ");
    entry.statusText = QStringLiteral("Loaded") + QChar(0) + QStringLiteral("x");
    const StatusLine line = statusLine(entry);
    EXPECT_EQ(line.system, QStringLiteral("PC....1"));
    EXPECT_EQ(line.profile, QStringLiteral("OS Clone A"));
    // text() joins system, profile and status with tabs; this is the same tab-joined form that
    // later checks read back from kStatusLineRole.
    EXPECT_EQ(line.text(), QStringLiteral("PC....1\tOS Clone A\tLoaded"));
    EXPECT_EQ(viewerDateText(QDate(2026, 12, 12)), QStringLiteral("Saturday, 12 Dec 2026"));
    EXPECT_EQ(viewerDateText(QDate(2024, 3, 1)), QStringLiteral("Friday, 1 Mar 2024"));
    // The flag picks the form: true gives 24-hour time, false gives 12-hour time with AM/PM and no
    // leading zero on the hour.
    EXPECT_EQ(viewerClockText(QTime(15, 4, 5), true), QStringLiteral("15:04:05"));
    EXPECT_EQ(viewerClockText(QTime(15, 4, 5), false), QStringLiteral("3:04:05 PM"));
}

// A status too wide for its cell is cut after a whole word, with "..."; a text that fits is
// kept, and a first word too wide alone is cut within it.
TEST(StatusLines, CutAtTheEndOfAWord) {
    // The text is 59 characters long, so any room of 59 or more keeps it whole.
    const QString text =
        QStringLiteral("Failed: Cannot open CLONE000.PQI: No such file or directory");
    // within(n) builds the fit test cutAtWord takes: a text fits when it has at most n characters,
    // the "..." included. For example, "...file or" plus "..." is 52 characters, so rooms 58 down
    // to 52 give it, and room 51 falls back to "...file..." at 49. At room 6 the first word plus
    // "..." (10) is too wide, so the cut falls inside it: "Fai...". At room 2 even "..." (3) does
    // not fit, yet "..." is still returned.
    const auto within = [](qsizetype n) { return [n](const QString& t) { return t.size() <= n; }; };
    const struct {
        qsizetype room;
        const char* shown;
    } cases[] = {
        {200, "Failed: Cannot open CLONE000.PQI: No such file or directory"},
        {59, "Failed: Cannot open CLONE000.PQI: No such file or directory"},
        {58, "Failed: Cannot open CLONE000.PQI: No such file or..."},
        {54, "Failed: Cannot open CLONE000.PQI: No such file or..."},
        {52, "Failed: Cannot open CLONE000.PQI: No such file or..."},
        {51, "Failed: Cannot open CLONE000.PQI: No such file..."},
        {40, "Failed: Cannot open CLONE000.PQI: No..."},
        {11, "Failed:..."},
        {6, "Fai..."},
        {2, "..."},
    };
    // The room is streamed into the failure message so a failing row can be told apart.
    for (const auto& c : cases)
        EXPECT_EQ(cutAtWord(text, within(c.room)), QString::fromLatin1(c.shown)) << c.room;
    // "a  b..." would be 7 characters, over 6, so the cut goes back to "a" and the run of spaces
    // before "b" is not kept.
    EXPECT_EQ(cutAtWord(QStringLiteral("a  b   c"), within(6)), QStringLiteral("a..."));
}

// The engine's status entries: (key, system, profile, status) per system, one pass per
// refresh, each pass ending with 14.
struct Viewer : ::testing::Test, test::ConsoleFixture {
    // One scripted status entry: key, texts, the engine job state and the network-boot flag; state
    // and last default to running and not booting.
    struct Line {
        I32 key;
        QString system, profile, status;
        I32 state = 2; // the engine's job state: running
        I32 last = 0;  // 1 while the system is in its network boot
    };
    // Wires the scripted engine. GetClientStatus hands out one entry per call from next. After the
    // last entry it returns NothingPending and rewinds, so each pass reads the whole vector once.
    // Replacing lines between polls changes what the next pass reports.
    Viewer() {
        engine.on.GetClientStatus = [this](I32& first, I32&, QString& status, QString& system,
                                           QString& profile, I32& key, I32& last) {
            // Records whether the viewer's timer was running during a status call; the polling
            // test expects this never to happen.
            if (timer() && timer()->isActive()) timerActiveDuringPoll = true;
            if (next >= lines.size()) {
                next = 0;
                return EngineCode::NothingPending;
            }
            const Line& l = lines[next++];
            first = l.state;
            last = l.last;
            key = l.key;
            system = l.system;
            profile = l.profile;
            status = l.status;
            return EngineCode::Ok;
        };
        // anything_waiting answers from waiting. At 1 the viewer keeps polling; at 0 the next poll
        // or exit hands over, which handovers counts.
        engine.on.anything_waiting = [this] { return waiting; };
        // The viewer is built after the engine hooks are set; its hand-over callback only counts
        // calls.
        viewer = std::make_unique<KesError>(*context, [this] { ++handovers; });
    }
    QTimer* timer() const {
        // Returns null while viewer is still empty, so the engine hook above may call it at any
        // time.
        return viewer ? viewer->findChild<QTimer*>(QStringLiteral("tmrErorRPL")) : nullptr;
    }
    QTreeWidget* list() const { return viewer->findChild<QTreeWidget*>(QStringLiteral("treEror")); }
    QPushButton* button(const char* name) const {
        return viewer->findChild<QPushButton*>(QString::fromLatin1(name));
    }
    // Collects, in list order, the tab-joined text each top-level item stores under
    // kStatusLineRole in column 0. This keeps comparisons off the shown cells, which may carry
    // extras such as a boot wait.
    QStringList lineTexts() const {
        QStringList out;
        for (int i = 0; i < list()->topLevelItemCount(); ++i)
            out << list()->topLevelItem(i)->data(0, kStatusLineRole).toString();
        return out;
    }

    std::vector<Line> lines;
    // Index of the next entry the hook hands out; it is set back to 0 at the end of each pass.
    std::size_t next = 0;
    // Starts at 1, so polling goes on until a test sets it to 0.
    I32 waiting = 1;
    int handovers = 0;
    bool timerActiveDuringPoll = false;
    std::unique_ptr<KesError> viewer;
};

TEST_F(Viewer, CaptionsColumnsDateAndClock) {
    // 0 turns the 24-hour clock off, so the clock label must read "3:04:05 PM".
    context->settings.setClock24Hour(0);
    services.clock.set(QDateTime(QDate(2026, 12, 12), QTime(15, 4, 5)));
    viewer->show();
    EXPECT_EQ(viewer->windowTitle(), QStringLiteral("Kestrane - Progress and Errors"));
    EXPECT_EQ(viewer->findChild<QLabel*>(QStringLiteral("lblEror"))->text(),
              KesError::explanationText());
    EXPECT_TRUE(KesError::explanationText().startsWith(
        QStringLiteral("Kestrane is now updating system files.  Progress")));
    EXPECT_EQ(viewer->findChild<QLabel*>(QStringLiteral("lblErorDate"))->text(),
              QStringLiteral("Saturday, 12 Dec 2026"));
    EXPECT_EQ(viewer->findChild<QLabel*>(QStringLiteral("clkErorDigital"))->text(),
              QStringLiteral("3:04:05 PM"));
    QTreeWidgetItem* header = list()->headerItem();
    EXPECT_EQ((QStringList{header->text(0), header->text(1), header->text(2), header->text(3)}),
              (QStringList{QStringLiteral(" "), QStringLiteral("System"), QStringLiteral("Profile"),
                           QStringLiteral("Status")}));
    EXPECT_EQ(button("cmdStopSelected")->text(), QStringLiteral("&Stop Selected System"));
    EXPECT_EQ(button("cmdErorExit")->text(), QStringLiteral("E&xit"));
    EXPECT_EQ(button("cmdErorHelp")->text(), QStringLiteral("&Help"));
    // The poll interval is 5000 ms.
    EXPECT_EQ(timer()->interval(), 5000);
    button("cmdErorHelp")->click();
    QTest::keyClick(list(), Qt::Key_F1);
    // Two requests: one from the Help button and one from F1 pressed on the list.
    EXPECT_EQ(services.browser.helpRequests().size(), 2u);
    viewer->hide();
}

TEST_F(Viewer, APollKeepsOneLinePerSystemAndKeepsPollingWhileWorkIsWaiting) {
    lines = {{4, QStringLiteral("PC-4"), QStringLiteral("OS Clone A"), QStringLiteral("Waking")},
             {5, QStringLiteral("PC-5"), QStringLiteral("OS Clone A"), QStringLiteral("Waiting")}};
    viewer->bringUp();
    // The first pass makes one line per key, in the order the engine reports them.
    viewer->poll();
    EXPECT_EQ(lineTexts(), (QStringList{QStringLiteral("PC-4\tOS Clone A\tWaking"),
                                        QStringLiteral("PC-5\tOS Clone A\tWaiting")}));
    // Second pass: PC-4's line is updated in place, not added again, while the new key 6 is
    // appended at the end. Its empty profile leaves an empty field between two tabs.
    lines[0].status = QStringLiteral("Loaded");
    lines.push_back({6, QStringLiteral("PC-6"), QString(), QStringLiteral("Scheduled")});
    viewer->poll();
    EXPECT_EQ(lineTexts(), (QStringList{QStringLiteral("PC-4\tOS Clone A\tLoaded"),
                                        QStringLiteral("PC-5\tOS Clone A\tWaiting"),
                                        QStringLiteral("PC-6\t\tScheduled")}));
    // The timer never ran during a status call, yet it is active again after the poll.
    EXPECT_FALSE(timerActiveDuringPoll);
    EXPECT_TRUE(timer()->isActive());
    EXPECT_EQ(handovers, 0);
    // With nothing waiting, the very next poll hands over exactly once.
    waiting = 0;
    viewer->poll();
    EXPECT_EQ(handovers, 1);
}

TEST_F(Viewer, StopSelectedSignalsEverySelectedLineInListOrder) {
    // Keys 4, 5 and 6 land in rows 0, 1 and 2.
    lines = {{4, QStringLiteral("PC-4"), {}, {}},
             {5, QStringLiteral("PC-5"), {}, {}},
             {6, QStringLiteral("PC-6"), {}, {}}};
    viewer->bringUp();
    viewer->refresh();
    // Stop Selected is enabled only while some line is selected.
    EXPECT_FALSE(button("cmdStopSelected")->isEnabled());
    // Row 2 is selected before row 0, yet the stop calls below come in list order, 4 then 6, not
    // in the order of selection.
    list()->topLevelItem(2)->setSelected(true);
    list()->topLevelItem(0)->setSelected(true);
    EXPECT_TRUE(button("cmdStopSelected")->isEnabled());
    button("cmdStopSelected")->click();
    std::vector<I32> stopped;
    // Each signal_client_stop call is made with the line's engine key as its first argument.
    for (const auto& call : engine.callsOf(QStringLiteral("signal_client_stop")))
        stopped.push_back(call.args[0].toInt());
    EXPECT_EQ(stopped, (std::vector<I32>{4, 6}));
    list()->clearSelection();
    EXPECT_FALSE(button("cmdStopSelected")->isEnabled());
}

TEST_F(Viewer, ExitBranches) {
    // Nothing waiting: no question, straight to the end of processing.
    waiting = 0;
    viewer->bringUp();
    button("cmdErorExit")->click();
    // When nothing is waiting, no prompt of any kind is shown.
    EXPECT_TRUE(services.prompter.shown().empty());
    EXPECT_EQ(handovers, 1);

    // Waiting, answered No: processing and polling are left alone.
    waiting = 1;
    handovers = 0;
    // The scripted prompter checks the title and text of the next prompt and answers it with No;
    // close() goes through the same question as the Exit button.
    services.prompter.expect(kExitTitle, kWaiting, Prompter::No);
    viewer->close();
    // No is the default button of the exit question.
    EXPECT_EQ(services.prompter.shown().back().defaultButton, Prompter::No);
    EXPECT_EQ(engine.callCount(QStringLiteral("StopProcessing")), 0);
    EXPECT_TRUE(timer()->isActive());
    EXPECT_EQ(handovers, 0);

    // Answered Yes: the engine stops, the warning, the buttons off, polling goes on.
    services.prompter.expect(kExitTitle, kWaiting, Prompter::Yes);
    services.prompter.expect(kExitTitle, KesError::stopWarningText(), Prompter::Ok);
    // A selected line would normally enable Stop Selected, so it shows that the stop turns the
    // button off regardless.
    list()->addTopLevelItem(new QTreeWidgetItem);
    list()->topLevelItem(0)->setSelected(true);
    button("cmdErorExit")->click();
    EXPECT_EQ(services.prompter.shown().back().icon, Prompter::Icon::Exclamation);
    EXPECT_EQ(engine.callCount(QStringLiteral("StopProcessing")), 1);
    EXPECT_FALSE(button("cmdErorExit")->isEnabled());
    EXPECT_FALSE(button("cmdStopSelected")->isEnabled());
    // After the stop, processing is no longer allowed; the hand-over runs once and the timer keeps
    // running.
    EXPECT_FALSE(context->processingAllowed);
    EXPECT_EQ(handovers, 1);
    EXPECT_TRUE(timer()->isActive());
}

TEST_F(Viewer, EngineFailuresEndTheProgram) {
    // Each engine operation gets its own fixture and viewer, so a queued fatal code and the
    // recorded exit codes do not carry from one round to the next.
    for (const char* op : {"StopProcessing", "GetClientStatus"}) {
        SCOPED_TRACE(op);
        test::ConsoleFixture fresh;
        fresh.engine.on.anything_waiting = [] { return I32(1); };
        KesError v(*fresh.context, [] {});
        v.bringUp();
        // StopProcessing is only reached after a Yes to the exit question, so that answer is
        // queued first.
        if (QLatin1String(op) == QLatin1String("StopProcessing"))
            fresh.services.prompter.answer(Prompter::Yes);
        // The next call of this operation returns StatusFatal.
        fresh.engine.queue(QString::fromLatin1(op), EngineCode::StatusFatal);
        fresh.services.prompter.expect(QStringLiteral("Kestrane"), kSevere, Prompter::Ok);
        if (QLatin1String(op) == QLatin1String("StopProcessing"))
            v.exitViewer();
        else
            v.poll();
        EXPECT_TRUE(fresh.context->ended);
        // The program is ended exactly once, with the Failure exit code.
        EXPECT_EQ(fresh.services.terminator.exitCodes(), std::vector<int>{ExitCode::Failure});
    }
}

TEST_F(Viewer, BringingUpDropsTheLinesOfSystemsNoLongerProcessed) {
    lines = {{4, QStringLiteral("PC-4"), {}, {}}, {5, QStringLiteral("PC-5"), {}, {}}};
    // Without a bringUp, this refresh makes lines for keys 4 and 5.
    viewer->refresh();
    engine.on.is_client_processing = [](I32& key) { return key == 5 ? I32(1) : I32(0); };
    lines.clear();
    // bringUp asks is_client_processing about each kept line. Key 4 gets 0 and is dropped, while
    // key 5 stays with its empty profile and status.
    viewer->bringUp();
    EXPECT_EQ(lineTexts(), QStringList{QStringLiteral("PC-5\t\t")});
    // A line dropped is made again when the system is reported again.
    lines = {{4, QStringLiteral("PC-4"), {}, QStringLiteral("Again")}};
    viewer->refresh();
    EXPECT_EQ(lineTexts(),
              (QStringList{QStringLiteral("PC-5\t\t"), QStringLiteral("PC-4\t\tAgain")}));
}

TEST_F(Viewer, TheSiteWindowTakesOverWhenProcessingEnds) {
    KesSite site(*context);
    // A real site window whose end-of-processing step is wired in as the viewer's hand-over.
    KesError linked(*context, [&site] { site.processingFinished(); });
    site.setProcessingViewer(&linked);
    site.activateFirstTime();
    lines = {{4, QStringLiteral("PC-4"), QStringLiteral("OS Clone A"), QStringLiteral("Running")}};
    // Clicking Process shows the viewer, and its first pass is already listed before any poll by
    // the test.
    site.findChild<QPushButton*>(QStringLiteral("cmdSiteProcess"))->click();
    EXPECT_TRUE(linked.isVisible());
    auto* list = linked.findChild<QTreeWidget*>(QStringLiteral("treEror"));
    ASSERT_EQ(list->topLevelItemCount(), 1);
    EXPECT_EQ(list->topLevelItem(0)->data(0, kStatusLineRole).toString(),
              QStringLiteral("PC-4\tOS Clone A\tRunning"));
    waiting = 0;
    lines[0].status = QStringLiteral("Loaded");
    // With nothing waiting, this last poll still updates PC-4's line to Loaded before the viewer
    // hides. The site window shows again and the timer is left stopped.
    linked.poll();
    EXPECT_FALSE(linked.isVisible());
    EXPECT_TRUE(site.isVisible());
    EXPECT_EQ(list->topLevelItem(0)->data(0, kStatusLineRole).toString(),
              QStringLiteral("PC-4\tOS Clone A\tLoaded"));
    EXPECT_FALSE(linked.findChild<QTimer*>(QStringLiteral("tmrErorRPL"))->isActive());
    site.hide();
}

// The viewer goes away as soon as processing ends, and with it the status of a system whose
// job failed there: the site window then names every system that failed, once, with the
// engine's last status text; a run without failures ends without a word.
TEST_F(Viewer, SystemsThatFailedAreNamedWhenProcessingEnds) {
    const QString title = QStringLiteral("Kestrane - Progress and Errors");
    struct Case {
        const char* what;
        std::vector<Line> end; // the last pass, processing having ended
        QString said;          // empty: nothing is said
    };
    // Job states in the last pass: 3 finished, 4 failed, 5 stopped. Only state-4 lines are named,
    // as "system (profile): status", in the order reported; KST0014, stopped but not through the
    // button, is not named.
    std::vector<Case> cases = {
        {"one of three failed",
         {{4, QStringLiteral("KST0004"), QStringLiteral("Lab Big Clone"),
           QStringLiteral("Finished: Loaded"), 3},
          {13, QStringLiteral("KST0013"), QStringLiteral("Lab Big Clone"),
           QStringLiteral("Failed: No disk of the system can hold the image"), 4},
          {14, QStringLiteral("KST0014"), QStringLiteral("Wipe"), QStringLiteral("Stopped"), 5}},
         QStringLiteral("Processing has ended, and these Systems failed:\r\n\r\n"
                        "KST0013 (Lab Big Clone): Failed: No disk of the system can hold the "
                        "image")},
        {"two failed",
         {{5, QStringLiteral("KST0005"), QStringLiteral("Gold"), QStringLiteral("Failed: A"), 4},
          {6, QStringLiteral("KST0006"), QStringLiteral("Gold"), QStringLiteral("Failed: B"), 4}},
         QStringLiteral("Processing has ended, and these Systems failed:\r\n\r\n"
                        "KST0005 (Gold): Failed: A\r\nKST0006 (Gold): Failed: B")},
        {"none failed",
         {{4, QStringLiteral("KST0004"), QStringLiteral("Gold"), QStringLiteral("Finished: Loaded"),
           3}},
         QString()},
    };
    // Twenty-two failed: twenty are named, the rest counted.
    Case many{"twenty-two failed",
              {},
              QStringLiteral("Processing has ended, and these Systems failed:\r\n")};
    // Keys 100 to 121 give names KST100 to KST121, all failed. Each named entry brings its own
    // leading line break, so after the single one in the header the list starts after a blank
    // line, as in the other cases. The "... and 2 more" line follows after a single break.
    for (int i = 0; i < 22; ++i) {
        const QString name = QStringLiteral("KST%1").arg(100 + i);
        many.end.push_back({100 + i, name, QStringLiteral("Gold"), QStringLiteral("Failed: X"), 4});
        if (i < 20)
            many.said += QStringLiteral("\r\n") + name + QStringLiteral(" (Gold): Failed: X");
    }
    many.said += QStringLiteral("\r\n... and 2 more");
    cases.push_back(many);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KesSite site(*context);
        KesError linked(*context, [&site] { site.processingFinished(); });
        site.setProcessingViewer(&linked);
        site.activateFirstTime();
        waiting = 1;
        lines = c.end;
        // During the run every line reports running, so nothing counts as failed until the last
        // pass brings each case's real states.
        for (Line& l : lines)
            l.state = 2;
        site.findChild<QPushButton*>(QStringLiteral("cmdSiteProcess"))->click();
        ASSERT_TRUE(linked.isVisible());
        // Prompts already shown are counted, so only the end-of-processing message is weighed
        // below.
        const std::size_t before = services.prompter.shown().size();
        lines = c.end;
        waiting = 0;
        // A prompt is expected only when something is to be said; a pendingAnswers of 0 shows the
        // expected one was used.
        if (!c.said.isEmpty()) services.prompter.expect(title, c.said, Prompter::Ok);
        linked.poll();
        EXPECT_FALSE(linked.isVisible());
        EXPECT_EQ(services.prompter.shown().size(), before + (c.said.isEmpty() ? 0 : 1));
        EXPECT_EQ(services.prompter.pendingAnswers(), 0);
        // Nothing more is said once it has been said.
        linked.finish();
        EXPECT_EQ(services.prompter.shown().size(), before + (c.said.isEmpty() ? 0 : 1));
        site.hide();
    }
}

// The engine's status is kept whole: in the line, in the cell, and in the cell's tooltip.
TEST_F(Viewer, ALongStatusIsKeptWholeWithATooltip) {
    const QString status = QStringLiteral(
        "Failed: Building the job: The image of the profile's final file cannot be read: "
        "Cannot open CLONE000.PQI: No such file or directory");
    // A status of more than 100 characters makes sure the whole-text checks below are not passed
    // by a short text.
    ASSERT_GT(status.size(), 100);
    lines = {{4, QStringLiteral("PC-4"), QStringLiteral("Gold"), status, 4},
             {5, QStringLiteral("PC-5"), QStringLiteral("Gold"), QStringLiteral("Loaded"), 3}};
    viewer->refresh();
    ASSERT_EQ(list()->topLevelItemCount(), 2);
    const QTreeWidgetItem* item = list()->topLevelItem(0);
    // The engine's status stands whole in column 3, in its tooltip and in the line, and a short
    // status gets a tooltip too.
    EXPECT_EQ(item->text(3), status);
    EXPECT_EQ(item->toolTip(3), status);
    EXPECT_EQ(item->data(0, kStatusLineRole).toString(), QStringLiteral("PC-4\tGold\t") + status);
    EXPECT_EQ(list()->topLevelItem(1)->toolTip(3), QStringLiteral("Loaded"));
}

// A system waiting for its network boot shows how long it has waited, by the console's clock;
// the engine's text stays as it is in the line and the tooltip, and the count starts again
// each time a wait starts.
TEST_F(Viewer, AWaitForTheNetworkBootShowsItsLength) {
    const QString boot = QStringLiteral("Waiting for the system to boot from the network");
    services.clock.set(QDateTime(QDate(2026, 12, 9), QTime(10, 0)));
    // Only PC-4 has last set to 1, so only its cell may gain a wait suffix.
    lines = {{4, QStringLiteral("PC-4"), QStringLiteral("Gold"), boot, 2, 1},
             {5, QStringLiteral("PC-5"), QStringLiteral("Gold"), QStringLiteral("Waking"), 2, 0}};
    viewer->bringUp();
    viewer->poll();
    const auto cell = [this](int row) { return list()->topLevelItem(row)->text(3); };
    EXPECT_EQ(cell(0), boot);
    const struct {
        int minutesLater;
        const char* shown;
    } steps[] = {
        {0, ""}, {1, " (waiting 1 min)"}, {12, " (waiting 12 min)"}, {75, " (waiting 75 min)"}};
    const QDateTime start = services.clock.now();
    for (const auto& step : steps) {
        services.clock.set(start.addSecs(step.minutesLater * 60 + 30));
        viewer->poll();
        EXPECT_EQ(cell(0), boot + QString::fromLatin1(step.shown)) << step.minutesLater;
        // The suffix is only in the cell: the tooltip and the line keep the engine's text.
        EXPECT_EQ(list()->topLevelItem(0)->toolTip(3), boot);
        EXPECT_EQ(list()->topLevelItem(0)->data(0, kStatusLineRole).toString(),
                  QStringLiteral("PC-4\tGold\t") + boot);
        EXPECT_EQ(cell(1), QStringLiteral("Waking"));
    }
    // Booted: the engine's text alone; a later wait counts from its own start.
    lines[0].status = QStringLiteral("Transferring");
    // last at 0 ends the wait, and the cell shows the engine's text alone.
    lines[0].last = 0;
    viewer->poll();
    EXPECT_EQ(cell(0), QStringLiteral("Transferring"));
    lines[0].status = boot;
    lines[0].last = 1;
    // The new wait begins at this poll, at 75 min 30 s past the start. So 3 minutes later it reads
    // "3 min" and not a count from the first wait.
    viewer->poll();
    EXPECT_EQ(cell(0), boot);
    services.clock.set(services.clock.now().addSecs(3 * 60));
    viewer->poll();
    EXPECT_EQ(cell(0), boot + QStringLiteral(" (waiting 3 min)"));
}

// When processing ends after Stop Selected System, the systems stopped are named (with any
// that failed), as the viewer goes away with their lines.
TEST_F(Viewer, SystemsStoppedBySelectionAreNamedWhenProcessingEnds) {
    const QString title = QStringLiteral("Kestrane - Progress and Errors");
    const QString stopped = QStringLiteral("Stopped by the administrator");
    struct Case {
        const char* what;
        std::vector<Line> end; // the last pass, after PC-4 was stopped
        Prompter::Icon icon;
        QString said;
    };
    // With only stopped systems the message uses the Information icon, and with any failure the
    // Exclamation icon. The failed list comes before the stopped one.
    const Case cases[] = {
        {"the last system stopped",
         {{4, QStringLiteral("PC-4"), QStringLiteral("Gold"), stopped, 5}},
         Prompter::Icon::Information,
         QStringLiteral("Processing has ended, and these Systems were stopped:\r\n\r\n"
                        "PC-4 (Gold): Stopped by the administrator")},
        {"one stopped, one failed",
         {{4, QStringLiteral("PC-4"), QStringLiteral("Gold"), stopped, 5},
          {5, QStringLiteral("PC-5"), QStringLiteral("Gold"), QStringLiteral("Failed: A"), 4}},
         Prompter::Icon::Exclamation,
         QStringLiteral("Processing has ended, and these Systems failed:\r\n\r\n"
                        "PC-5 (Gold): Failed: A\r\n\r\n"
                        "These Systems were stopped:\r\n\r\n"
                        "PC-4 (Gold): Stopped by the administrator")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KesSite site(*context);
        KesError linked(*context, [&site] { site.processingFinished(); });
        site.setProcessingViewer(&linked);
        site.activateFirstTime();
        waiting = 1;
        lines = c.end;
        // During the run the lines are running and "Transferring"; the stop state and text appear
        // only in the last pass.
        for (Line& l : lines) {
            l.state = 2;
            l.status = QStringLiteral("Transferring");
        }
        site.findChild<QPushButton*>(QStringLiteral("cmdSiteProcess"))->click();
        ASSERT_TRUE(linked.isVisible());
        auto* list = linked.findChild<QTreeWidget*>(QStringLiteral("treEror"));
        // PC-4 is in row 0; stopping it through the button is what gets it named at the end.
        list->topLevelItem(0)->setSelected(true);
        linked.findChild<QPushButton*>(QStringLiteral("cmdStopSelected"))->click();
        const std::size_t before = services.prompter.shown().size();
        lines = c.end;
        waiting = 0;
        services.prompter.expect(title, c.said, Prompter::Ok);
        linked.poll();
        EXPECT_FALSE(linked.isVisible());
        ASSERT_EQ(services.prompter.shown().size(), before + 1);
        EXPECT_EQ(services.prompter.shown().back().icon, c.icon);
        EXPECT_EQ(services.prompter.pendingAnswers(), 0);
        site.hide();
    }
}

TEST_F(Viewer, RendersToPng) {
    lines = {{4, QStringLiteral("PC-4"), QStringLiteral("OS Clone A"),
              QStringLiteral("Transferring the image")},
             {5, QStringLiteral("PC-5"), QStringLiteral("Wipe"), QStringLiteral("Waiting")},
             {6, QStringLiteral("PC-6"), QStringLiteral("Gold"),
              QStringLiteral("Waiting for the system to boot from the network"), 2, 1},
             {7, QStringLiteral("PC-7"), QStringLiteral("Gold"),
              QStringLiteral("Failed: Building the job: The image of the profile's final file "
                             "cannot be read: Cannot open CLONE000.PQI: No such file or "
                             "directory"),
              4}};
    viewer->refresh();
    // The clock moves 12 minutes between the two refreshes.
    services.clock.advance(std::chrono::minutes(12));
    viewer->refresh();
    // A fixed size gives the same picture on each run.
    viewer->resize(700, 380);
    EXPECT_TRUE(renderToPng(viewer.get(), test::picturePath(QStringLiteral("KesError.png"))));
}

// The viewer is a window of the site window's own: it goes with the site window, and stays up
// when the site window hides while an exit waits for processing.
TEST_F(Viewer, TheSiteWindowOwnsItsViewer) {
    auto site = std::make_unique<KesSite>(*context);
    // createFor parents the viewer to the site yet makes it a window of its own, and the QPointer
    // turns null once the site deletes it.
    const QPointer<KesError> owned = KesError::createFor(*context, *site);
    ASSERT_FALSE(owned.isNull());
    EXPECT_EQ(owned->parentWidget(), site.get());
    EXPECT_TRUE(owned->isWindow());

    site->activateFirstTime();
    lines = {{4, QStringLiteral("PC-4"), QStringLiteral("OS Clone A"), QStringLiteral("Running")}};
    site->findChild<QPushButton*>(QStringLiteral("cmdSiteProcess"))->click();
    EXPECT_TRUE(owned->isVisible()) << "the site window brings its viewer up";
    site->hide();
    // Hiding the site window leaves its viewer up.
    EXPECT_TRUE(owned->isVisible());
    waiting = 0;
    owned->poll();
    EXPECT_FALSE(owned->isVisible()) << "the viewer hands the end of processing to its site";
    EXPECT_TRUE(site->isVisible());
    site->hide();
    site.reset();
    // Destroying the site destroys its viewer with it.
    EXPECT_TRUE(owned.isNull());
}

// Processing may end while the viewer's exit question is up: the viewer stays until the
// question is answered, and only then does the end of processing run.
TEST_F(Viewer, TheEndOfProcessingWaitsForTheExitQuestion) {
    KesSite site(*context);
    KesError* owned = KesError::createFor(*context, site);
    site.activateFirstTime();
    lines = {{4, QStringLiteral("PC-4"), QStringLiteral("OS Clone A"), QStringLiteral("Running")}};
    site.findChild<QPushButton*>(QStringLiteral("cmdSiteProcess"))->click();
    ASSERT_TRUE(owned->isVisible());
    // Processing is marked not allowed before the exit question, so the checks below can see when
    // it comes back.
    context->processingAllowed = false;

    bool viewerUpUnderTheQuestion = false;
    // While the question is up, processing ends and a poll runs, and the viewer must still be
    // visible then.
    services.prompter.expect(kExitTitle, kWaiting, Prompter::No, [&] {
        waiting = 0;
        site.processingFinished();
        owned->poll();
        viewerUpUnderTheQuestion = owned->isVisible();
    });
    owned->findChild<QPushButton*>(QStringLiteral("cmdErorExit"))->click();
    EXPECT_TRUE(viewerUpUnderTheQuestion) << "the viewer went away under its own question";
    // After the No, the viewer is still up, processing is still not allowed, and the engine was
    // never told to stop.
    EXPECT_TRUE(owned->isVisible());
    EXPECT_FALSE(context->processingAllowed);
    EXPECT_EQ(engine.callCount(QStringLiteral("StopProcessing")), 0);

    // The deferred end of processing runs only once events are processed: the viewer hides,
    // processing is allowed again and the site window shows.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    EXPECT_FALSE(owned->isVisible());
    EXPECT_TRUE(context->processingAllowed);
    EXPECT_TRUE(site.isVisible());
    site.hide();
}

// The poll does not run under a message box; the ticks that came meanwhile make one poll once
// the box is answered.
TEST_F(Viewer, APollHeldBackUnderABoxRunsOnceAfterIt) {
    viewer->bringUp();
    int ticks = 0;
    QObject::connect(timer(), &QTimer::timeout, [&ticks] { ++ticks; });
    // A 10 ms interval lets many ticks fall within the 200 ms the answer below waits inside the
    // box.
    timer()->setInterval(10);
    int pollsUnderTheBox = -1;
    services.prompter.answer(Prompter::Ok, [&] {
        QTest::qWait(200);
        pollsUnderTheBox = engine.callCount(QStringLiteral("GetClientStatus"));
    });
    // A box shown through the context's prompter, not by the viewer, also holds the poll back.
    context->services.prompter.show(Prompter::Icon::Exclamation, QStringLiteral("Kestrane"),
                                    QStringLiteral("A message."), Prompter::Ok, Prompter::Ok);
    EXPECT_GE(ticks, 3) << "the timer kept firing under the box";
    EXPECT_EQ(pollsUnderTheBox, 0);
    // A one-hour interval stops further ticks, so any poll after this comes from the ticks held
    // back.
    timer()->setInterval(3600 * 1000); // no further tick of its own during the test
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    // The ticks held back under the box make exactly one status call between them.
    EXPECT_EQ(engine.callCount(QStringLiteral("GetClientStatus")), 1);
    EXPECT_TRUE(timer()->isActive()) << "polling goes on while work is waiting";
}

} // namespace
} // namespace kes
