// Secure disposal with proof, the whole road: three lab PCs (disk files) assigned to High
// Security are processed by the real engine and three real kestrane-agent processes; their
// certificates are exported to a folder with the console's export, one is opened as the
// console opens it, and kestrane-verify accepts all three and refuses a copy with one
// changed byte.
#include "engine/tables.h"
#include "localengine/localengine.h"
#include "localengine/store/settingsfile.h"
#include "platform/ini.h"
#include "tools/disposalcertificates.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <vector>

namespace kes {
namespace {

// Polls the condition while letting queued Qt events run, about every 40 ms: up to 20 ms of event
// processing, then a 20 ms sleep. After the deadline it checks once more, so a condition that
// turns true during the last sleep still counts.
template <class F> bool within(int milliseconds, F condition) {
    QDeadlineTimer deadline(milliseconds);
    while (!deadline.hasExpired()) {
        if (condition()) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    return condition();
}

void say(const QString& text) { std::cout << "[road] " << qPrintable(text) << std::endl; }

// Extracts the PDF's text with pdftotext, keeping the layout and writing to standard output
// because the last argument is "-". On a timeout after 30 s it returns an empty string, so every
// later contains() check fails and prints the empty page.
QString pdfText(const QString& pdf) {
    QProcess p;
    p.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), pdf, QStringLiteral("-")});
    if (!p.waitForFinished(30000)) return {};
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Result of one kestrane-verify run. exit stays -1 when the run timed out or did not end normally,
// so a hang or crash is never taken for the verifier's own exit codes 0 or 1.
struct Verify {
    int exit = -1;
    QString out;
};
Verify verify(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral(KES_VERIFY_PATH), args);
    Verify v;
    if (!p.waitForFinished(30000)) return v;
    v.exit = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    v.out = QString::fromUtf8(p.readAllStandardOutput());
    return v;
}

TEST(DisposalRoad, ThreeLabPcsDisposedExportedOpenedAndVerified) {
    // The agent and verifier paths come from the KES_AGENT_PATH and KES_VERIFY_PATH macros.
    // Checking the agent and pdftotext first stops the test before any engine state is made.
    ASSERT_TRUE(QFileInfo(QStringLiteral(KES_AGENT_PATH)).isExecutable());
    ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty())
        << "pdftotext (poppler-utils) is installed with the project's packages";
    QTemporaryDir home;
    const QString root = home.filePath(QStringLiteral("data"));
    LocalEngine engine(LocalEngine::Options{root, {}});
    SiteSettings settings;
    ASSERT_EQ(engine.GetINIFile(settings), 0);
    ASSERT_EQ(engine.OpenProfilesDatabase(), 0);
    ASSERT_EQ(engine.OpenClientsDatabase(), 0);
    const QString base = engine.folders().systemBaseFolder(engine.currentServer());
    // The job port is set to 0 in the engine settings. The agents never rely on a fixed number:
    // they read the real port from each job file's Port key below.
    ASSERT_TRUE(writeEngineSetting(base + QStringLiteral("/ZBCLIENT.INI"), QStringLiteral("JobPort"), 0));

    // High Security as the site provisions it.
    ProfileRecord p;
    std::int32_t high = 0;
    // With ProfileMode::New the engine fills high with the new profile's handle.
    // PutFullProfileDetails then stores that profile, and MoveClient later uses the handle as the
    // target.
    ASSERT_EQ(engine.GetFullProfileDetails(high, p, ProfileMode::New), 0);
    p.setProfileName(QStringLiteral("High Security"));
    p.setProfileType(ProfileType::SecureDisposal);
    // The doubled backslashes in the literals build a UNC-style path, \\<current
    // server>\KST\ZBSCRUBH.GTF.
    p.setImageFile(QStringLiteral("\\\\") + engine.currentServer() +
                   QStringLiteral("\\KST\\ZBSCRUBH.GTF"));
    ASSERT_EQ(engine.PutFullProfileDetails(high, p, 0), 0);

    // Three lab PCs, each with a 16 MiB disk file full of data.
    QTemporaryDir disks;
    std::vector<std::int32_t> keys;
    std::vector<QString> macs, paths;
    for (int n = 1; n <= 3; ++n) {
        SystemRecord r;
        SystemDiffRecord d;
        std::int32_t key = 0;
        std::uint8_t mode = ClientMode::New;
        ASSERT_EQ(engine.GetFullClientDetails(key, r, mode, d), 0);
        // The last two digits are n padded to width 2 with zeros, so n = 1 gives 020000003001 and
        // n = 3 gives 020000003003. The same string names the client, its disk file and the
        // agent's --mac.
        const QString mac = QStringLiteral("0200000030%1").arg(n, 2, 10, QLatin1Char('0'));
        r.setAddress(mac);
        r.setSerialNumber(QStringLiteral("PC-SN-%1").arg(n));
        ASSERT_EQ(engine.PutFullClientDetails(key, r, d), 0);
        // The profile handle is passed through a local so that high stays as it is for the next
        // PC, even if MoveClient writes to its argument.
        std::int32_t profile = high;
        ASSERT_EQ(engine.MoveClient(key, profile), 0);
        keys.push_back(key);
        macs.push_back(mac);
        paths.push_back(disks.filePath(mac + QStringLiteral(".disk")));
        QFile f(paths.back());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Each disk is 16 << 20 = 16,777,216 bytes of 'b', 'c' or 'd' ('a' + n). A disk the agent
        // never wrote therefore cannot pass the zero check later.
        ASSERT_EQ(f.write(QByteArray(16 << 20, char('a' + n))), 16 << 20);
    }
    // StartProcessing writes the job files. Each file is polled until its Token key is non-empty,
    // because a file read before then would give the agent no token.
    ASSERT_EQ(engine.StartProcessing(), 0);
    std::vector<std::unique_ptr<QProcess>> agents;
    for (int n = 0; n < 3; ++n) {
        const QString jobFile = engine.jobFilePath(macs[std::size_t(n)]);
        ASSERT_TRUE(within(20000, [&] {
            // A fresh IniFile on every poll rereads the file from disk instead of keeping an
            // earlier, empty view.
            return !IniFile(jobFile).readString(QStringLiteral("Job"), QStringLiteral("Token"), {}).isEmpty();
        })) << "no job file for " << qPrintable(macs[std::size_t(n)]);
        const IniFile job(jobFile);
        auto a = std::make_unique<QProcess>();
        // Merged channels let the readAll() in the exit-code check show the agent's error output
        // as well.
        a->setProcessChannelMode(QProcess::MergedChannels);
        a->start(QStringLiteral(KES_AGENT_PATH),
                 {QStringLiteral("--server"),
                  QStringLiteral("127.0.0.1:") + job.readString(QStringLiteral("Job"), QStringLiteral("Port"), {}),
                  QStringLiteral("--fingerprint"),
                  job.readString(QStringLiteral("Job"), QStringLiteral("Fingerprint"), {}),
                  QStringLiteral("--token"), job.readString(QStringLiteral("Job"), QStringLiteral("Token"), {}),
                  QStringLiteral("--mac"), macs[std::size_t(n)], QStringLiteral("--disk"),
                  paths[std::size_t(n)] + QStringLiteral(",serial=LAB-%1,model=Lab disk").arg(n + 1),
                  QStringLiteral("--no-restart")});
        // All three agents are started before any is waited on, so they run at the same time. Each
        // unique_ptr keeps its QProcess alive until the waits below.
        ASSERT_TRUE(a->waitForStarted(5000));
        agents.push_back(std::move(a));
    }
    for (auto& a : agents) {
        ASSERT_TRUE(a->waitForFinished(120000));
        EXPECT_EQ(a->exitCode(), 0) << a->readAll().constData();
    }
    // An agent exiting does not mean the engine has taken in its results. The test therefore waits
    // until nothing is left waiting before it reads the disks or exports.
    ASSERT_TRUE(within(30000, [&] { return engine.anything_waiting() == 0; }));
    for (std::size_t n = 0; n < 3; ++n) {
        QFile f(paths[n]);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), QByteArray(16 << 20, '\0')) << "the last pass is zeros";
    }
    say(QStringLiteral("three lab PCs disposed of with High Security by three agents"));

    // Export, as the site window's command does.
    const QString folder = home.filePath(QStringLiteral("exported"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // Exports the certificates of the three client keys into the folder. summary(), notValid and
    // failed are printed only to explain a failed expectation.
    const CertificateExport done = exportCertificates(engine, keys, folder);
    EXPECT_EQ(done.exported, 3) << qPrintable(done.summary());
    EXPECT_EQ(done.systemsWithout, 0);
    EXPECT_TRUE(done.notValid.isEmpty()) << qPrintable(done.notValid.join(u'\n'));
    EXPECT_TRUE(done.failed.isEmpty()) << qPrintable(done.failed.join(u'\n'));
    const QDir out(folder);
    // The list is sorted by name so that jsons[1], used for the changed copy, is the same file on
    // every run.
    const QStringList jsons = out.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    ASSERT_EQ(jsons.size(), 3) << qPrintable(out.entryList().join(u' '));
    EXPECT_EQ(out.entryList({QStringLiteral("*.json.sig")}, QDir::Files).size(), 3);
    EXPECT_EQ(out.entryList({QStringLiteral("*.pdf")}, QDir::Files).size(), 3);
    ASSERT_TRUE(out.exists(QStringLiteral("DISPOSAL.PUB")));
    say(QStringLiteral("exported: ") + out.entryList(QDir::Files, QDir::Name).join(QStringLiteral(", ")));

    // One opened as the console opens it: the newest of the first PC, checked and rendered.
    QString why;
    // Takes the newest certificate of the first PC, checks it and renders it to a PDF under the
    // cache folder. On failure it returns an empty path and leaves the reason in why.
    const QString pdf = renderLatestCertificate(engine, keys[0], home.filePath(QStringLiteral("cache")), &why);
    ASSERT_FALSE(pdf.isEmpty()) << qPrintable(why);
    const QString page = pdfText(pdf);
    for (const char* expected : {"Disposal certificate", "Result: disposed", "LAB-1", "High Security",
                                 "category: Clear", "Verification: full read-back",
                                 "Signature: valid", "kestrane-verify"})
        EXPECT_TRUE(page.contains(QLatin1String(expected))) << expected << "\n" << qPrintable(page);
    say(QStringLiteral("opened %1").arg(QFileInfo(pdf).fileName()));

    // One verifier run covers all three JSON files with the exported public key, so its output
    // must hold one valid line per file.
    QStringList args{QStringLiteral("--key"), out.filePath(QStringLiteral("DISPOSAL.PUB"))};
    for (const QString& j : jsons)
        args << out.filePath(j);
    const Verify all = verify(args);
    EXPECT_EQ(all.exit, 0) << qPrintable(all.out);
    EXPECT_EQ(all.out.count(QStringLiteral(": valid signature; Disposal certificate")), 3) << qPrintable(all.out);
    say(QStringLiteral("kestrane-verify accepts all three (exit %1)").arg(all.exit));

    // A copy with one byte changed.
    const QString copy = home.filePath(QStringLiteral("changed.json"));
    QFile original(out.filePath(jsons[1]));
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    QByteArray bytes = original.readAll();
    // The changed byte is the one just after "LAB-", the serial's digit, raised by one, for
    // instance '2' to '3'.
    const qsizetype at = bytes.indexOf("LAB-");
    ASSERT_GT(at, 0);
    bytes[at + 4] = char(bytes[at + 4] + 1);
    QFile changed(copy);
    ASSERT_TRUE(changed.open(QIODevice::WriteOnly));
    changed.write(bytes);
    changed.close();
    // The signature is copied unchanged, so the only difference the verifier can find is the one
    // changed byte in the JSON.
    ASSERT_TRUE(QFile::copy(out.filePath(jsons[1]) + QStringLiteral(".sig"), copy + QStringLiteral(".sig")));
    const Verify refused =
        verify({QStringLiteral("--key"), out.filePath(QStringLiteral("DISPOSAL.PUB")), copy});
    // The copy must be refused with exit 1 and the words NOT VALID, not with the timeout value -1.
    EXPECT_EQ(refused.exit, 1) << qPrintable(refused.out);
    EXPECT_TRUE(refused.out.contains(QStringLiteral("NOT VALID"))) << qPrintable(refused.out);
    say(QStringLiteral("kestrane-verify refuses the copy with one changed byte (exit %1)").arg(refused.exit));
    engine.TerminateProgram();
}

} // namespace
} // namespace kes
