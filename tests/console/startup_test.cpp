/*
 * Tests runStartup, the console start-up sequence, by driving it through ConsoleFixture's scripted
 * engine, prompter and terminator and checking the order of engine calls, the prompts shown, the
 * site and instance locks and the settings left in the context. Each test scripts engine results
 * with queue or on hooks, pre-answers prompts, and supplies a server panel through StartupHooks.
 * Its cases include choosing the server (stored, typed in the panel, or pending from the last
 * run), reporting failures, and ending the program. Tests that run several cases in a loop build a
 * fresh ConsoleFixture per case, so no lock, list file or call record carries over.
 */
#include "console/serverlist.h"
#include "console/startup.h"
#include "console/termination.h"
#include "platform/ini.h"
#include "support/gui/consolefixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kes {
namespace {

using test::ConsoleFixture;

// Compared whole against prompt text, both alone and after the " 12000 = " severe prefix.
const QString kRunning = QStringLiteral(
    "Kestrane is currently loaded and running on this workstation, or on another sharing the "
    "same Server.  There cannot be multiple instances of Kestrane running concurrently.");

// The prompt the panel carries after a failed check or read, instead of the default
// choose-a-server prompt.
const QString kErrorPrompt =
    QStringLiteral("Error: The KST server cannot be located.  Please enter the name of Server on "
                   "which Kestrane is installed.");
// Shown with the "Initialization Error" title when the chosen or stored server's settings cannot
// be read for a reason other than damage.
const QString kNotInstalled = QStringLiteral(
    "Kestrane is not installed on the specified Server, or the network connection to that "
    "Server has failed or is unavailable.  If this computer is the Kestrane Server, then its "
    "network connection may have failed or is otherwise unavailable.");
// The message for a damaged settings read, which ends the program instead of offering the panel.
const QString kDamaged = QStringLiteral("ZBCLIENT.INI corrupted.  Terminating program operation.");

// A server panel that records how it was opened and answers each opening with the next of
// `answers`, as its OK does: the engine checks the name, then the panel hands over the name
// and the two folders. It cancels once the answers run out.
std::function<bool(ServerDialogRequest&)> scriptedPanel(Engine& engine,
                                                        std::vector<ServerDialogRequest>& seen,
                                                        std::vector<QString>& answers) {
    // The engine, the record and the answers are captured by reference, so all three must outlive
    // every run of the panel. Each opening is recorded before the answer is taken, so a cancelled
    // opening is still seen.
    return [&engine, &seen, &answers](ServerDialogRequest& request) {
        seen.push_back(request);
        if (answers.empty()) return false;
        request.serverName = answers.front();
        answers.erase(answers.begin());
        QString name = request.serverName, rpl, product;
        // The check runs on a copy of the name, so the request keeps the name exactly as answered,
        // spaces included.
        EXPECT_EQ(engine.ValidateServerName(name, rpl, product), 0);
        // The stray leading and trailing spaces let tests check that start-up trims the folders it
        // stores.
        request.rplDirectory = QStringLiteral("\\\\X\\RPL\\ ");
        request.productDirectory = QStringLiteral(" \\\\X\\KST\\");
        return true;
    };
}

class StartupTest : public ::testing::Test, public ConsoleFixture {
protected:
    // Every test starts with the stored server "\\Stored" and with the scripted panel, which
    // cancels unless a test fills dialogAnswers.
    StartupTest() {
        engine.on.GetINIFile = [](SiteSettings& s) {
            s.setServerName(QStringLiteral("\\\\Stored"));
            // The explicit type matches the hook's 32-bit status result; 0 is success.
            return std::int32_t(0);
        };
        hooks.runServerDialog = scriptedPanel(engine, dialogRequests, dialogAnswers);
    }
    // The server list says not to open the panel.
    void skipPanel() {
        // Written to the per-user list in the config folder; test 398 shows that "False" is
        // honoured the same way.
        IniFile(context->configFolder + QStringLiteral("/ZBSERVER.INI"))
            .writeString(QStringLiteral("ServerNames"), QStringLiteral("ShowServerListDialog"),
                         QStringLiteral("No"));
    }
    // The site lock lives in the system base folder shared by every workstation, unlike the
    // per-workstation instance lock.
    QString lockFile() const { return systemBaseFolder() + QStringLiteral("/ZORBLOCK.KEY"); }
    bool lockFree() {
        FileLock probe;
        // A fresh probe can take the lock only when no other holder has it.
        return probe.acquire(lockFile()) == FileLock::Result::Taken;
    }
    // settingsStored: the console held the site lock, so the termination stores the settings.
    void expectSevere(int code, const QString& message, bool settingsStored = true) {
        // ASSERT, not EXPECT, so back() is never called on an empty list of prompts.
        ASSERT_FALSE(services.prompter.shown().empty());
        const ShownPrompt& last = services.prompter.shown().back();
        EXPECT_EQ(last.icon, Prompter::Icon::Critical);
        EXPECT_EQ(last.title, QStringLiteral("Kestrane"));
        // The text is built as " <code> = <message>", matching severeText for a positive code.
        EXPECT_EQ(last.text,
                  QLatin1Char(' ') + QString::number(code) + QStringLiteral(" = ") + message);
        EXPECT_TRUE(context->ended);
        EXPECT_EQ(services.terminator.exitCodes(), std::vector<int>{ExitCode::Failure});
        // The orderly steps from TerminateProgram on.
        const QStringList names = engine.callNames();
        // Only the tail from TerminateProgram on is compared, because the calls before it differ
        // per test.
        const qsizetype at = names.indexOf(QStringLiteral("TerminateProgram"));
        ASSERT_GE(at, 0);
        QStringList ending = {"TerminateProgram", "CloseClientsDatabase", "CloseProfilesDatabase",
                              "PostTerminate"};
        // PutINIFile comes last, and only when the site lock was held before the failure.
        if (settingsStored) ending << QStringLiteral("PutINIFile");
        EXPECT_EQ(names.mid(at), ending);
    }

    StartupHooks hooks;
    std::vector<ServerDialogRequest> dialogRequests;
    std::vector<QString> dialogAnswers;
};

TEST_F(StartupTest, StoredServerNeedsNoPanelAndTheStepsRunInOrder) {
    skipPanel();
    // With the panel skipped, the stored name is checked first and the steps follow without a
    // PutINIFile, since nothing changed.
    ASSERT_TRUE(runStartup(*context, hooks));
    EXPECT_TRUE(dialogRequests.empty());
    EXPECT_EQ(engine.callNames(),
              QStringList({"GetINIFile", "ValidateServerName", "GetClientBase", "Preinitialise",
                           "InitialiseStage_2", "PCICodes", "PCICodes", "OpenProfilesDatabase",
                           "OpenClientsDatabase", "PCICodes", "PCICodes"}));
    const auto validate = engine.callsOf(QStringLiteral("ValidateServerName"));
    // The name reaches the engine with a trailing NUL.
    EXPECT_EQ(validate[0].args[0].toString(), QStringLiteral("\\\\Stored") + QChar(0));
    EXPECT_TRUE(context->siteLock.held());
    EXPECT_TRUE(QFileInfo::exists(lockFile()));
    EXPECT_FALSE(services.terminator.ended());
}

// No ShowServerListDialog entry is written here, so this run shows the panel, as for a missing
// entry.
TEST_F(StartupTest, ThePanelIsShownByDefaultAndItsChoiceIsStored) {
    // The shared list in the program folder is seeded with one server; the choice is then written
    // to the per-user list in the config folder.
    IniFile(programFolder() + QStringLiteral("/ZBSERVER.INI"))
        .writeString(QStringLiteral("ServerNames"), QStringLiteral("Count"), QStringLiteral("1"));
    IniFile(programFolder() + QStringLiteral("/ZBSERVER.INI"))
        .writeString(QStringLiteral("ServerNames"), QStringLiteral("ServerName1"),
                     QStringLiteral("\\\\Old"));
    dialogAnswers = {QStringLiteral(" \\\\MixedCase ")};
    ASSERT_TRUE(runStartup(*context, hooks));
    ASSERT_EQ(dialogRequests.size(), 1u);
    EXPECT_EQ(dialogRequests[0].prompt, QStringLiteral("Please choose the name of the Kestrane "
                                                       "server that you wish to use."));
    EXPECT_EQ(dialogRequests[0].storedNames, QStringList({"\\\\Old"}));
    // The panel opens filled in with the stored server's name.
    EXPECT_EQ(dialogRequests[0].serverName, QStringLiteral("\\\\Stored"));
    // Surrounding spaces are trimmed from the chosen name and the folders, but its case is kept.
    EXPECT_EQ(context->settings.ServerName(), QStringLiteral("\\\\MixedCase"));
    EXPECT_EQ(context->settings.ServerDirectoryA(), QStringLiteral("\\\\X\\RPL\\"));
    EXPECT_EQ(context->settings.ServerDirectoryB(), QStringLiteral("\\\\X\\KST\\"));
    // The only ValidateServerName here is the panel's own check; the stored server is not checked
    // first when the panel is shown. The chosen server's settings are then read, stored, and
    // followed by NTInstall.
    EXPECT_EQ(engine.callNames().mid(0, 6),
              QStringList({"GetINIFile", "ValidateServerName", "GetINIFile", "PutINIFile",
                           "NTInstall", "GetClientBase"}));
    IniFile stored(context->configFolder + QStringLiteral("/ZBSERVER.INI"));
    // The per-user list holds the shared entry plus the new choice, so Count becomes 2 and the
    // choice is ServerName2.
    EXPECT_EQ(stored.readInt(QStringLiteral("ServerNames"), QStringLiteral("Count"), 0), 2);
    EXPECT_EQ(stored.readString(QStringLiteral("ServerNames"), QStringLiteral("ServerName2"), {}),
              QStringLiteral("\\\\MixedCase"));
}

TEST_F(StartupTest, LeadingBackslashesBecomeExactlyTwo) {
    // Zero to three leading backslashes are tried; each ends up as exactly two.
    for (const char* typed : {"Srv", "\\Srv", "\\\\Srv", "\\\\\\Srv"}) {
        SCOPED_TRACE(typed);
        ConsoleFixture fresh;
        // Only GetINIFile is copied; this panel sets the name without calling ValidateServerName.
        fresh.engine.on.GetINIFile = engine.on.GetINIFile;
        StartupHooks h;
        h.runServerDialog = [typed](ServerDialogRequest& request) {
            request.serverName = QString::fromLatin1(typed);
            return true;
        };
        ASSERT_TRUE(runStartup(*fresh.context, h));
        EXPECT_EQ(fresh.context->settings.ServerName(), QStringLiteral("\\\\Srv"));
    }
}

TEST_F(StartupTest, UnusableStoredServerAsksAndCancelEndsAtOnce) {
    skipPanel();
    // The stored server's check fails, which first goes to the reporter and then to a question
    // prompt.
    engine.queue(QStringLiteral("ValidateServerName"), EngineCode::ServerUnusable);
    // First prompt: the reporter's message for the failed check.
    services.prompter.answer(Prompter::Ok); // the reporter's message for 27
    // Second prompt: the question to try another server, answered Cancel, which ends the run
    // without opening the panel.
    services.prompter.expect(QStringLiteral("Kestrane - Initialization Error"),
                             QStringLiteral("Click OK to try another Kestrane Server, or Cancel "
                                            "to exit."),
                             Prompter::Cancel);
    EXPECT_FALSE(runStartup(*context, hooks));
    EXPECT_EQ(services.prompter.shown()[1].icon, Prompter::Icon::Question);
    EXPECT_TRUE(context->ended);
    EXPECT_TRUE(dialogRequests.empty());
    EXPECT_EQ(engine.callNames(), QStringList({"GetINIFile", "ValidateServerName"}));
    // The run ends before the site lock is taken, so no lock file exists.
    EXPECT_FALSE(QFileInfo::exists(lockFile()));
}

TEST_F(StartupTest, UnusableStoredServerOkOpensThePanelWithTheErrorPrompt) {
    skipPanel();
    engine.queue(QStringLiteral("ValidateServerName"), EngineCode::ServerUnusable);
    services.prompter.answer(Prompter::Ok);
    // The second Ok answers the try-another question, which opens the panel.
    services.prompter.answer(Prompter::Ok);
    dialogAnswers = {QStringLiteral("Other")};
    ASSERT_TRUE(runStartup(*context, hooks));
    ASSERT_EQ(dialogRequests.size(), 1u);
    EXPECT_EQ(dialogRequests[0].prompt,
              QStringLiteral("Error: The KST server cannot be located.  Please enter the name "
                             "of Server on which Kestrane is installed."));
    // The panel is opened because of the failed check, not as the start-up panel.
    EXPECT_FALSE(dialogRequests[0].showAtStart);
}

// The remembered server gone (or any failed read but a damaged file): the failure is reported
// and the panel opens with the error prompt, whatever the server list says, so that another
// server can be chosen.
TEST_F(StartupTest, AFailedSettingsReadIsReportedAndOffersThePanel) {
    for (const bool listSaysShow : {true, false}) {
        SCOPED_TRACE(listSaysShow);
        ConsoleFixture fresh;
        // Half the cases tell the list not to show the panel; the panel must open either way.
        if (!listSaysShow)
            IniFile(fresh.context->configFolder + QStringLiteral("/ZBSERVER.INI"))
                .writeString(QStringLiteral("ServerNames"), QStringLiteral("ShowServerListDialog"),
                             QStringLiteral("No"));
        // The first settings read fails with the code that is neither success nor damage.
        fresh.engine.queue(QStringLiteral("GetINIFile"), EngineCode::ServerUnusable);
        fresh.services.prompter.expect(QStringLiteral("Kestrane - Initialization Error"),
                                       kNotInstalled, Prompter::Ok);
        std::vector<ServerDialogRequest> seen;
        std::vector<QString> answers = {QStringLiteral("Other")};
        StartupHooks h;
        h.runServerDialog = scriptedPanel(fresh.engine, seen, answers);

        ASSERT_TRUE(runStartup(*fresh.context, h));
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].prompt, kErrorPrompt);
        // The stored server is never checked here, because the first ValidateServerName is the
        // panel's own check on "Other".
        EXPECT_EQ(fresh.engine.callNames().mid(0, 5),
                  QStringList({"GetINIFile", "ValidateServerName", "GetINIFile", "PutINIFile",
                               "NTInstall"}))
            << "no check of the stored server: the panel's own check comes first";
        EXPECT_EQ(fresh.engine.callsOf(QStringLiteral("ValidateServerName"))[0].args[0],
                  QStringLiteral("Other"));
        // The panel's answer "Other" is stored with two leading backslashes added.
        EXPECT_EQ(fresh.context->settings.ServerName(), QStringLiteral("\\\\Other"));
        EXPECT_FALSE(fresh.services.terminator.ended());
    }
}

// What is stored for the chosen server is its own settings, read after the panel's check;
// the record read from the previous server never reaches it.
TEST_F(StartupTest, TheChosenServersOwnSettingsAreReadAndStored) {
    int reads = 0;
    QStringList nameBaseOnEntry;
    // The first read, before the panel, yields OLD/3 for "\\Stored"; the second, after the panel's
    // check, yields NEW/7 for "\\Other". The name base on entry shows which record each read
    // starts from.
    engine.on.GetINIFile = [&](SiteSettings& s) {
        nameBaseOnEntry << s.SystemNameBase();
        ++reads;
        s.setServerName(reads == 1 ? QStringLiteral("\\\\Stored") : QStringLiteral("\\\\Other"));
        s.setSystemNameBase(reads == 1 ? QStringLiteral("OLD") : QStringLiteral("NEW"));
        s.setProcessingLimit(reads == 1 ? 3 : 7);
        return std::int32_t(0);
    };
    // Each stored record is copied so its values can be checked after the run.
    std::vector<SiteSettings> put;
    engine.on.PutINIFile = [&put](SiteSettings& s) {
        put.push_back(s);
        return std::int32_t(0);
    };
    dialogAnswers = {QStringLiteral("\\\\Other")};
    ASSERT_TRUE(runStartup(*context, hooks));

    EXPECT_EQ(engine.callNames().mid(0, 4),
              QStringList({"GetINIFile", "ValidateServerName", "GetINIFile", "PutINIFile"}));
    ASSERT_EQ(put.size(), 1u);
    // NEW and 7 come from the second read, so nothing from the first read's OLD/3 record is
    // stored.
    EXPECT_EQ(put[0].SystemNameBase(), QStringLiteral("NEW"));
    EXPECT_EQ(put[0].ProcessingLimit(), 7);
    EXPECT_EQ(put[0].ServerName(), QStringLiteral("\\\\Other"));
    // The panel's folders, trimmed, overwrite whatever the chosen server's read set.
    EXPECT_EQ(put[0].ServerDirectoryA(), QStringLiteral("\\\\X\\RPL\\"));
    EXPECT_EQ(put[0].ServerDirectoryB(), QStringLiteral("\\\\X\\KST\\"));
    ASSERT_EQ(nameBaseOnEntry.size(), 2);
    // An empty name base on entry to the second read means that read starts from a new record, not
    // from the first one.
    EXPECT_TRUE(nameBaseOnEntry[1].isEmpty()) << "the chosen server is read into a fresh record";
    EXPECT_EQ(context->settings.SystemNameBase(), QStringLiteral("NEW"));
    EXPECT_EQ(context->settings.ServerName(), QStringLiteral("\\\\Other"));
}

// The chosen server's settings cannot be read: a damaged file ends the program as at the
// start; any other failure is reported and the panel is offered again, until the user picks
// a server that can be read or cancels.
TEST_F(StartupTest, AFailedReadOfTheChosenServer) {
    {
        SCOPED_TRACE("damaged");
        ConsoleFixture fresh;
        // Queued results are used in order: the stored server's read succeeds and the chosen
        // server's read reports damage.
        fresh.engine.queue(QStringLiteral("GetINIFile"), EngineCode::Ok);
        fresh.engine.queue(QStringLiteral("GetINIFile"), EngineCode::SettingsDamaged);
        fresh.services.prompter.expect(QStringLiteral("Kestrane - INI File Error"), kDamaged,
                                       Prompter::Ok);
        std::vector<ServerDialogRequest> seen;
        // "Unused" is never consumed, because the damaged read ends the run before the panel could
        // open again.
        std::vector<QString> answers = {QStringLiteral("Damaged"), QStringLiteral("Unused")};
        StartupHooks h;
        h.runServerDialog = scriptedPanel(fresh.engine, seen, answers);
        EXPECT_FALSE(runStartup(*fresh.context, h));
        EXPECT_EQ(seen.size(), 1u);
        EXPECT_TRUE(fresh.context->ended);
        EXPECT_EQ(fresh.services.terminator.exitCodes(), std::vector<int>{ExitCode::Failure});
        // The run stops right after the second read, with no PutINIFile or later steps.
        EXPECT_EQ(fresh.engine.callNames(),
                  QStringList({"GetINIFile", "ValidateServerName", "GetINIFile"}));
    }
    for (const bool pickAnother : {true, false}) {
        SCOPED_TRACE(pickAnother ? "another server" : "cancel");
        ConsoleFixture fresh;
        fresh.engine.queue(QStringLiteral("GetINIFile"), EngineCode::Ok);
        // The read of "\\Gone", after its check passed, fails; with nothing more queued, a third
        // read falls back to the fixture's default success.
        fresh.engine.queue(QStringLiteral("GetINIFile"), EngineCode::ServerUnusable);
        fresh.services.prompter.expect(QStringLiteral("Kestrane - Initialization Error"),
                                       kNotInstalled, Prompter::Ok);
        std::vector<ServerDialogRequest> seen;
        // With one answer the second opening cancels; with two it picks "\\Other".
        std::vector<QString> answers = {QStringLiteral("\\\\Gone")};
        if (pickAnother) answers.push_back(QStringLiteral("\\\\Other"));
        StartupHooks h;
        h.runServerDialog = scriptedPanel(fresh.engine, seen, answers);

        EXPECT_EQ(runStartup(*fresh.context, h), pickAnother);
        ASSERT_EQ(seen.size(), 2u) << "offered again once, then the user decides";
        EXPECT_EQ(seen[1].prompt, kErrorPrompt);
        // The panel reopens filled in with the failed name so that it can be corrected.
        EXPECT_EQ(seen[1].serverName, QStringLiteral("\\\\Gone")) << "to be corrected";
        // Two reads are the stored server's and Gone's; picking another adds a third for
        // "\\Other".
        EXPECT_EQ(fresh.engine.callCount(QStringLiteral("GetINIFile")), pickAnother ? 3 : 2);
        EXPECT_EQ(fresh.engine.callCount(QStringLiteral("PutINIFile")), pickAnother ? 1 : 0);
        // The merged server list is read back from both folders as start-up would see it.
        const QStringList stored = readServerNames(
            ServerListFile(fresh.context->programFolder, fresh.context->configFolder),
            fresh.services.prompter);
        EXPECT_FALSE(stored.contains(QStringLiteral("\\\\Gone")))
            << "a server whose settings cannot be read is not remembered";
        EXPECT_EQ(stored.contains(QStringLiteral("\\\\Other")), pickAnother);
        if (pickAnother) {
            EXPECT_EQ(fresh.context->settings.ServerName(), QStringLiteral("\\\\Other"));
            EXPECT_FALSE(fresh.services.terminator.ended());
        } else {
            EXPECT_TRUE(fresh.context->ended);
        }
    }
}

TEST_F(StartupTest, CancelInThePanelEndsWithoutEngineWork) {
    // The default panel has no answers and cancels at once.
    EXPECT_FALSE(runStartup(*context, hooks));
    EXPECT_TRUE(context->ended);
    // Only the first settings read runs; no check, no lock, no termination steps.
    EXPECT_EQ(engine.callNames(), QStringList({"GetINIFile"}));
}

TEST_F(StartupTest, UnreadableSettingsAreReportedAndNeverWrittenBack) {
    // A damaged first read is reported and the run stops before the panel.
    engine.queue(QStringLiteral("GetINIFile"), EngineCode::SettingsDamaged);
    services.prompter.expect(QStringLiteral("Kestrane - INI File Error"),
                             QStringLiteral("ZBCLIENT.INI corrupted.  Terminating program "
                                            "operation."),
                             Prompter::Ok);
    EXPECT_FALSE(runStartup(*context, hooks));
    EXPECT_TRUE(context->ended);
    // No PutINIFile follows, so damaged settings are never written back.
    EXPECT_EQ(engine.callNames(), QStringList({"GetINIFile"}));
}

TEST_F(StartupTest, ASecondInstanceOnThisWorkstationEndsAtOnce) {
    // The instance lock is taken in the test first, as a running console on this workstation
    // would.
    FileLock first;
    ASSERT_EQ(first.acquire(instanceLockPath(*context)), FileLock::Result::Taken);
    services.prompter.expect(QStringLiteral("Kestrane"), kRunning, Prompter::Ok);
    EXPECT_FALSE(runStartup(*context, hooks));
    EXPECT_EQ(services.prompter.shown()[0].icon, Prompter::Icon::Exclamation);
    // This check comes before any engine work, even the settings read.
    EXPECT_TRUE(engine.callNames().isEmpty());
    // The losing run must not release or delete the lock it failed to take.
    EXPECT_TRUE(first.held());
    EXPECT_TRUE(QFileInfo::exists(instanceLockPath(*context)));
}

TEST_F(StartupTest, ASecondConsoleOnTheSameSiteEndsWith12000AndLeavesTheLockAlone) {
    skipPanel();
    ASSERT_TRUE(runStartup(*context, hooks));
    // Data is appended to the held lock file so that the second console's attempt can be shown to
    // leave it untouched.
    QFile lock(lockFile());
    ASSERT_TRUE(lock.open(QIODevice::WriteOnly | QIODevice::Append));
    lock.write("held");
    lock.close();

    auto second = newContext();
    // A different runtime folder makes the second context a separate workstation, so it passes the
    // instance lock and meets the shared site lock.
    second->runtimeFolder = root.filePath(QStringLiteral("other-workstation"));
    QDir().mkpath(second->runtimeFolder);
    // Clearing the recorded calls keeps the second run's engine calls apart from the first's.
    engine.clearCalls();
    services.prompter.answer(Prompter::Ok);
    ASSERT_FALSE(runStartup(*second, hooks));
    EXPECT_EQ(services.prompter.shown().back().text, QStringLiteral(" 12000 = ") + kRunning);
    EXPECT_EQ(services.prompter.shown().back().icon, Prompter::Icon::Critical);
    EXPECT_TRUE(second->ended);

    EXPECT_TRUE(context->siteLock.held());
    EXPECT_FALSE(lockFree()) << "the first console still holds its lock";
    ASSERT_TRUE(lock.open(QIODevice::ReadOnly));
    // The lock file still holds exactly "held", so the failed attempt neither truncated nor
    // deleted it.
    EXPECT_EQ(lock.readAll(), QByteArray("held"))
        << "the lock file is neither truncated nor deleted";
}

TEST_F(StartupTest, NoSystemBaseIs16000) {
    skipPanel();
    // A non-zero result from the system base lookup fails start-up before the site lock is taken.
    engine.on.GetClientBase = [](QString&) { return std::int32_t(5); };
    services.prompter.answer(Prompter::Ok); // the reporter's message for 5
    services.prompter.answer(Prompter::Ok);
    EXPECT_FALSE(runStartup(*context, hooks));
    expectSevere(16000,
                 QStringLiteral("Initialization error occurred.  Can't find path to "
                                "System Base."),
                 false);
}

TEST_F(StartupTest, ACodeListFailureIs30100AndReleasesTheLock) {
    skipPanel();
    int calls = 0;
    engine.on.PCICodes = [&calls](std::uint8_t&, QString&, QString&, QString&, std::int32_t&,
                                  std::int32_t&, std::int32_t&) {
        // The first two code reads succeed and the third reports a damaged database, so the
        // failure comes after the site lock is held.
        return std::int32_t(++calls > 2 ? EngineCode::DatabaseDamaged : 0);
    };
    services.prompter.answer(Prompter::Ok);
    services.prompter.answer(Prompter::Ok);
    EXPECT_FALSE(runStartup(*context, hooks));
    expectSevere(30100, QStringLiteral("Cannot initialize Kestrane.  ZBCODE.LST is missing or "
                                       "corrupted.  Please reinstall Kestrane."));
    // The termination removes the lock file and frees the lock for other consoles.
    EXPECT_FALSE(QFileInfo::exists(lockFile()));
    EXPECT_TRUE(lockFree());
}

TEST_F(StartupTest, PreinitialiseFailingLetsGoOfTheLock) {
    skipPanel();
    // Preinitialise runs after the site lock is taken, yet its failure releases the lock without
    // the orderly termination.
    engine.queue(QStringLiteral("Preinitialise"), EngineCode::ServerUnusable);
    services.prompter.answer(Prompter::Ok);
    EXPECT_FALSE(runStartup(*context, hooks));
    EXPECT_TRUE(context->ended);
    EXPECT_FALSE(context->siteLock.held());
    EXPECT_FALSE(QFileInfo::exists(lockFile()));
    EXPECT_EQ(engine.callCount(QStringLiteral("TerminateProgram")), 0);
}

TEST_F(StartupTest, LaterFailuresRunTheOrderlyTermination) {
    // Each of these steps fails in turn; all come after Preinitialise, so each failure runs the
    // orderly termination.
    for (const char* op : {"InitialiseStage_2", "OpenProfilesDatabase", "OpenClientsDatabase"}) {
        SCOPED_TRACE(op);
        ConsoleFixture fresh;
        IniFile(fresh.context->configFolder + QStringLiteral("/ZBSERVER.INI"))
            .writeString(QStringLiteral("ServerNames"), QStringLiteral("ShowServerListDialog"),
                         QStringLiteral("False"));
        fresh.engine.queue(QString::fromLatin1(op), EngineCode::DatabaseLocked);
        fresh.services.prompter.answer(Prompter::Ok);
        EXPECT_FALSE(runStartup(*fresh.context, hooks));
        EXPECT_EQ(fresh.engine.callCount(QStringLiteral("TerminateProgram")), 1);
        // One PutINIFile: the one from the termination, since no panel choice was stored.
        EXPECT_EQ(fresh.engine.callCount(QStringLiteral("PutINIFile")), 1);
        EXPECT_FALSE(QFileInfo::exists(fresh.systemBaseFolder() + QStringLiteral("/ZORBLOCK.KEY")));
        EXPECT_EQ(fresh.services.terminator.exitCodes(), std::vector<int>{ExitCode::Failure});
    }
}

TEST_F(StartupTest, PanelChoiceThatCannotBeStoredEndsTheProgram) {
    dialogAnswers = {QStringLiteral("Srv")};
    // Storing the panel's choice fails, so the run stops before NTInstall and before the system
    // base lookup.
    engine.queue(QStringLiteral("PutINIFile"), EngineCode::SettingsNotSaved);
    services.prompter.answer(Prompter::Ok);
    EXPECT_FALSE(runStartup(*context, hooks));
    EXPECT_EQ(engine.callCount(QStringLiteral("NTInstall")), 0);
    EXPECT_EQ(engine.callCount(QStringLiteral("GetClientBase")), 0);
}

TEST_F(StartupTest, CodeListAndCaptionOverridesAreLoaded) {
    skipPanel();
    engine.on.PCICodes = [](std::uint8_t& mode, QString& category, QString& code,
                            QString& description, std::int32_t& count, std::int32_t& index,
                            std::int32_t&) {
        const bool video = category.startsWith(QStringLiteral("Video"));
        // Mode 1 answers the count of codes in the category: one for categories starting with
        // "Video" and two for the rest.
        if (mode == 1) {
            count = video ? 1 : 2;
            return std::int32_t(0);
        }
        // Other modes return the code at index with a trailing NUL and advance index, so the
        // network reads give N0 and N1 and the video read gives V0.
        code = QStringLiteral("%1%2").arg(video ? "V" : "N").arg(index) + QChar(0);
        // Text after the NUL must be dropped, so only "desc" is kept.
        description = QStringLiteral("desc") + QChar(0) + QStringLiteral("junk");
        ++index;
        return std::int32_t(0);
    };
    QFile zorb(systemBaseFolder() + QStringLiteral("/ZORB.INI"));
    ASSERT_TRUE(zorb.open(QIODevice::WriteOnly));
    // The contact caption gets an override, the comments caption is given an empty value, and the
    // location caption is left out.
    zorb.write("[Menu/Options]\nDisplay Clients by Contact=&Owner\nDisplay Clients by Comments="
               "\n");
    zorb.close();
    ASSERT_TRUE(runStartup(*context, hooks));
    // Trailing NULs are removed from the codes.
    EXPECT_EQ(context->codes.networkCodes, QStringList({"N0", "N1"}));
    EXPECT_EQ(context->codes.videoCodes, QStringList({"V0"}));
    EXPECT_EQ(context->codes.videoDescriptions, QStringList({"desc"}));
    EXPECT_EQ(context->captions.contact, QStringLiteral("&Owner"));
    EXPECT_TRUE(context->captions.location.isEmpty());
    // An empty value in ZORB.INI leaves the caption empty, the same as no entry at all.
    EXPECT_TRUE(context->captions.comments.isEmpty());
}

// A server named in the Defaults notebook during the last run.
class PendingServerStartup : public StartupTest {
protected:
    PendingServerStartup() {
        // Written through the server list, so it is in place before start-up runs.
        list.setPendingServer(QStringLiteral("NewHome"));
        // Each server's own settings: GetINIFile after a successful check reads the server
        // checked.
        engine.on.ValidateServerName = [this](QString& name, QString& rpl, QString& product) {
            // Only the text before the NUL is recorded, as the name actually checked.
            validated = name.left(name.indexOf(QChar(0)));
            rpl = QStringLiteral("\\\\NewHome\\RPL\\") + QChar(0);
            product = QStringLiteral("\\\\NewHome\\KST\\") + QChar(0);
            // Any name ending in "Gone" fails the check with code 27; all others pass.
            return std::int32_t(validated.endsWith(QStringLiteral("Gone")) ? 27 : 0);
        };
        engine.on.GetINIFile = [this](SiteSettings& s) {
            // Before any check the read gives the stored server; after one it gives the checked
            // server's own settings, so the prompt contact shows whose record was read.
            s.setServerName(validated.isEmpty() ? QStringLiteral("\\\\Stored") : validated);
            s.setPromptContact(validated.isEmpty() ? QStringLiteral("stored site")
                                                   : QStringLiteral("new site"));
            return std::int32_t(0);
        };
    }
    // Built from the base fixture's context, which exists before the members of this class are
    // initialised.
    ServerListFile list{context->programFolder, context->configFolder};
    QString validated;
};

TEST_F(PendingServerStartup, WithoutThePanelThePendingServerIsOpenedWithItsOwnSettings) {
    skipPanel();
    ASSERT_TRUE(runStartup(*context, hooks));
    EXPECT_TRUE(dialogRequests.empty());
    // The pending name "NewHome" is checked with two leading backslashes added.
    EXPECT_EQ(validated, QStringLiteral("\\\\NewHome"));
    EXPECT_EQ(engine.callNames().mid(0, 6),
              QStringList({"GetINIFile", "ValidateServerName", "GetINIFile", "PutINIFile",
                           "NTInstall", "GetClientBase"}));
    EXPECT_EQ(context->settings.ServerName(), QStringLiteral("\\\\NewHome"));
    // "new site" shows the settings came from NewHome's own read, not from the stored server's.
    EXPECT_EQ(context->settings.PromptContact(), QStringLiteral("new site"));
    EXPECT_EQ(context->settings.ServerDirectoryA(), QStringLiteral("\\\\NewHome\\RPL\\"));
    EXPECT_EQ(context->settings.ServerDirectoryB(), QStringLiteral("\\\\NewHome\\KST\\"));
    // The pending server is cleared once it has been opened.
    EXPECT_EQ(list.pendingServer(), QString());
    // The context's server list holds just the newly opened server.
    EXPECT_EQ(context->serverNames, QStringList({"\\\\NewHome"}));
}

TEST_F(PendingServerStartup, ThePanelOffersThePendingServer) {
    dialogAnswers = {QStringLiteral("\\\\Elsewhere")};
    ASSERT_TRUE(runStartup(*context, hooks));
    ASSERT_EQ(dialogRequests.size(), 1u);
    // The panel opens filled in with the pending server in place of the stored one.
    EXPECT_EQ(dialogRequests[0].serverName, QStringLiteral("\\\\NewHome"));
    EXPECT_EQ(context->settings.ServerName(), QStringLiteral("\\\\Elsewhere"));
    // Another choice in the panel ends the wait too.
    EXPECT_EQ(list.pendingServer(), QString());
}

TEST_F(PendingServerStartup, APendingServerThatCannotBeReachedOpensThePanel) {
    // Overrides the constructor's pending server with one whose check fails.
    list.setPendingServer(QStringLiteral("Gone"));
    skipPanel();
    // Both prompts are answered Ok: first the reporter's message, then the question to try another
    // server, which opens the panel.
    services.prompter.answer(Prompter::Ok); // the reporter's 27
    services.prompter.answer(Prompter::Ok); // try another server
    dialogAnswers = {QStringLiteral("\\\\Stored")};
    ASSERT_TRUE(runStartup(*context, hooks));
    ASSERT_EQ(dialogRequests.size(), 1u);
    EXPECT_EQ(dialogRequests[0].serverName, QStringLiteral("\\\\Gone"));
    EXPECT_EQ(dialogRequests[0].prompt, kErrorPrompt);
    EXPECT_EQ(context->settings.ServerName(), QStringLiteral("\\\\Stored"));
    // The pending server is cleared even though it could not be opened.
    EXPECT_EQ(list.pendingServer(), QString());
}

TEST(ServerListPending, StoredInThePerUserListAndCleared) {
    QTemporaryDir root;
    ServerListFile list(root.filePath(QStringLiteral("program")),
                        root.filePath(QStringLiteral("config")));
    EXPECT_EQ(list.pendingServer(), QString());
    // Clearing what is not there writes nothing.
    EXPECT_TRUE(list.setPendingServer(QString()));
    EXPECT_FALSE(QFileInfo::exists(list.userPath()));
    ASSERT_TRUE(list.setPendingServer(QStringLiteral("Lab2")));
    EXPECT_EQ(list.pendingServer(), QStringLiteral("Lab2"));
    // The value is kept under [Console] PendingServer in the per-user list.
    EXPECT_EQ(IniFile(list.userPath())
                  .readString(QStringLiteral("Console"), QStringLiteral("PendingServer"), {}),
              QStringLiteral("Lab2"));
    ASSERT_TRUE(list.setPendingServer(QString()));
    EXPECT_EQ(list.pendingServer(), QString());
}

TEST(SevereText, CodeWithOneLeadingSpaceOrMessageAlone) {
    // A positive code gets one leading space before the number.
    EXPECT_EQ(severeText(12000, QStringLiteral("m")), QStringLiteral(" 12000 = m"));
    // Code 0 gives the message with no prefix.
    EXPECT_EQ(severeText(0, QStringLiteral("m")), QStringLiteral("m"));
    // A negative code gets no leading space before its minus sign.
    EXPECT_EQ(severeText(-3, QStringLiteral("m")), QStringLiteral("-3 = m"));
}

} // namespace
} // namespace kes
