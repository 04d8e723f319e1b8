// Disposal certificates reached from the console: the system notebook's button that opens the
// newest certificate of its system, and the site window's export of the selected systems'
// certificates to a folder.
#include "console/kessite.h"
#include "engine/tables.h"
#include "evidence/certificate.h"
#include "evidence/signing.h"
#include "support/files.h"
#include "support/gui/consolefixture.h"
#include "support/gui/scriptedsite.h"
#include "support/gui/treerows.h"
#include "systems/clientnotebook.h"
#include "systems/kesclient.h"
#include "tools/disposalcertificates.h"

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

namespace kes {
namespace {

using I32 = std::int32_t;
using U8 = std::uint8_t;

// Builds the facts of one disposal on LAB01. The serial and the minute past the hour of the end
// time make two records distinct.
evidence::DisposalFacts facts(const QString& serial, int minute) {
    evidence::DisposalFacts f;
    f.site = QStringLiteral("labserver");
    f.systemName = QStringLiteral("LAB01");
    f.systemAddress = QStringLiteral("00A0C9000001");
    f.drive = {QStringLiteral("/dev/sda"), QStringLiteral("Lab SATA 250"), serial,
               QStringLiteral("SATA"), qint64(250059350016)};
    f.profile = QStringLiteral("High Security");
    f.patternFile = QStringLiteral("ZBSCRUBH.GTF");
    f.passes = {QStringLiteral("Random, read back")};
    f.driveCommandRule = QStringLiteral("not used");
    f.agent = QJsonObject{{"method", "overwrite"},       {"passes", 1},
                          {"passesPlanned", 1},          {"bytes", qint64(250059350016)},
                          {"verified", true},            {"verification", "full read-back"}};
    f.jobSucceeded = true;
    f.started = QDateTime(QDate(2026, 12, 14), QTime(9, 0), Qt::UTC);
    f.ended = QDateTime(QDate(2026, 12, 14), QTime(10, minute), Qt::UTC);
    f.administrator = QStringLiteral("alice");
    return f;
}

// Two systems in the site window; LAB01 has two certificates (the older one changed after it
// was signed), LAB02 none.
class Certificates : public ::testing::Test, public test::ConsoleFixture {
protected:
    Certificates() {
        // The base folder is stored with a trailing slash, and the signing key is created or
        // loaded inside it.
        context->systemBase = systemBaseFolder() + u'/';
        key = evidence::ensureSigningKey(systemBaseFolder());
        EXPECT_TRUE(key);
        // Certificates are written under CERTS in a folder named after the system's address.
        const QString folder = systemBaseFolder() + QStringLiteral("/CERTS/00A0C9000001");
        // Each tuple writes one signed record and stores its path through the pointer, into older
        // or newer.
        for (auto [serial, minute, path] : {std::tuple{"WD-1", 1, &older},
                                            std::tuple{"WD-2", 30, &newer}}) {
            *path = evidence::writeSignedRecord(
                folder,
                evidence::makeDisposalRecord(facts(QLatin1String(serial), minute),
                                             key->fingerprint),
                key->privatePem);
            // An empty path means the signed record could not be written.
            EXPECT_FALSE(path->isEmpty());
        }
        // Replacing the quoted administrator value after signing makes the older record's
        // signature fail, while the newer one stays valid.
        QByteArray bytes = test::contentOf(older);
        bytes.replace("\"alice\"", "\"mallory\"");
        EXPECT_TRUE(test::writeFile(older, bytes));

        // System 1 gets newer then older; any other system gets no files. The public key path is
        // always given, and every call answers 0.
        engine.on.GetDisposalCertificates = [this](I32& system, QStringList& files,
                                                   QString& pub) -> I32 {
            if (system == 1) files = {newer, older};
            pub = systemBaseFolder() + QStringLiteral("/DISPOSAL.PUB");
            return 0;
        };
        site.systems = {test::makeSystem(1, -1, QStringLiteral("LAB01"),
                                         QStringLiteral("00A0C9000001")),
                        test::makeSystem(2, -1, QStringLiteral("LAB02"),
                                         QStringLiteral("00A0C9000002"))};
        site.attach(engine);
        // An unknown key answers 2. A known system gets a fresh record with its name and address,
        // no profile, a network card, and cleared difference flags.
        engine.on.GetFullClientDetails = [this](I32& system, SystemRecord& r, U8&,
                                                SystemDiffRecord& d) -> I32 {
            const test::ScriptedSystem* s = site.system(system);
            if (!s) return 2;
            r = SystemRecord();
            r.setName(s->name);
            r.setAddress(s->address);
            r.setProfileIndex(NoProfile);
            r.setNetworkCard(QStringLiteral("NIC1"));
            d.clearFlags();
            return 0;
        };
    }

    // One key fills the notebook through fillOne and several keys through fillSeveral. The
    // notebook is kept in the fixture, and a later call replaces it.
    std::unique_ptr<KesClient> notebookOf(std::vector<I32> keys) {
        notebook = std::make_unique<ClientNotebook>(*context);
        const bool filled = keys.size() == 1
                                ? notebook->fillOne(keys[0], SelectionSource::Systems)
                                : notebook->fillSeveral(keys, SelectionSource::Systems);
        EXPECT_TRUE(filled);
        return std::make_unique<KesClient>(*context, *notebook);
    }
    static QPushButton* certificateButton(QWidget* form) {
        // A missing button records a failure but still returns null, so callers use ASSERT before
        // clicking it.
        auto* button = form->findChild<QPushButton*>(QStringLiteral("cmdClnt1Certificate"));
        EXPECT_NE(button, nullptr);
        return button;
    }

    std::optional<evidence::SigningKey> key;
    QString older, newer;
    test::ScriptedSite site;
    std::unique_ptr<ClientNotebook> notebook;
};

TEST_F(Certificates, TheNotebookOpensTheNewestCertificateOfItsSystemOnly) {
    auto form = notebookOf({1});
    QPushButton* button = certificateButton(form.get());
    ASSERT_TRUE(button);
    EXPECT_EQ(button->text(), QStringLiteral("&Certificate..."));
    ASSERT_TRUE(button->isEnabled());
    button->click();
    // The page opened is the cache folder, plus the newest certificate's complete base name, plus
    // ".pdf". That file must exist after the click.
    const QString pdf = certificateCacheFolder() + u'/' + QFileInfo(newer).completeBaseName() +
                        QStringLiteral(".pdf");
    ASSERT_EQ(services.browser.openedUrls().size(), 1u);
    EXPECT_EQ(services.browser.openedUrls().front(), QUrl::fromLocalFile(pdf));
    EXPECT_TRUE(QFileInfo(pdf).isFile());
    EXPECT_TRUE(services.prompter.shown().empty());

    struct Case {
        const char* name;
        std::vector<I32> keys;
    };
    // The button stays disabled both for a system with no certificates and for a notebook of
    // several systems.
    for (const Case& c : {Case{"a system without certificates", {2}},
                          Case{"several systems", {1, 2}}}) {
        SCOPED_TRACE(c.name);
        auto other = notebookOf(c.keys);
        ASSERT_TRUE(certificateButton(other.get()));
        EXPECT_FALSE(certificateButton(other.get())->isEnabled());
    }
}

TEST_F(Certificates, APageThatCannotBeMadeIsSaidInAMessage) {
    // A file where the cache's folder of certificates would be.
    const QString cache = certificateCacheFolder();
    // Pages made by earlier tests are removed, so that a plain file can take the folder's path.
    QDir(cache).removeRecursively(); // pages an earlier test of this program made
    // With a regular file at the cache folder's path, making that folder fails. The message must
    // name that path, and no page is opened.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(cache).path()));
    ASSERT_TRUE(test::writeFile(cache, "not a folder"));
    auto form = notebookOf({1});
    QPushButton* button = certificateButton(form.get());
    ASSERT_TRUE(button);
    services.prompter.expect(kCertificateTitle,
                             QStringLiteral("The disposal certificate cannot be shown.\n\n"
                                            "The folder %1 cannot be made.")
                                 .arg(cache),
                             Prompter::Ok);
    button->click();
    EXPECT_EQ(services.prompter.pendingAnswers(), 0);
    EXPECT_TRUE(services.browser.openedUrls().empty());
    // Removes the file so that later tests can create the cache folder.
    QFile::remove(cache);
}

class CertificateExportCommand : public Certificates {
protected:
    CertificateExportCommand() {
        window = std::make_unique<KesSite>(*context);
        // The export command comes from installClientNotebook, installed before the first
        // activation.
        installClientNotebook(*context, *window);
        window->activateFirstTime();
    }
    QAction* command() const {
        return window->findChild<QAction*>(QStringLiteral("mnuSiteClntExportCertificates"));
    }
    // Unlike the delete fixture, rows are selected by key at any level.
    void select(std::vector<I32> keys) {
        TreeProbe t = siteTree(window, QStringLiteral("treSiteClient"));
        t->setFocus();
        for (TreeRowIterator it(t); *it; ++it)
            if (std::find(keys.begin(), keys.end(), (*it)->data(0, kRowKeyRole).toInt()) !=
                keys.end())
                (*it)->setSelected(true);
    }
    std::unique_ptr<KesSite> window;
    QTemporaryDir out;
};

TEST_F(CertificateExportCommand, ExportsTheSelectedSystemsAndSaysWhatItDid) {
    ASSERT_TRUE(command());
    EXPECT_EQ(command()->text(), QStringLiteral("E&xport Disposal Certificates..."));
    EXPECT_FALSE(command()->isEnabled()) << "nothing selected";
    select({1, 2});
    ASSERT_TRUE(command()->isEnabled());

    const QString olderName = QFileInfo(older).completeBaseName();
    services.files.choose(out.path());
    // Expected summary: two files exported (both of LAB01's records), one selected system without
    // certificates (LAB02), and the altered older record listed as not valid.
    services.prompter.expect(
        kCertificatesTitle,
        QStringLiteral("Certificates exported to %1: 2\n"
                       "Selected systems without certificates: 1\n"
                       "Signature not valid (exported, the page says NOT VALID): 1\n"
                       "  %2.json (LAB01): The signature does not match: the file was changed, "
                       "or it was signed with another key")
            .arg(out.path(), olderName),
        Prompter::Ok);
    command()->trigger();
    EXPECT_EQ(services.prompter.pendingAnswers(), 0);
    ASSERT_EQ(services.files.requests().size(), 1u);
    EXPECT_EQ(services.files.requests().front().kind, FileDialogRequest::Kind::Folder);
    // In this run one signature fails, and the summary is shown with the exclamation icon.
    EXPECT_EQ(services.prompter.shown().back().icon, Prompter::Icon::Exclamation);
    const QDir folder(out.path());
    // The folder must hold both JSON records, the older record's page and a copy of the public
    // key.
    for (const QString& file : {QFileInfo(newer).fileName(), QFileInfo(older).fileName(),
                                olderName + QStringLiteral(".pdf"),
                                QStringLiteral("DISPOSAL.PUB")})
        EXPECT_TRUE(QFileInfo(folder.filePath(file)).isFile()) << qPrintable(file);

    // Cancelled: nothing more is asked or written.
    const QStringList before = folder.entryList(QDir::Files);
    // A cancelled folder dialog shows no further message and leaves the folder's file list
    // unchanged.
    services.files.cancel();
    command()->trigger();
    EXPECT_EQ(services.prompter.shown().size(), 1u);
    EXPECT_EQ(folder.entryList(QDir::Files), before);
}

} // namespace
} // namespace kes
