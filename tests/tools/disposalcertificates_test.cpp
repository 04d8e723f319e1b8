// Disposal certificates in the console: the certificate's PDF page read back with pdftotext,
// the newest certificate of a system rendered for viewing, and the export of the selected
// systems' certificates to a folder.
#include "tools/disposalcertificates.h"

#include "evidence/certificate.h"
#include "evidence/signing.h"
#include "support/files.h"
#include "support/scriptedengine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

namespace kes {
namespace {

using I32 = std::int32_t;

// Builds the facts of one disposal of the same system and drive model. Only the drive serial, the
// end minute and whether the erase succeeded vary. With erased false, the agent reports one of two
// planned passes and no read-back, and a failure text is set. The serial lets a test find one
// certificate's page among several, for example "WD-2". The minute gives each certificate its own
// end time.
evidence::DisposalFacts facts(const QString& serial, int minute, bool erased) {
    evidence::DisposalFacts f;
    f.site = QStringLiteral("labserver");
    f.systemName = QStringLiteral("PC-014");
    f.systemAddress = QStringLiteral("0011223344AA");
    f.systemSerial = QStringLiteral("SN-4711");
    f.drive = {QStringLiteral("/dev/sda"), QStringLiteral("Lab SATA 250"), serial,
               QStringLiteral("SATA"), 250059350016};
    f.profile = QStringLiteral("High Security");
    f.patternFile = QStringLiteral("ZBSCRUBH.GTF");
    f.passes = {QStringLiteral("Random, read back"), QStringLiteral("Byte 00, read back")};
    f.driveCommandRule = QStringLiteral("not used");
    // The agent block follows the outcome: a failed run has "passes" 1 of "passesPlanned" 2,
    // "verified" false and verification "none", while a successful one did both passes with full
    // read-back.
    f.agent = QJsonObject{{"method", "overwrite"},
                          {"passes", erased ? 2 : 1},
                          {"passesPlanned", 2},
                          {"bytes", qint64(250059350016)},
                          {"verified", erased},
                          {"verification", erased ? "full read-back" : "none"}};
    f.jobSucceeded = erased;
    f.failure = erased ? QString() : QStringLiteral("The connection to the system was lost");
    f.started = QDateTime(QDate(2026, 12, 14), QTime(9, 0), Qt::UTC);
    // Only the minute changes here, so minute 30 ends 29 minutes later than minute 1 on the same
    // start.
    f.ended = QDateTime(QDate(2026, 12, 14), QTime(10, minute, 7), Qt::UTC);
    f.administrator = QStringLiteral("alice");
    return f;
}

// The text of a PDF as pdftotext reads it.
QString pdfText(const QString& pdf) {
    // A missing tool fails the test through EXPECT and yields empty text, so the callers' contains
    // checks fail instead of crashing.
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("pdftotext"));
    EXPECT_FALSE(tool.isEmpty()) << "pdftotext (poppler-utils) is installed with the project's "
                                    "packages";
    if (tool.isEmpty()) return {};
    QProcess p;
    // The physical lines: a line broken after a hyphen keeps its hyphen.
    p.start(tool, {QStringLiteral("-layout"), QStringLiteral("-enc"), QStringLiteral("UTF-8"),
                   pdf, QStringLiteral("-")});
    // Waits up to 60 seconds. The exit code is checked after the wait, and any stderr output is
    // attached to the failure message.
    EXPECT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().constData();
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Without blanks and line breaks: a wrapped line reads the same as the line it came from.
QString squeezed(QString text) { return text.remove(QRegularExpression(QStringLiteral("\\s+"))); }

// A site with its signing key and a system's certificate folder.
struct Site {
    // Creates or loads the signing key below KST in the temporary folder. The public half is then
    // expected at KST/DISPOSAL.PUB, the file every check in these tests is given. Later code
    // dereferences key, so a failed key stops being only an EXPECT failure.
    Site() {
        key = evidence::ensureSigningKey(dir.filePath(QStringLiteral("KST")));
        EXPECT_TRUE(key);
        publicKeyFile = dir.filePath(QStringLiteral("KST/DISPOSAL.PUB"));
    }
    // Writes a signed record into the certificate folder of the address.
    QString certificate(const QString& address, const evidence::DisposalFacts& f) {
        // The record carries the key's fingerprint, which a valid page quotes after "site key".
        const QJsonObject record = evidence::makeDisposalRecord(f, key->fingerprint);
        QString why;
        const QString path = evidence::writeSignedRecord(
            dir.filePath(QStringLiteral("KST/CERTS/") + address), record, key->privatePem, &why);
        EXPECT_FALSE(path.isEmpty()) << qPrintable(why);
        return path;
    }
    // Declared first so the folder outlives key and publicKeyFile, and removes the key and all
    // certificates when the Site goes away.
    QTemporaryDir dir;
    std::optional<evidence::SigningKey> key;
    QString publicKeyFile;
};

// Changes the administrator's name in the file; the signature no longer matches.
void tamper(const QString& json) {
    // The ASSERT makes sure the quoted name is really present, so the replacement changes the
    // signed bytes. Being in a void helper, a failed ASSERT returns only from here, and the
    // caller's later checks report the rest.
    QByteArray bytes = test::contentOf(json);
    ASSERT_TRUE(bytes.contains("\"alice\""));
    bytes.replace("\"alice\"", "\"mallory\"");
    ASSERT_TRUE(test::writeFile(json, bytes));
}

// ---- The page ---------------------------------------------------------------------------

TEST(CertificatePage, CarriesTitleEveryFactTheSignatureStateAndBothCheckCommands) {
    // All three cases share one site, so they share one key and one certificate folder. Each gets
    // its own drive serial from its name, for example "WD-tampered", so the files do not collide.
    Site site;
    struct Case {
        const char* name;
        bool erased;
        bool tampered;
    };
    for (const Case& c : {Case{"certificate", true, false}, Case{"not disposed", false, false},
                          Case{"tampered", true, true}}) {
        SCOPED_TRACE(c.name);
        const QString json = site.certificate(QStringLiteral("0011223344AA"),
                                              facts(QStringLiteral("WD-%1").arg(c.name), 1,
                                                    c.erased));
        if (c.tampered) tamper(json);
        // Only the tampered case may fail the check, and the ASSERT stops that case before a page
        // is drawn from a wrong state.
        const CertificateCheck checked = checkCertificate(json, site.publicKeyFile);
        ASSERT_EQ(checked.ok, !c.tampered) << qPrintable(checked.reason);
        // The page is named after the JSON's base name and written at the top of the site folder,
        // outside the certificate folder.
        const QString pdf = site.dir.filePath(QFileInfo(json).completeBaseName() +
                                              QStringLiteral(".pdf"));
        QString why;
        ASSERT_TRUE(writeCertificatePdf(checked.record, checked.ok, checked.reason, pdf, &why))
            << qPrintable(why);
        const QString text = pdfText(pdf);
        const QString flat = squeezed(text);
        const QString title = evidence::recordTitle(checked.record);
        // pdftotext may indent, so the text is trimmed before its first line is compared with the
        // title.
        EXPECT_EQ(text.trimmed().section(u'\n', 0, 0), title) << "the title comes first";
        // Every line of the record must appear. Comparing squeezed text means a line wrapped on
        // the page still matches.
        for (const QString& line : evidence::recordLines(checked.record))
            EXPECT_TRUE(flat.contains(squeezed(line))) << qPrintable(line);
        if (c.tampered) {
            EXPECT_TRUE(flat.contains(squeezed(QStringLiteral("Signature: NOT VALID: ") +
                                               checked.reason)))
                << qPrintable(text);
            EXPECT_TRUE(checked.reason.contains(QStringLiteral("does not match")));
            // "Signature:valid" is the squeezed form of "Signature: valid", so a tampered page
            // must not show both states.
            EXPECT_FALSE(flat.contains(QStringLiteral("Signature:valid")));
        } else {
            EXPECT_TRUE(flat.contains(squeezed(QStringLiteral("Signature: valid, site key ") +
                                               site.key->fingerprint)))
                << qPrintable(text);
            // "NOTVALID" is "NOT VALID" with its blank squeezed out.
            EXPECT_FALSE(flat.contains(QStringLiteral("NOTVALID")));
        }
        const QString name = QFileInfo(json).fileName();
        // Both commands name the certificate by its bare file name and the key as DISPOSAL.PUB, as
        // a reader sees them beside each other in one folder.
        EXPECT_TRUE(flat.contains(
            squeezed(QStringLiteral("kestrane-verify --key DISPOSAL.PUB ") + name)))
            << qPrintable(text);
        EXPECT_TRUE(flat.contains(squeezed(
            QStringLiteral("openssl pkeyutl -verify -pubin -inkey DISPOSAL.PUB -rawin -in %1 "
                           "-sigfile %1.sig")
                .arg(name))))
            << qPrintable(text);
        // No "<pdf>.tmp" may remain after a successful write.
        EXPECT_FALSE(QFileInfo::exists(pdf + QStringLiteral(".tmp")));
    }
}

// A report "not disposed" says so, and why, before anything else on the page.
TEST(CertificatePage, ANotDisposedReportShowsItsReasonUnderTheTitle) {
    Site site;
    const QString json =
        site.certificate(QStringLiteral("0011223344AA"), facts(QStringLiteral("WD-1"), 1, false));
    const CertificateCheck checked = checkCertificate(json, site.publicKeyFile);
    ASSERT_TRUE(checked.ok) << qPrintable(checked.reason);
    const QString reason = checked.record.value(QLatin1String("reason")).toString();
    ASSERT_FALSE(reason.isEmpty());
    const QString pdf = site.dir.filePath(QStringLiteral("report.pdf"));
    // A valid signature with no reason, and no error string requested.
    ASSERT_TRUE(writeCertificatePdf(checked.record, true, {}, pdf));
    const QString flat = squeezed(pdfText(pdf));
    // startsWith puts the title and the reason line before every other record line on the page.
    EXPECT_TRUE(flat.startsWith(squeezed(QStringLiteral("Disposal report: not disposed") +
                                         QStringLiteral("Reason: ") + reason)))
        << qPrintable(flat.left(300));
}

// Lines longer than the page, a word longer than a line and more lines than one page holds:
// all of it is on the pages.
TEST(CertificatePage, LongLinesWrapAndNothingIsCutOff) {
    Site site;
    evidence::DisposalFacts f = facts(QStringLiteral("WD-LONG"), 1, true);
    // A 303-character word with no break in it is longer than any line the page can hold.
    f.administrator = QString(300, u'x') + QStringLiteral("END");
    // 120 extra drive lines, numbered 0 to 119, are more than one page holds.
    for (int i = 0; i < 120; ++i)
        f.otherDrives << QStringLiteral("/dev/sd%1 Lab spare drive number %1, serial SPARE-%1")
                             .arg(i);
    const QJsonObject record = evidence::makeDisposalRecord(f, site.key->fingerprint);
    const QString pdf = site.dir.filePath(QStringLiteral("long.pdf"));
    ASSERT_TRUE(writeCertificatePdf(record, true, {}, pdf));
    const QString text = pdfText(pdf);
    const QString flat = squeezed(text);
    for (const QString& line : evidence::recordLines(record))
        EXPECT_TRUE(flat.contains(squeezed(line))) << qPrintable(line.left(200));
    // The last spare drive proves the final page was written too.
    EXPECT_TRUE(flat.contains(QStringLiteral("SPARE-119")));
    EXPECT_TRUE(flat.contains(squeezed(QStringLiteral("openssl pkeyutl"))))
        << "the check commands after a long record";
    // pdftotext ends each page with a form feed, so at least two of them mean at least two pages.
    EXPECT_GE(text.count(u'\f'), 2) << "more than one page";
}

TEST(CertificatePage, AFileThatCannotBeWrittenIsAnErrorAndLeavesNothing) {
    QTemporaryDir dir;
    // A plain file named "plain" stands where the PDF's folder would have to be, so the target
    // path cannot be created.
    ASSERT_TRUE(test::writeFile(dir.filePath(QStringLiteral("plain")), "a file"));
    QString why;
    EXPECT_FALSE(writeCertificatePdf(QJsonObject{{"result", "disposed"}}, true, {},
                                     dir.filePath(QStringLiteral("plain/x.pdf")), &why));
    EXPECT_TRUE(why.contains(QStringLiteral("plain/x.pdf"))) << qPrintable(why);
    // Only "plain" is left in the folder: no half-written PDF or temporary file beside it.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("plain")});
}

// ---- Checking ---------------------------------------------------------------------------

TEST(CertificateCheck, AMissingOrForeignKeyDoesNotCheck) {
    Site site;
    const QString json =
        site.certificate(QStringLiteral("0011223344AA"), facts(QStringLiteral("WD-1"), 1, true));
    EXPECT_TRUE(checkCertificate(json, site.publicKeyFile).ok);
    // With no key file given, the check fails and its reason names DISPOSAL.PUB. The record is
    // still read, as the next lines show.
    const CertificateCheck none = checkCertificate(json, {});
    EXPECT_FALSE(none.ok);
    EXPECT_TRUE(none.reason.contains(QStringLiteral("DISPOSAL.PUB"))) << qPrintable(none.reason);
    EXPECT_EQ(none.record.value(QLatin1String("result")).toString(), QStringLiteral("disposed"))
        << "what the file claims is still read";
    QTemporaryDir other;
    // A second key made in another folder. The certificate does not verify against its public
    // half.
    ASSERT_TRUE(evidence::ensureSigningKey(other.path()));
    EXPECT_FALSE(checkCertificate(json, other.filePath(QStringLiteral("DISPOSAL.PUB"))).ok);
}

// ---- The newest certificate of a system ----------------------------------------------------

TEST(LatestCertificate, TheNewestIsRenderedUnderItsOwnName) {
    Site site;
    const QString older =
        site.certificate(QStringLiteral("0011223344AA"), facts(QStringLiteral("WD-1"), 1, true));
    const QString newer =
        site.certificate(QStringLiteral("0011223344AA"), facts(QStringLiteral("WD-2"), 30, false));
    test::ScriptedEngine engine;
    // The engine answers only for system 7. Any other system gets status 9 and no files, which
    // hasCertificates reports as false. Both files are listed, newer first, with the site's public
    // key.
    engine.on.GetDisposalCertificates = [&](I32& key, QStringList& files, QString& pub) -> I32 {
        if (key != 7) return 9;
        files = {newer, older};
        pub = site.publicKeyFile;
        return 0;
    };
    EXPECT_TRUE(hasCertificates(engine, 7));
    EXPECT_FALSE(hasCertificates(engine, 8)) << "an unknown system";
    QTemporaryDir cache;
    QString why;
    // The folder "c" does not exist beforehand, so rendering creates it. The page is named after
    // the chosen certificate's base name.
    const QString pdf = renderLatestCertificate(engine, 7, cache.filePath(QStringLiteral("c")), &why);
    ASSERT_EQ(pdf, cache.filePath(QStringLiteral("c/") + QFileInfo(newer).completeBaseName() +
                                  QStringLiteral(".pdf")))
        << qPrintable(why);
    // "serialWD-2" is the squeezed drive line of the newer certificate only, so it proves which
    // one was drawn.
    EXPECT_TRUE(squeezed(pdfText(pdf)).contains(QStringLiteral("serialWD-2")));

    // A successful answer with no files counts as no certificates. Rendering then returns an empty
    // path and sets why.
    engine.on.GetDisposalCertificates = [](I32&, QStringList&, QString&) { return I32(0); };
    EXPECT_FALSE(hasCertificates(engine, 7));
    EXPECT_TRUE(renderLatestCertificate(engine, 7, cache.path(), &why).isEmpty());
    EXPECT_FALSE(why.isEmpty());
}

// ---- Export -----------------------------------------------------------------------------

// System 1 has two certificates (the older one changed after signing), system 2 none. In the
// folder a different file already has the name of the newer certificate.
class Export : public ::testing::Test {
protected:
    Export() {
        // Newer is written first and older second. Older is then tampered, so of system 1's two
        // certificates only newer still verifies.
        newer = site.certificate(QStringLiteral("0011223344AA"),
                                 facts(QStringLiteral("WD-2"), 30, false));
        older = site.certificate(QStringLiteral("0011223344AA"),
                                 facts(QStringLiteral("WD-1"), 1, true));
        tamper(older);
        engine.on.GetDisposalCertificates = [this](I32& key, QStringList& files,
                                                   QString& pub) -> I32 {
            // System 1 returns both files. Any other system returns success with no files, which
            // counts it among the systems without certificates.
            if (key == 1) files = {newer, older};
            pub = site.publicKeyFile;
            return 0;
        };
        engine.on.GetClientName = [](I32& key, QString& name) {
            // System 1 becomes "PC-01", the name the summary quotes for the invalid certificate.
            name = QStringLiteral("PC-0%1").arg(key);
            return I32(0);
        };
        newerName = QFileInfo(newer).completeBaseName();
        olderName = QFileInfo(older).completeBaseName();
        folder = out.path();
        // A foreign file takes the newer certificate's JSON name in the target folder before any
        // export runs.
        EXPECT_TRUE(test::writeFile(path(newerName + QStringLiteral(".json")), "someone else's"));
    }
    QString path(const QString& name) const { return QDir(folder).filePath(name); }
    // The folder's files, sorted, in one text that reads well in a failure.
    QString listing() const {
        // Hidden files are listed too, so a leftover temporary file would show in a failure.
        QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden);
        names.sort();
        return names.join(u' ');
    }

    Site site;
    test::ScriptedEngine engine;
    QString newer, older, newerName, olderName;
    QTemporaryDir out;
    QString folder;
};

TEST_F(Export, CopiesSignaturesPagesAndTheKeyOnceAndNeverOverwrites) {
    // Systems 1 and 2: two certificates from the first, none from the second.
    const CertificateExport done = exportCertificates(engine, {1, 2}, folder);
    EXPECT_EQ(done.exported, 2);
    EXPECT_EQ(done.systemsWithout, 1);
    EXPECT_TRUE(done.failed.isEmpty()) << qPrintable(done.failed.join(u'\n'));
    // The newer certificate's name is taken by the foreign file, so its JSON, signature and page
    // all get the suffix "-2". Older keeps its own name.
    const QString n2 = newerName + QStringLiteral("-2");
    // The key appears once for both certificates, and the foreign JSON has no page or signature of
    // its own.
    QStringList expected{QStringLiteral("DISPOSAL.PUB"), olderName + ".json",
                         olderName + ".json.sig", olderName + ".pdf",
                         newerName + ".json", n2 + ".json", n2 + ".json.sig", n2 + ".pdf"};
    expected.sort();
    EXPECT_EQ(listing(), expected.join(u' '));
    EXPECT_EQ(test::contentOf(path(newerName + ".json")), QByteArray("someone else's"));
    EXPECT_EQ(test::contentOf(path(n2 + ".json")), test::contentOf(newer));
    EXPECT_EQ(test::contentOf(path(n2 + ".json.sig")), test::contentOf(newer + ".sig"));
    // The altered older file is copied byte for byte, so the copy fails its check just as the
    // original does.
    EXPECT_EQ(test::contentOf(path(olderName + ".json")), test::contentOf(older));
    EXPECT_EQ(test::contentOf(path(QStringLiteral("DISPOSAL.PUB"))), site.key->publicPem);

    // The copies check against the copied key as the originals do.
    EXPECT_TRUE(checkCertificate(path(n2 + ".json"), path(QStringLiteral("DISPOSAL.PUB"))).ok);
    const CertificateCheck bad =
        checkCertificate(path(olderName + ".json"), path(QStringLiteral("DISPOSAL.PUB")));
    EXPECT_FALSE(bad.ok);
    const QString badPage = squeezed(pdfText(path(olderName + ".pdf")));
    EXPECT_TRUE(badPage.contains(squeezed(QStringLiteral("Signature: NOT VALID: ") + bad.reason)));
    EXPECT_TRUE(squeezed(pdfText(path(n2 + ".pdf"))).contains(QStringLiteral("Signature:valid")))
        << "the page names the certificate under its exported name";
    EXPECT_TRUE(squeezed(pdfText(path(n2 + ".pdf"))).contains(squeezed(n2 + ".json.sig")));

    // The summary gives the folder, the counts, and for each invalid certificate its exported
    // name, its system's name and the check's reason.
    EXPECT_EQ(done.summary(),
              QStringLiteral("Certificates exported to %1: 2\n"
                             "Selected systems without certificates: 1\n"
                             "Signature not valid (exported, the page says NOT VALID): 1\n"
                             "  %2.json (PC-01): The signature does not match: the file was "
                             "changed, or it was signed with another key")
                  .arg(folder, olderName));
}

// Exported again into the same folder: the same files are found there, nothing is added.
TEST_F(Export, AgainIntoTheSameFolderFindsItsOwnFiles) {
    // The systems are exported again in reverse order. Files already there with the same content
    // are recognised, so nothing gets a "-3" name and the count stays at 2.
    exportCertificates(engine, {1, 2}, folder);
    const QString first = listing();
    const CertificateExport again = exportCertificates(engine, {2, 1}, folder);
    EXPECT_EQ(again.exported, 2);
    EXPECT_EQ(listing(), first);
}

// A different key file of the same name is kept; this site's key goes beside it.
TEST_F(Export, AForeignKeyFileIsKeptAndTheSitesKeyGoesBesideIt) {
    // A different key file already has the key's name.
    ASSERT_TRUE(test::writeFile(path(QStringLiteral("DISPOSAL.PUB")), "another key"));
    const CertificateExport done = exportCertificates(engine, {1}, folder);
    EXPECT_EQ(test::contentOf(path(QStringLiteral("DISPOSAL.PUB"))), QByteArray("another key"));
    // The site's key gets the next free name, and keyFiles reports the path that was written.
    EXPECT_EQ(test::contentOf(path(QStringLiteral("DISPOSAL-2.PUB"))), site.key->publicPem);
    EXPECT_EQ(done.keyFiles, QStringList{path(QStringLiteral("DISPOSAL-2.PUB"))});
    EXPECT_TRUE(squeezed(pdfText(path(olderName + ".pdf")))
                    .contains(squeezed(QStringLiteral("kestrane-verify --key DISPOSAL-2.PUB"))))
        << "the page names the key file it is exported beside";
}

TEST_F(Export, ASiteWithoutItsKeyExportsEveryCertificateAsNotValid) {
    // The engine gives no public key path, so no certificate can be checked. The certificate is
    // still exported, marked not valid with a reason naming DISPOSAL.PUB, and no key file is
    // written.
    engine.on.GetDisposalCertificates = [this](I32& key, QStringList& files, QString&) -> I32 {
        if (key == 1) files = {newer};
        return 0;
    };
    const CertificateExport done = exportCertificates(engine, {1}, folder);
    EXPECT_EQ(done.exported, 1);
    ASSERT_EQ(done.notValid.size(), 1);
    EXPECT_TRUE(done.notValid[0].contains(QStringLiteral("DISPOSAL.PUB")))
        << qPrintable(done.notValid[0]);
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("DISPOSAL.PUB"))));
}

} // namespace
} // namespace kes
