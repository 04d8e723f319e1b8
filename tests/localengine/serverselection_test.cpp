// Choosing a server: ValidateServerName selects the server whose settings GetINIFile reads
// next, while the current server (databases, system base, the one remembered for the next
// start) stays what it was until PutINIFile stores the chosen server's settings.
#include "localengine/localengine.h"
#include "localengine/store/settingsfile.h"
#include "platform/ini.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kes {
namespace {

class ServerSelectionTest : public ::testing::Test {
protected:
    // Leaves two servers on disk. The local one is stored as current with name base LOCAL. The one
    // named Other has a settings file (name base OTHER, processing limit 4) written straight into
    // its system base folder without PutINIFile, so each test starts with the local server still
    // current.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        engine = std::make_unique<LocalEngine>(LocalEngine::Options{dir.path(), {}});
        // The local server in use, with a name base of its own.
        ASSERT_EQ(engine->GetINIFile(local), 0);
        local.setSystemNameBase(QStringLiteral("LOCAL"));
        ASSERT_EQ(engine->PutINIFile(local), 0);
        // A second server, set up with settings of its own.
        ASSERT_TRUE(QDir().mkpath(serverFolder(QStringLiteral("Other"))));
        QString name = QStringLiteral("\\\\Other"), rpl, product;
        ASSERT_EQ(engine->ValidateServerName(name, rpl, product), 0);
        SiteSettings other = defaultSiteSettings();
        other.setServerName(QStringLiteral("\\\\Other"));
        other.setSystemNameBase(QStringLiteral("OTHER"));
        other.setProcessingLimit(4);
        ASSERT_EQ(writeSettingsFile(engine->folders().systemBaseFolder(QStringLiteral("Other")) +
                                        QStringLiteral("/ZBCLIENT.INI"),
                                    other),
                  0);
        // localName is the bare name; the tests put two backslashes before it wherever a server
        // name is expected.
        localName = SiteFolders::localServerName();
    }
    QString serverFolder(const QString& name) const {
        return dir.filePath(QStringLiteral("servers/") + name);
    }
    // ValidateServerName takes its three arguments by reference, so copies are passed and only the
    // status code is kept.
    std::int32_t validate(const QString& text) {
        QString name = text, rpl, product;
        return engine->ValidateServerName(name, rpl, product);
    }
    // Reads the CurrentServer key that a newly made LocalEngine starts from; it is empty when the
    // key is absent.
    QString rememberedServer() const {
        return IniFile(dir.filePath(QStringLiteral("engine.ini")))
            .readString(QStringLiteral("Engine"), QStringLiteral("CurrentServer"), QString());
    }
    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions
    // returning void.
    QString clientBase() {
        QString base;
        EXPECT_EQ(engine->GetClientBase(base), 0);
        return base;
    }

    QTemporaryDir dir;
    std::unique_ptr<LocalEngine> engine;
    SiteSettings local;
    QString localName;
};

TEST_F(ServerSelectionTest, AValidatedServerIsReadButNotMadeCurrentUntilStored) {
    // Lower case still finds the folder named Other.
    ASSERT_EQ(validate(QStringLiteral("\\\\other")), 0);
    SiteSettings read;
    ASSERT_EQ(engine->GetINIFile(read), 0);
    EXPECT_EQ(read.SystemNameBase(), QStringLiteral("OTHER"));
    EXPECT_EQ(read.ProcessingLimit(), 4);
    // ServerName comes back as typed to ValidateServerName, not as written in Other's file.
    EXPECT_EQ(read.ServerName(), QStringLiteral("\\\\other"));
    EXPECT_EQ(engine->currentServer(), localName) << "nothing stored yet";
    // The client base still lies under the local server, since nothing has been stored.
    EXPECT_TRUE(clientBase().startsWith(QStringLiteral("\\\\") + localName));
    {
        // A second engine on the same folder shows what engine.ini holds for the next start.
        LocalEngine next(LocalEngine::Options{dir.path(), {}});
        EXPECT_EQ(next.currentServer(), localName) << "the remembered server is unchanged";
    }

    read.setServerName(QStringLiteral("\\\\other"));
    // Only storing moves the current server and records it in engine.ini. Case is ignored in the
    // checks because the stored name keeps the lower case it was given.
    ASSERT_EQ(engine->PutINIFile(read), 0);
    EXPECT_EQ(engine->currentServer().toUpper(), QStringLiteral("OTHER"));
    EXPECT_EQ(rememberedServer().toUpper(), QStringLiteral("OTHER"));
    SiteSettings again;
    ASSERT_EQ(engine->GetINIFile(again), 0);
    EXPECT_EQ(again.SystemNameBase(), QStringLiteral("OTHER"));

    // The local server's own settings were left alone.
    ASSERT_EQ(validate(QStringLiteral("\\\\") + localName), 0);
    SiteSettings back;
    ASSERT_EQ(engine->GetINIFile(back), 0);
    EXPECT_EQ(back.SystemNameBase(), QStringLiteral("LOCAL"));
}

TEST_F(ServerSelectionTest, AFailedCheckLeavesTheCurrentServerToBeRead) {
    ASSERT_EQ(validate(QStringLiteral("\\\\Other")), 0);
    // A failed check drops the earlier choice of Other, so the next read falls back to the current
    // server instead of keeping Other.
    ASSERT_EQ(validate(QStringLiteral("\\\\NoSuchServer")), EngineCode::ServerUnusable);
    SiteSettings read;
    ASSERT_EQ(engine->GetINIFile(read), 0);
    EXPECT_EQ(read.SystemNameBase(), QStringLiteral("LOCAL"));
    EXPECT_EQ(read.ServerName(), QStringLiteral("\\\\") + localName);
}

TEST_F(ServerSelectionTest, ARememberedServerThatIsGoneAnswers27UntilAnotherIsChosen) {
    SiteSettings other;
    ASSERT_EQ(validate(QStringLiteral("\\\\Other")), 0);
    ASSERT_EQ(engine->GetINIFile(other), 0);
    ASSERT_EQ(engine->PutINIFile(other), 0);
    // The engine is dropped before the folder goes, so the new one below starts from engine.ini,
    // which still names Other.
    engine.reset();
    ASSERT_TRUE(QDir(serverFolder(QStringLiteral("Other"))).removeRecursively());

    engine = std::make_unique<LocalEngine>(LocalEngine::Options{dir.path(), {}});
    SiteSettings read;
    // With the remembered server gone, reading fails and that name cannot be chosen again.
    EXPECT_EQ(engine->GetINIFile(read), EngineCode::ServerUnusable);
    EXPECT_EQ(validate(QStringLiteral("\\\\Other")), EngineCode::ServerUnusable);

    // Choosing and storing another server is the way out; after that the clients database opens
    // again.
    ASSERT_EQ(validate(QStringLiteral("\\\\") + localName), 0);
    ASSERT_EQ(engine->GetINIFile(read), 0);
    EXPECT_EQ(read.SystemNameBase(), QStringLiteral("LOCAL"));
    ASSERT_EQ(engine->PutINIFile(read), 0);
    EXPECT_EQ(engine->currentServer(), localName);
    EXPECT_EQ(engine->OpenClientsDatabase(), 0);
    EXPECT_EQ(engine->CloseClientsDatabase(), 0);
}

} // namespace
} // namespace kes
