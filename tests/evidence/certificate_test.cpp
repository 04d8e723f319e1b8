// Disposal certificates: the site's signing key, the signed record and what breaks it, the
// rules that decide between a certificate of success and a report "not disposed", and the
// command-line check (ours and OpenSSL's).
#include "evidence/certificate.h"
#include "evidence/signing.h"
#include "support/files.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kes::evidence {
namespace {

// The test drive's byte count; the overwrite and command reports claim exactly this many bytes, so
// a smaller figure means the report does not cover the whole drive.
constexpr qint64 kDrive = 500107862016;

// Facts of one job on one drive, with fixed UTC times; only the agent report, the job outcome and
// the failure text change between tests.
DisposalFacts facts(QJsonObject agent, bool ok = true, QString failure = {}) {
    DisposalFacts f;
    f.site = QStringLiteral("labserver");
    f.systemName = QStringLiteral("PC-014");
    f.systemAddress = QStringLiteral("0011223344AA");
    f.systemSerial = QStringLiteral("SN-4711");
    f.drive = {QStringLiteral("/dev/nvme0n1"), QStringLiteral("Lab NVMe 500"),
               QStringLiteral("NV-0001"), QStringLiteral("NVMe"), kDrive};
    f.profile = QStringLiteral("High Security");
    f.patternFile = QStringLiteral("ZBSCRUBH.GTF");
    f.passes = {QStringLiteral("Random, read back"), QStringLiteral("Byte 00, read back")};
    f.driveCommandRule = QStringLiteral("used where offered");
    f.agent = std::move(agent);
    f.jobSucceeded = ok;
    f.failure = std::move(failure);
    f.started = QDateTime(QDate(2026, 12, 14), QTime(9, 0), Qt::UTC);
    f.ended = QDateTime(QDate(2026, 12, 14), QTime(9, 42, 7), Qt::UTC);
    f.administrator = QStringLiteral("alice");
    return f;
}

// An overwrite report giving passes done against passes planned and whether the drive was read
// back in full; when it was not, verification is none.
QJsonObject overwrite(int passes, int planned, bool verified) {
    return {{"method", "overwrite"},   {"passes", passes},
            {"passesPlanned", planned}, {"bytes", kDrive},
            {"verified", verified},     {"verification", verified ? "full read-back" : "none"}};
}

// A drive-command report: erase names the command, succeeded sets the drive's answer, and changed
// says how many of 64 sampled marker blocks differ afterwards; 2 passes are planned though none
// run.
QJsonObject command(const char* erase, const char* method, bool succeeded, int changed) {
    return {{"method", method},
            {"erase", erase},
            {"command", "the drive's command"},
            {"commandOutcome", succeeded ? "sanitize status log: completed" : "aborted"},
            {"commandSucceeded", succeeded},
            {"passes", 0},
            {"passesPlanned", 2},
            {"bytes", kDrive},
            {"verified", false},
            {"verification", "drive report only"},
            {"markers", QJsonObject{{"blocks", 64}, {"changed", changed}}}};
}

TEST(SigningKey, MadeOnceOwnerOnlyReusedAndNeverReplaced) {
    QTemporaryDir dir;
    QString why;
    const auto key = ensureSigningKey(dir.path(), &why);
    ASSERT_TRUE(key) << qPrintable(why);
    // A fingerprint of 64 characters; the private key file is owner-only (0600) and the public one
    // readable by all (0644).
    EXPECT_EQ(key->fingerprint.size(), 64);
    EXPECT_EQ(test::modeOf(dir.filePath(QStringLiteral("DISPOSAL.KEY"))), 0600);
    EXPECT_EQ(test::modeOf(dir.filePath(QStringLiteral("DISPOSAL.PUB"))), 0644);
    EXPECT_FALSE(key->publicPem.contains("PRIVATE"));
    EXPECT_EQ(publicKeyFingerprint(key->publicPem), key->fingerprint);
    // Either half of the pair yields the same fingerprint.
    EXPECT_EQ(publicKeyFingerprint(key->privatePem), key->fingerprint) << "the private key's half";
    const auto again = ensureSigningKey(dir.path());
    ASSERT_TRUE(again);
    // A second call reads the existing files instead of making a new pair.
    EXPECT_EQ(again->privatePem, key->privatePem) << "made once, then read";

    // A public key of another pair beside the private one: refused, nothing replaced.
    QTemporaryDir other;
    const auto foreign = ensureSigningKey(other.path());
    ASSERT_TRUE(foreign);
    // This site's public file is replaced by the public key of another pair.
    ASSERT_TRUE(test::writeFile(dir.filePath(QStringLiteral("DISPOSAL.PUB")), foreign->publicPem));
    EXPECT_FALSE(ensureSigningKey(dir.path(), &why));
    EXPECT_TRUE(why.contains(QStringLiteral("do not belong together"))) << qPrintable(why);
    // Half a pair: refused, and the half is left.
    ASSERT_TRUE(QFile::remove(dir.filePath(QStringLiteral("DISPOSAL.PUB"))));
    EXPECT_FALSE(ensureSigningKey(dir.path(), &why));
    // The refusal leaves the files as they are: the private half is still there and no public file
    // is written.
    EXPECT_TRUE(QFileInfo::exists(dir.filePath(QStringLiteral("DISPOSAL.KEY"))));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("DISPOSAL.PUB"))));
}

// The signature covers every byte of the file: any one byte changed, the signature file
// changed, another key, or a record naming another key than the one that checks it fails.
TEST(SignedRecord, EveryChangedByteAndEveryWrongKeyFails) {
    QTemporaryDir dir;
    const auto key = ensureSigningKey(dir.filePath(QStringLiteral("site")));
    ASSERT_TRUE(key);
    // The record names the signing key's fingerprint, so a check can compare it with the key it is
    // given.
    const QJsonObject record = makeDisposalRecord(facts(overwrite(2, 2, true)), key->fingerprint);
    QString why;
    const QString path = writeSignedRecord(dir.filePath(QStringLiteral("CERTS")), record,
                                           key->privatePem, &why);
    ASSERT_FALSE(path.isEmpty()) << qPrintable(why);
    // The file name is the end time in UTC, 2026-12-14 09:42:07 in compact form, followed by the
    // drive serial NV-0001.
    EXPECT_TRUE(path.endsWith(QStringLiteral("/20261214T094207Z-NV-0001.json")))
        << qPrintable(path);
    const Checked good = checkSignedRecord(path, key->publicPem);
    ASSERT_TRUE(good.ok) << qPrintable(good.reason);
    EXPECT_EQ(good.record, record);

    const QByteArray bytes = test::contentOf(path);
    const QString copy = dir.filePath(QStringLiteral("copy.json"));
    ASSERT_TRUE(QFile::copy(path + QStringLiteral(".sig"), copy + QStringLiteral(".sig")));
    int accepted = 0;
    // The lowest bit of each byte is flipped in turn while the copied .sig stays the original, and
    // every one of these variants must fail.
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        QByteArray changed = bytes;
        changed[i] = char(changed[i] ^ 0x01);
        ASSERT_TRUE(test::writeFile(copy, changed));
        if (checkSignedRecord(copy, key->publicPem).ok) ++accepted;
    }
    EXPECT_EQ(accepted, 0) << "of " << bytes.size() << " one-byte changes";

    // The exact bytes are restored first, so the next failure can come only from the signature.
    ASSERT_TRUE(test::writeFile(copy, bytes));
    ASSERT_TRUE(checkSignedRecord(copy, key->publicPem).ok);
    QByteArray signature = test::contentOf(copy + QStringLiteral(".sig"));
    // One flipped bit of the signature must also fail.
    signature[10] = char(signature[10] ^ 0x80);
    ASSERT_TRUE(test::writeFile(copy + QStringLiteral(".sig"), signature));
    EXPECT_FALSE(checkSignedRecord(copy, key->publicPem).ok) << "a changed signature";
    ASSERT_TRUE(QFile::remove(copy + QStringLiteral(".sig")));
    // With no .sig beside the file the check fails and says there is no signature.
    const Checked unsigned_ = checkSignedRecord(copy, key->publicPem);
    EXPECT_FALSE(unsigned_.ok);
    EXPECT_TRUE(unsigned_.reason.contains(QStringLiteral("no signature"))) << qPrintable(unsigned_.reason);

    QTemporaryDir otherDir;
    const auto other = ensureSigningKey(otherDir.path());
    ASSERT_TRUE(other);
    EXPECT_FALSE(checkSignedRecord(path, other->publicPem).ok) << "another site's key";
    // Signed by the other key but claiming this one's fingerprint (or the other way round).
    const QString forged = writeSignedRecord(dir.filePath(QStringLiteral("FORGED")), record,
                                             other->privatePem);
    ASSERT_FALSE(forged.isEmpty());
    // The signature verifies with the other public key, but the record names this site's
    // fingerprint, and that mismatch alone must refuse it.
    const Checked f = checkSignedRecord(forged, other->publicPem);
    EXPECT_FALSE(f.ok);
    EXPECT_TRUE(f.reason.contains(QStringLiteral("another signing key"))) << qPrintable(f.reason);
}

TEST(SignedRecord, TheFixedFormRoundTripsAndEscapesWhatItMust) {
    DisposalFacts f = facts(overwrite(2, 2, true));
    // Quotes, a backslash, a newline, the control bytes 0x01 and 0x7f and non-ASCII letters, all
    // of which the fixed form must write so that they parse back unchanged.
    f.systemName = QStringLiteral("PC \"14\"\\\n\x01\x7f ÄÖ");
    const QJsonObject record = makeDisposalRecord(f, QString(64, u'a'));
    const QByteArray bytes = canonicalJson(record);
    EXPECT_EQ(QJsonDocument::fromJson(bytes).object(), record);
    // Encoding the parsed object again must give the same bytes, so each record has exactly one
    // form.
    EXPECT_EQ(canonicalJson(QJsonDocument::fromJson(bytes).object()), bytes) << "one form";
    EXPECT_TRUE(bytes.contains("\\u0001")) << bytes.constData();
    EXPECT_TRUE(bytes.contains("\\u007f"));
    EXPECT_TRUE(bytes.endsWith("}\n"));
    // Keys in order, whatever order they were inserted in.
    EXPECT_LT(bytes.indexOf("\"administrator\""), bytes.indexOf("\"drive\""));
    EXPECT_LT(bytes.indexOf("\"drive\""), bytes.indexOf("\"verification\""));
}

// What the agent reports and how the job ended against what the record says.
TEST(DisposalRecord, OnlyACompleteConsistentReportCertifiesSuccess) {
    struct Case {
        const char* what;
        DisposalFacts facts;
        const char* result;
        const char* category;
        const char* verification;
        const char* reason; // part of it, for "not disposed"
    };
    // short_ covers 4096 bytes less than the drive, claimed says full read-back while verified is
    // false, and sampled is one verified pass with a sampledShare of 0.0125.
    QJsonObject short_ = overwrite(2, 2, true);
    short_.insert(QStringLiteral("bytes"), kDrive - 4096);
    QJsonObject claimed = overwrite(2, 2, false);
    claimed.insert(QStringLiteral("verification"), QStringLiteral("full read-back"));
    QJsonObject sampled = overwrite(1, 1, true);
    sampled.insert(QStringLiteral("verification"), QStringLiteral("sampled read-back"));
    sampled.insert(QStringLiteral("sampledShare"), 0.0125);
    // A sanitize report with its markers entry removed, so no blocks were sampled: 0 of 0.
    QJsonObject noMarkers = command("nvme-sanitize-block", "sanitize", true, 0);
    noMarkers.remove(QStringLiteral("markers"));
    // Each case gives the expected result, the NIST 800-88 category (Clear or Purge, none when not
    // disposed), the verification kind and, for a failure, part of the reason.
    const std::vector<Case> cases = {
        {"every pass, read back", facts(overwrite(2, 2, true)), kDisposed, "Clear",
         "full read-back", nullptr},
        {"one pass, sampled", facts(sampled), kDisposed, "Clear", "sampled read-back", nullptr},
        {"NVMe sanitize, every marker changed",
         facts(command("nvme-sanitize-block", "sanitize", true, 64)), kDisposed, "Purge",
         "drive report only", nullptr},
        {"NVMe format with crypto erase", facts(command("nvme-format-crypto", "secure-erase", true, 64)),
         kDisposed, "Purge", "drive report only", nullptr},
        {"ATA enhanced security erase",
         facts(command("ata-security-erase-enhanced", "secure-erase", true, 64)), kDisposed,
         "Purge", "drive report only", nullptr},
        {"ATA normal security erase is no purge",
         facts(command("ata-security-erase", "secure-erase", true, 64)), kDisposed, "Clear",
         "drive report only", nullptr},
        {"a read-back claimed but not confirmed", facts(claimed), kDisposed, "Clear", "none",
         nullptr},
        {"a pass short", facts(overwrite(1, 2, true)), kNotDisposed, "none", "none",
         "1 of the pattern's 2 passes"},
        {"not the whole drive", facts(short_), kNotDisposed, "none", "none", "not the drive's"},
        {"success answered, nothing erased",
         facts(command("nvme-format-user-data", "secure-erase", true, 0)), kNotDisposed, "none",
         "none", "64 of 64 sampled blocks still held"},
        {"one marker left", facts(command("ata-sanitize-block", "sanitize", true, 63)),
         kNotDisposed, "none", "none", "1 of 64 sampled blocks"},
        {"no markers at all", facts(noMarkers), kNotDisposed, "none", "none", "0 of 0"},
        {"the drive did not report success",
         facts(command("nvme-sanitize-crypto", "sanitize", false, 64)), kNotDisposed, "none",
         "none", "did not report"},
        {"an unknown command", facts(command("magic-erase", "sanitize", true, 64)),
         kNotDisposed, "none", "none", "no drive command it knows"},
        {"nothing erased", facts(QJsonObject{{"method", "none"}, {"bytes", kDrive}}),
         kNotDisposed, "none", "none", "Nothing erased"},
        {"no report", facts(QJsonObject{}), kNotDisposed, "none", "none", "no disposal"},
        {"the job failed though the passes ran",
         facts(overwrite(2, 2, true), false, QStringLiteral("The agent went away at Verifying")),
         kNotDisposed, "none", "none", "The agent went away"},
        {"a failed job without a reason", facts(overwrite(2, 2, true), false), kNotDisposed,
         "none", "none", "reported a failure"},
    };
    for (const Case& c : cases) {
        // Any 64-character fingerprint will do here, because only the record's fields are checked.
        const QJsonObject r = makeDisposalRecord(c.facts, QString(64, u'b'));
        // For instance, overwrite(1, 2, true) ran 1 of 2 passes and is not disposed, and 63
        // changed markers leave 1 of 64 blocks held. A normal ATA security erase certifies only
        // Clear, where the enhanced one is Purge, and a read-back claimed with verified false
        // still certifies but with verification none.
        EXPECT_EQ(r.value(QStringLiteral("result")).toString(), QLatin1String(c.result)) << c.what;
        const QJsonObject method = r.value(QStringLiteral("method")).toObject();
        EXPECT_EQ(method.value(QStringLiteral("nist80088")).toString(), QLatin1String(c.category))
            << c.what;
        EXPECT_EQ(r.value(QStringLiteral("verification")).toObject().value(QStringLiteral("kind")),
                  QLatin1String(c.verification))
            << c.what;
        // A not-disposed record carries a reason, says no method was performed and gets the report
        // title; a disposed one has no reason key and gets the certificate title.
        if (c.reason) {
            EXPECT_TRUE(r.value(QStringLiteral("reason")).toString().contains(QLatin1String(c.reason)))
                << c.what << ": " << qPrintable(r.value(QStringLiteral("reason")).toString());
            EXPECT_EQ(method.value(QStringLiteral("performed")).toString(), QStringLiteral("none"))
                << c.what;
            EXPECT_EQ(recordTitle(r), QStringLiteral("Disposal report: not disposed")) << c.what;
        } else {
            EXPECT_FALSE(r.contains(QStringLiteral("reason"))) << c.what;
            EXPECT_EQ(recordTitle(r), QStringLiteral("Disposal certificate")) << c.what;
        }
    }
}

TEST(DisposalRecord, NamesEverythingAnAuditorAsksFor) {
    DisposalFacts f = facts(command("nvme-sanitize-block", "sanitize", true, 64));
    // Other drives in the system must also be named in the lines.
    f.otherDrives = {QStringLiteral("Lab SATA 1 SATA-9 (1000000 bytes)")};
    const QJsonObject r = makeDisposalRecord(f, QString(64, u'c'));
    // recordLines renders the record as text, which must contain every fragment listed, among them
    // UTC times ending in Z and the first characters of the fingerprint.
    const QString text = recordLines(r).join(u'\n');
    for (const char* expected :
         {"Result: disposed", "Site: labserver", "PC-014", "0011223344AA", "SN-4711",
          "Lab NVMe 500", "NV-0001", "500107862016 bytes", "NVMe", "/dev/nvme0n1",
          "High Security (ZBSCRUBH.GTF): Random, read back; Byte 00, read back",
          "category: Purge", "sanitize status log: completed", "64 of 64 sampled blocks changed",
          "Verification: drive report only", "Started: 2026-12-14T09:00:00Z",
          "Ended: 2026-12-14T09:42:07Z", "Administrator: alice", "SATA-9",
          "Signing key (SHA-256): cccc"})
        EXPECT_TRUE(text.contains(QString::fromUtf8(expected))) << expected << "\n"
                                                                << qPrintable(text);
}

// kestrane-verify and OpenSSL's own command agree: three certificates accepted, a copy with
// one changed byte refused.
TEST(VerifyCommand, AcceptsTheSitesCertificatesAndRefusesAChangedCopy) {
    QTemporaryDir dir;
    const auto key = ensureSigningKey(dir.filePath(QStringLiteral("site")));
    ASSERT_TRUE(key);
    QStringList files;
    // Three records that differ only in the drive serial, so each gets a file name of its own.
    for (const char* serial : {"A-1", "B-2", "C-3"}) {
        DisposalFacts f = facts(overwrite(2, 2, true));
        f.drive.serial = QString::fromLatin1(serial);
        files << writeSignedRecord(dir.filePath(QStringLiteral("CERTS")),
                                   makeDisposalRecord(f, key->fingerprint), key->privatePem);
        ASSERT_FALSE(files.last().isEmpty());
    }
    const QString pub = dir.filePath(QStringLiteral("site/DISPOSAL.PUB"));
    QProcess verify;
    // KES_VERIFY_PATH is the verify tool's path, given at build time; the arguments are the public
    // key followed by the files.
    verify.start(QStringLiteral(KES_VERIFY_PATH), QStringList{QStringLiteral("--key"), pub} + files);
    ASSERT_TRUE(verify.waitForFinished(30000));
    const QString out = QString::fromUtf8(verify.readAllStandardOutput());
    // Exit code 0 when every file checks, with one line per certificate.
    EXPECT_EQ(verify.exitCode(), 0) << qPrintable(out);
    EXPECT_EQ(out.count(QStringLiteral("valid signature; Disposal certificate")), 3) << qPrintable(out);
    EXPECT_TRUE(out.contains(QStringLiteral("Drive: Lab NVMe 500, serial B-2"))) << qPrintable(out);

    const QString changed = dir.filePath(QStringLiteral("changed.json"));
    QByteArray bytes = test::contentOf(files[1]);
    // One letter of the administrator's name changes while the original signature is kept.
    bytes.replace("\"alice\"", "\"alicf\"");
    ASSERT_TRUE(test::writeFile(changed, bytes));
    ASSERT_TRUE(QFile::copy(files[1] + QStringLiteral(".sig"), changed + QStringLiteral(".sig")));
    verify.start(QStringLiteral(KES_VERIFY_PATH),
                 {QStringLiteral("--key"), pub, files[0], changed});
    ASSERT_TRUE(verify.waitForFinished(30000));
    const QString refused = QString::fromUtf8(verify.readAllStandardOutput());
    // One invalid file among valid ones makes the exit code 1, and nothing of the refused file's
    // content is printed.
    EXPECT_EQ(verify.exitCode(), 1);
    EXPECT_TRUE(refused.contains(changed + QStringLiteral(": NOT VALID"))) << qPrintable(refused);
    EXPECT_FALSE(refused.contains(QStringLiteral("alicf"))) << "nothing of a refused file is shown";

    verify.start(QStringLiteral(KES_VERIFY_PATH), {files[0]});
    ASSERT_TRUE(verify.waitForFinished(30000));
    // Without --key the tool exits with 2.
    EXPECT_EQ(verify.exitCode(), 2) << "no key given";

    // The documented OpenSSL command checks the same files.
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    // Fails here if the openssl executable is not on the path.
    ASSERT_FALSE(openssl.isEmpty()) << "openssl is installed with the project's packages";
    const auto opensslAccepts = [&](const QString& file) {
        QProcess p;
        p.start(openssl, {QStringLiteral("pkeyutl"), QStringLiteral("-verify"),
                          QStringLiteral("-pubin"), QStringLiteral("-inkey"), pub,
                          QStringLiteral("-rawin"), QStringLiteral("-in"), file,
                          QStringLiteral("-sigfile"), file + QStringLiteral(".sig")});
        // OpenSSL checks the signature over the file's raw bytes with the site's public key; only
        // a normal exit with code 0 counts as accepted.
        return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit &&
               p.exitCode() == 0;
    };
    EXPECT_TRUE(opensslAccepts(files[2]));
    EXPECT_FALSE(opensslAccepts(changed));
}

} // namespace
} // namespace kes::evidence
