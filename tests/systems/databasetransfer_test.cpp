// The import and export commands of the site window over a scripted engine: the dialogs, the
// question, the messages, what reaches the engine, and the trees after an import.
#include "console/kessite.h"
#include "platform/enginestring.h"
#include "support/gui/consolefixture.h"
#include "support/gui/scriptedsite.h"
#include "systems/databasetransfer.h"

#include "support/gui/treerows.h"
#include <QAction>
#include <QDir>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace kes {
namespace {

using I32 = std::int32_t;

const QString kImportTitle = QStringLiteral("Kestrane - Database Import");
const QString kExportTitle = QStringLiteral("Kestrane - Database Export");
const QString kFilter = QStringLiteral("Text file (*.TXT)");

// The site window with the transfer commands over a scripted site of two unassigned systems.
class TransferCommands : public ::testing::Test, public test::ConsoleFixture {
protected:
    TransferCommands() {
        site.systems = {test::makeSystem(1, -1, QStringLiteral("PC-1")),
                        test::makeSystem(2, -1, QStringLiteral("PC-2"))};
        // The fixture sets things up in this order: the two systems go into the scripted site, the
        // site is attached to the engine, the window is built, the transfer commands are
        // installed, and only then is the window activated for the first time.
        site.attach(engine);
        window = std::make_unique<KesSite>(*context);
        installDatabaseTransfers(*context, *window);
        window->activateFirstTime();
    }
    // Finds a menu action by its object name and returns null when no child has that name. Callers
    // dereference it directly, so they assume installDatabaseTransfers created the action.
    QAction* item(const char* name) const {
        return window->findChild<QAction*>(QString::fromLatin1(name));
    }
    // Reads the key role of column 0 from each row of the unassigned tree, in iteration order. The
    // import test compares this list with the scripted site's systems in their order.
    std::vector<I32> unassigned() const {
        std::vector<I32> keys;
        TreeProbe tree = siteTree(window, QStringLiteral("treSiteClient"));
        for (TreeRowIterator it(tree); *it; ++it)
            keys.push_back((*it)->data(0, kRowKeyRole).toInt());
        return keys;
    }
    // One Export call, holding the name, buffer and database exactly as the engine received them.
    struct ExportCall {
        QString fileName, buffer;
        I32 database = -1;
    };
    // Export answers `status`; the calls are kept.
    void exportAnswers(I32 status) {
        // The scripted Export reports progress 1 of 2 and then 2 of 2. Between the two it samples
        // whether the context's gate is busy. It then writes status to the out-parameter and also
        // returns it, so the command gets the same answer whichever one it reads.
        engine.on.Export = [this, status](QString& name, QString& buffer, I32& database,
                                          I32& result, const ProgressCallback& report) {
            exports.push_back({name, buffer, database});
            report(1, 2);
            // A true value here shows that the command still holds the gate while the engine call
            // is running, after the first progress report.
            gateBusyDuringCall = context->gate.busy();
            report(2, 2);
            result = status;
            return status;
        };
    }

    test::ScriptedSite site;
    std::unique_ptr<KesSite> window;
    // Filled by the handler from exportAnswers. The export test clears it for each case, so index
    // 0 is always that case's only call.
    std::vector<ExportCall> exports;
    bool gateBusyDuringCall = false;
};

// Each pass queues one cancel and then fires one command. The three recorded dialog requests are
// therefore, in order: import, client export, profile export.
TEST_F(TransferCommands, TheThreeMenuItemsAreOnAndCancellingEitherDialogDoesNothing) {
    for (const char* name :
         {"mnuSiteImportClients", "mnuSiteExportClients", "mnuSiteExportProfiles"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(item(name)->isEnabled());
        services.files.cancel();
        item(name)->trigger();
    }
    ASSERT_EQ(services.files.requests().size(), 3u);
    const FileDialogRequest& open = services.files.requests()[0];
    EXPECT_EQ(open.kind, FileDialogRequest::Kind::Open);
    EXPECT_EQ(open.title, kImportTitle);
    for (const FileDialogRequest& r : services.files.requests()) {
        EXPECT_EQ(r.filter, kFilter);
        EXPECT_EQ(r.defaultExtension, QStringLiteral(".TXT"));
    }
    // The exports propose the database's base name in the current folder.
    EXPECT_EQ(services.files.requests()[1].kind, FileDialogRequest::Kind::Save);
    EXPECT_EQ(services.files.requests()[1].title, kExportTitle);
    // For the exports, initialFolder holds a full file path: the current directory joined with a
    // proposed base name, not only a folder.
    EXPECT_EQ(services.files.requests()[1].initialFolder,
              QDir::current().filePath(QStringLiteral("ZBCLIENT.TXT")));
    EXPECT_EQ(services.files.requests()[2].initialFolder,
              QDir::current().filePath(QStringLiteral("ZBPROF.TXT")));
    // A cancelled dialog shows no message, calls neither engine function and leaves the change
    // flag false.
    EXPECT_TRUE(services.prompter.shown().empty());
    EXPECT_EQ(engine.callCount(QStringLiteral("Import")), 0);
    EXPECT_EQ(engine.callCount(QStringLiteral("Export")), 0);
    EXPECT_FALSE(context->databasesChanged);
}

// Each answer of Import and its message; the log named is the one beside the imported file.
TEST_F(TransferCommands, ImportReportsEachAnswerAndRefillsTheTrees) {
    const QString file = QStringLiteral("/srv/Import Files/New Systems.txt");
    const QString log = QStringLiteral("/srv/Import Files/ZBERROR.LOG");
    struct Case {
        I32 status;
        std::optional<Prompter::Icon> icon; // none: no message
        QString text;
        bool changed;
    };
    const std::vector<Case> cases = {
        {0, Prompter::Icon::Information,
         QStringLiteral("Data imported successfully from ") + file + QStringLiteral("."), true},
        {13, Prompter::Icon::Exclamation,
         QStringLiteral("Error occurred while importing data.  Details have been recorded in ") +
             log + QStringLiteral("."),
         true},
        {31, Prompter::Icon::Exclamation,
         QStringLiteral("An error or errors occurred during this process and an additional "
                        "error occurred while attempting to record details in the error log "
                        "file ") +
             log + QStringLiteral("."),
         true},
        {2, std::nullopt, {}, false},
    };
    // Keys 1 and 2 are the fixture's systems. Each case that adds a system takes the next key, so
    // statuses 0, 13 and 31 add keys 3, 4 and 5, and the keys stay unique across cases.
    I32 nextKey = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // The flag is reset on every pass; otherwise a true value from an earlier case would hide
        // a wrong value in this one.
        context->databasesChanged = false;
        std::vector<std::pair<std::int64_t, std::int64_t>> reports;
        bool gateBusy = false;
        QString asked;
        // The handler captures the case and nextKey by reference. It adds a system for every
        // status except 2, so the trees must grow even when the import reports an error (13, 31).
        // Only status 2 leaves the site and the flag unchanged.
        engine.on.Import = [&](QString& name, const ProgressCallback& report) {
            asked = name;
            report(0, 10);
            report(10, 10);
            gateBusy = context->gate.busy();
            if (c.status != 2) site.systems.push_back(test::makeSystem(nextKey++, -1, "NEW"));
            return c.status;
        };
        // The prompter's history grows across cases, so each check counts from this point.
        const std::size_t shownBefore = services.prompter.shown().size();
        services.files.choose(file);
        // A message is expected only for statuses that have one. Status 2 queues no answer and
        // must show nothing.
        if (c.icon) services.prompter.expect(kImportTitle, c.text, Prompter::Ok);
        item("mnuSiteImportClients")->trigger();

        // The engine gets the chosen path, converted by ToEngineString but otherwise unchanged,
        // spaces included.
        EXPECT_EQ(asked, ToEngineString(file)); // as chosen
        EXPECT_TRUE(gateBusy);
        ASSERT_EQ(services.prompter.shown().size(), shownBefore + (c.icon ? 1 : 0));
        if (c.icon) {
            EXPECT_EQ(services.prompter.shown().back().icon, *c.icon);
            EXPECT_EQ(services.prompter.shown().back().buttons, Prompter::Buttons(Prompter::Ok));
        }
        EXPECT_EQ(context->databasesChanged, c.changed);
        // The trees show what the engine holds now.
        std::vector<I32> keys;
        for (const test::ScriptedSystem& s : site.systems)
            keys.push_back(s.key);
        // After the import the window refills its trees from the engine, so the unassigned tree
        // matches site.systems in order. With status 2 it stays at keys 1 and 2.
        EXPECT_EQ(unassigned(), keys);
    }
}

// The log path is the file's folder joined with ZBERROR.LOG. A file at the root gives one slash
// ("/in.txt" becomes "/ZBERROR.LOG"). The folder keeps its case and spaces, and a bare relative
// name resolves against the current directory.
TEST(ImportLogPath, IsTheImportedFilesFolderWithOneSeparator) {
    EXPECT_EQ(importLogPath(QStringLiteral("/data/in.TXT")), QStringLiteral("/data/ZBERROR.LOG"));
    EXPECT_EQ(importLogPath(QStringLiteral("/in.txt")), QStringLiteral("/ZBERROR.LOG"));
    EXPECT_EQ(importLogPath(QStringLiteral("/Data/Mixed Case/x.txt")),
              QStringLiteral("/Data/Mixed Case/ZBERROR.LOG"));
    EXPECT_EQ(importLogPath(QStringLiteral("in.txt")),
              QDir::current().filePath(QStringLiteral("ZBERROR.LOG")));
}

// The chosen name, what is asked and shown, and what reaches the engine.
TEST_F(TransferCommands, ExportChecksTheExtensionAsksAndKeepsTheNameAsChosen) {
    // In unsupported, nullopt means the extension is accepted. An empty QString means it is
    // refused because the name has no extension, so the refusal ends with nothing after the colon.
    struct Case {
        const char* what;
        const char* menu;
        QString chosen;
        std::optional<QString> unsupported; // the extension refused
        Prompter::Button answer = Prompter::Ok;
        I32 status = 0;
        // Expected database argument: 1 in the cases that call the profile export, and the default
        // 0 for the client export.
        I32 database = 0;
    };
    // The cases show that TXT is matched in any case (".TXT", ".txt", ".Txt"), that only the last
    // suffix counts (".TXT.bak" is refused as ".bak"), and that a dot in a folder name is not an
    // extension.
    const std::vector<Case> cases = {
        {"upper case", "mnuSiteExportClients", QStringLiteral("/srv/Out/Systems.TXT"),
         std::nullopt},
        {"lower case", "mnuSiteExportClients", QStringLiteral("/srv/out/systems.txt"),
         std::nullopt},
        {"mixed case kept as it is", "mnuSiteExportProfiles",
         QStringLiteral("/srv/MyFolder/Profiles.Txt"), std::nullopt, Prompter::Ok, 0, 1},
        {"another extension", "mnuSiteExportClients", QStringLiteral("/srv/out/systems.csv"),
         QStringLiteral(".csv")},
        {"TXT inside the name only", "mnuSiteExportClients",
         QStringLiteral("/srv/out/systems.TXT.bak"), QStringLiteral(".bak")},
        {"no extension; a dot in the folder does not count", "mnuSiteExportProfiles",
         QStringLiteral("/srv/out.TXT/systems"), QString()},
        {"question cancelled", "mnuSiteExportClients", QStringLiteral("/srv/out/Systems.TXT"),
         std::nullopt, Prompter::Cancel},
        {"the engine fails", "mnuSiteExportProfiles", QStringLiteral("/srv/gone/Profiles.TXT"),
         std::nullopt, Prompter::Ok, 30, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        exports.clear();
        exportAnswers(c.status);
        services.files.choose(c.chosen);
        // Answers are queued in the order the messages appear: either the refusal alone, or the
        // confirmation followed by the success or failure message.
        if (c.unsupported) {
            services.prompter.expect(
                kExportTitle, QStringLiteral("File type is not supported: ") + *c.unsupported,
                Prompter::Ok);
        } else {
            services.prompter.expect(kExportTitle, QStringLiteral("Creating ") + c.chosen,
                                     c.answer);
            // Success is expected only when the confirmation was answered OK and the engine then
            // answers 0.
            if (c.answer == Prompter::Ok && c.status == 0)
                services.prompter.expect(kExportTitle,
                                         c.chosen + QStringLiteral(" created successfully."),
                                         Prompter::Ok);
            // In the case with status 30, the confirmation is answered OK, and the engine's
            // failure is followed by this single message.
            if (c.status == 30)
                services.prompter.expect(
                    kExportTitle,
                    QStringLiteral("Error occurred while creating the database export file."),
                    Prompter::Ok);
        }
        const std::size_t shownBefore = services.prompter.shown().size();
        item(c.menu)->trigger();
        // Zero pending answers shows that every queued message was shown. A skipped message would
        // leave an answer behind.
        EXPECT_EQ(services.prompter.pendingAnswers(), 0);

        const auto& shown = services.prompter.shown();
        // The first message of this trigger is either the refusal (exclamation, OK) or the
        // confirmation (information, OK and Cancel).
        if (c.unsupported) {
            EXPECT_EQ(shown.at(shownBefore).icon, Prompter::Icon::Exclamation);
        } else {
            EXPECT_EQ(shown.at(shownBefore).icon, Prompter::Icon::Information);
            EXPECT_EQ(shown.at(shownBefore).buttons, Prompter::Ok | Prompter::Cancel);
        }
        // The engine is reached only when the extension is accepted and the confirmation gets OK.
        // A cancelled question or a refused extension makes no call.
        const bool called = !c.unsupported && c.answer == Prompter::Ok;
        ASSERT_EQ(exports.size(), called ? 1u : 0u);
        if (!called) continue;
        // Both the file name and the buffer carry the chosen path unchanged, including a
        // mixed-case extension such as ".Txt".
        EXPECT_EQ(exports[0].fileName, ToEngineString(c.chosen));
        EXPECT_EQ(exports[0].buffer, ToEngineString(c.chosen));
        EXPECT_EQ(exports[0].database, c.database);
        EXPECT_TRUE(gateBusyDuringCall);
    }
    // None of the eight exports, successful or not, marks the databases as changed.
    EXPECT_FALSE(context->databasesChanged);
}

} // namespace
} // namespace kes
