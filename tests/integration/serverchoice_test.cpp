// Start-up against the built-in engine when the server remembered from the last run has gone:
// the console reports it and offers the server panel, whatever the server list says, and the
// server chosen there is used with its own settings.
#include "console/context.h"
#include "console/startup.h"
#include "console/termination.h"
#include "localengine/localengine.h"
#include "localengine/store/settingsfile.h"
#include "platform/ini.h"
#include "support/gui/modalhandler.h"
#include "support/gui/scriptedservices.h"
#include "tools/kesinstallnt.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace kes {
namespace {

const QString kErrorPrompt =
    QStringLiteral("Error: The KST server cannot be located.  Please enter the name of Server on "
                   "which Kestrane is installed.");

class ServerChoice : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        for (const char* folder : {"program", "config", "run"})
            QDir().mkpath(dir.filePath(QString::fromLatin1(folder)));
        QFile::setPermissions(dir.filePath(QStringLiteral("run")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QString dataRoot() const { return dir.filePath(QStringLiteral("data")); }
    QString serverFolder(const QString& name) const {
        return dataRoot() + QStringLiteral("/servers/") + name;
    }

    // One run of the console up to its site window: the panel, when it opens, is answered by
    // typing `chosen` and pressing OK (no answer: the panel must not open). Ends the run
    // orderly, so the next run finds the site free.
    struct Run {
        bool started = false;
        bool panelShown = false;
        QString prompt;
        QString currentServer;
        SiteSettings settings;
        std::vector<ShownPrompt> prompts;
    };
    Run run(const QString& chosen, int answeredPrompts = 0) {
        Run result;
        LocalEngine engine(LocalEngine::Options{dataRoot(), {}});
        ScriptedServices services;
        ConsoleContext context(engine, services.services);
        context.paths = engine.folders().paths();
        context.programFolder = dir.filePath(QStringLiteral("program"));
        context.configFolder = dir.filePath(QStringLiteral("config"));
        context.runtimeFolder = dir.filePath(QStringLiteral("run"));
        for (int i = 0; i < answeredPrompts; ++i)
            services.prompter.answer(Prompter::Ok);

        std::unique_ptr<ModalHandler> handler;
        if (!chosen.isEmpty())
            handler = std::make_unique<ModalHandler>([&result, chosen](QWidget* modal) {
                result.prompt =
                    modal->findChild<QLabel*>(QStringLiteral("lblInstServerName"))->text();
                auto* combo = modal->findChild<QComboBox*>(QStringLiteral("cmboInstServerName"));
                combo->setEditText(QString());
                QTest::keyClicks(combo, chosen);
                // Not shown at the next start: only a failure may bring the panel back.
                auto* show = modal->findChild<QCheckBox*>(QStringLiteral("chkInstShowServerList"));
                show->setChecked(false);
                modal->findChild<QPushButton*>(QStringLiteral("cmdInstOK"))->click();
            });
        StartupHooks hooks;
        hooks.runServerDialog = [&](ServerDialogRequest& request) {
            result.panelShown = true;
            if (chosen.isEmpty()) return false;
            return KesInstallNT::run(context, request);
        };
        result.started = runStartup(context, hooks);
        if (handler) {
            EXPECT_TRUE(handler->handled());
            handler.reset();
        }
        result.currentServer = engine.currentServer();
        result.settings = context.settings;
        result.prompts = services.prompter.shown();
        if (result.started) orderlyTermination(context, ExitCode::Normal);
        return result;
    }

    QTemporaryDir dir;
};

TEST_F(ServerChoice, AServerWhoseFolderIsGoneBringsThePanelBack) {
    const QString local = SiteFolders::localServerName();
    {
        // The local site, with a name base of its own.
        LocalEngine engine(LocalEngine::Options{dataRoot(), {}});
        SiteSettings settings;
        ASSERT_EQ(engine.GetINIFile(settings), 0);
        settings.setSystemNameBase(QStringLiteral("LOCAL"));
        ASSERT_EQ(engine.PutINIFile(settings), 0);
    }
    // A second server, made available by hand, is chosen in the panel.
    ASSERT_TRUE(QDir().mkpath(serverFolder(QStringLiteral("LABSRV"))));
    Run first = run(QStringLiteral("LABSRV"));
    ASSERT_TRUE(first.started);
    EXPECT_TRUE(first.panelShown);
    EXPECT_EQ(first.currentServer, QStringLiteral("LABSRV"));
    EXPECT_EQ(first.settings.SystemNameBase(), QStringLiteral("KST"))
        << "the new server's own settings, not the local server's";
    SiteSettings stored;
    ASSERT_EQ(readSettingsFile(serverFolder(QStringLiteral("LABSRV")) +
                                   QStringLiteral("/KST/ZBCLIENT.INI"),
                               stored),
              0);
    EXPECT_EQ(stored.SystemNameBase(), QStringLiteral("KST"));
    EXPECT_EQ(stored.ServerName(), QStringLiteral("\\\\LABSRV"));

    // The next start needs no panel.
    Run second = run(QString());
    EXPECT_TRUE(second.started);
    EXPECT_FALSE(second.panelShown);

    // The server's folder is removed: the read fails with 27, which is reported, and the
    // panel is offered with the error prompt although the list says not to show it.
    ASSERT_TRUE(QDir(serverFolder(QStringLiteral("LABSRV"))).removeRecursively());
    Run third = run(local, 1);
    ASSERT_TRUE(third.started);
    EXPECT_TRUE(third.panelShown);
    EXPECT_EQ(third.prompt, kErrorPrompt);
    ASSERT_EQ(third.prompts.size(), 1u);
    EXPECT_EQ(third.prompts[0].title, QStringLiteral("Kestrane - Initialization Error"));
    EXPECT_TRUE(third.prompts[0].text.startsWith(QStringLiteral("Kestrane is not installed")));
    EXPECT_EQ(third.currentServer, local);
    EXPECT_EQ(third.settings.SystemNameBase(), QStringLiteral("LOCAL"));
}

} // namespace
} // namespace kes
