// Disposal with faults injected: the engine against the agent's own session and disposal code
// (kes-fault-agent) whose drive and disk fail on purpose, one system per fault, all processed
// in one run. For every fault: no certificate of success, a signed report "not disposed"
// with the reason, and the status line saying what went wrong. A few runs where nothing
// fails stand beside them, so that the table shows what a success looks like.
#include "tests/localengine/agentfixture.h"

#include <QProcess>

#include <iostream>

namespace kes {
namespace {

constexpr qint64 kDiskSize = 8 << 20;

class DisposalFaultsTest : public AgentJobsTest {
public:
    void SetUp() override {
        AgentJobsTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(QFileInfo(QStringLiteral(KES_FAULT_AGENT_PATH)).isExecutable());
        // Agents run as processes on a busy machine: minutes of 20 s for their silence limit.
        executor->setMinuteLength(std::chrono::seconds(20));
        disks = std::make_unique<QTemporaryDir>();
    }

    // A pattern file of the site and a disposal profile that names it.
    std::int32_t patternProfile(const QString& name, const QString& file, const QByteArray& text) {
        if (!text.isEmpty()) {
            QFile f(base() + u'/' + file);
            EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(text);
        }
        return addProfile(name, 6, siteText(file));
    }
    QString diskPath(std::uint8_t last) const {
        return disks->path() + u'/' + macText(last) + QStringLiteral(".disk");
    }
    std::unique_ptr<QProcess> agentFor(std::uint8_t last, const QString& fault) {
        const IniFile job(engine->jobFilePath(macText(last)));
        auto p = std::make_unique<QProcess>();
        p->setProcessChannelMode(QProcess::MergedChannels);
        p->start(QStringLiteral(KES_FAULT_AGENT_PATH),
                 {QStringLiteral("--server"),
                  QStringLiteral("127.0.0.1:") +
                      job.readString(QStringLiteral("Job"), QStringLiteral("Port"), {}),
                  QStringLiteral("--fingerprint"),
                  job.readString(QStringLiteral("Job"), QStringLiteral("Fingerprint"), {}),
                  QStringLiteral("--token"),
                  job.readString(QStringLiteral("Job"), QStringLiteral("Token"), {}),
                  QStringLiteral("--mac"), macText(last), QStringLiteral("--disk"),
                  diskPath(last) + QStringLiteral(",serial=SN") + QString::number(last) +
                      QStringLiteral(",model=Lab drive"),
                  QStringLiteral("--fault"), fault});
        EXPECT_TRUE(p->waitForStarted(5000));
        return p;
    }

    std::unique_ptr<QTemporaryDir> disks;
};

TEST_F(DisposalFaultsTest, NoFaultEndsInACertificateOfSuccess) {
    // Purge or nothing: the drive's own command, no passes to fall back on.
    const std::int32_t purge = patternProfile(
        QStringLiteral("Purge only"), QStringLiteral("PURGE.GTF"),
        "Version=1\nSanitize=Required\nPass=Random Verify\n");
    // Two passes read back, the drive's commands never used: the disk's own faults.
    const std::int32_t twoPasses = patternProfile(
        QStringLiteral("Two passes"), QStringLiteral("TWOPASS.GTF"),
        "Version=1\nSanitize=No\nPass=Random Verify\nPass=Byte 00 Verify\n");
    const std::int32_t high = patternProfile(QStringLiteral("High Security"),
                                             QStringLiteral("ZBSCRUBH.GTF"), {});
    const std::int32_t quick = patternProfile(QStringLiteral("Quick - Limited Security"),
                                              QStringLiteral("ZBSCRUBL.GTF"), {});

    struct Case {
        const char* fault;
        std::int32_t profile;
        const char* status;   // part of the status line
        const char* reason;   // part of the report's reason; nullptr: a certificate of success
        const char* category; // of a success
    };
    const std::vector<Case> cases = {
        // The drive's own commands.
        {"offers-nothing", purge, "offers no sanitize", "offers no sanitize", nullptr},
        {"ata-frozen", purge, "frozen", "frozen", nullptr},
        {"ata-locked", purge, "locked", "locked", nullptr},
        {"other-serial", purge, "serial", "serial", nullptr},
        {"sanitize-refused", purge, "refused", "refused", nullptr},
        {"sanitize-fails", purge, "failed", "failed", nullptr},
        {"sanitize-aborted", purge, "aborted", "aborted", nullptr},
        {"sanitize-stuck", purge, "failure state", "failure state", nullptr},
        {"sanitize-never-ends", purge, "did not finish within", "did not finish within", nullptr},
        {"sanitize-lies", purge, "not erased", "not erased", nullptr},
        {"format-lies", purge, "not erased", "not erased", nullptr},
        {"ata-erase-fails-keeps-password", purge, "password", "password", nullptr},
        // The disk under the passes.
        {"disk-cannot-open", twoPasses, "Permission denied", "Permission denied", nullptr},
        {"short-write", twoPasses, "cannot write", "cannot write", nullptr},
        {"write-error-pass-2", twoPasses, "Pass 2", "Pass 2", nullptr},
        {"sync-fails", twoPasses, "cannot write", "cannot write", nullptr},
        {"read-error", twoPasses, "cannot read", "cannot read", nullptr},
        {"readback-one-byte", twoPasses, "failed verification", "byte 8387608", nullptr},
        {"readback-one-byte", quick, "byte 8387608", "byte 8387608", nullptr},
        // The agent and its connection.
        {"killed-mid-pass", twoPasses, "connection was lost", "connection was lost", nullptr},
        {"lost-before-result", twoPasses, "connection was lost", "connection was lost", nullptr},
        // Nothing fails.
        {"none", twoPasses, "", nullptr, "Clear"},
        {"none", quick, "", nullptr, "Clear"},
        {"offers-nothing-fallback", high, "", nullptr, "Clear"},
        {"crypto-erases", purge, "", nullptr, "Purge"},
        {"format-erases", purge, "", nullptr, "Purge"},
        {"none", purge, "", nullptr, "Purge"},
    };
    std::vector<std::int32_t> keys;
    std::uint8_t last = 0x10;
    for (const Case& c : cases) {
        (void)c;
        ++last;
        QFile disk(diskPath(last));
        ASSERT_TRUE(disk.open(QIODevice::WriteOnly));
        ASSERT_TRUE(disk.write(randomBytes(kDiskSize, last)) == kDiskSize);
        disk.close();
        keys.push_back(addSystem(last, c.profile));
    }
    ASSERT_EQ(engine->StartProcessing(), 0);
    std::vector<std::unique_ptr<QProcess>> agents;
    last = 0x10;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ++last;
        ASSERT_TRUE(waitingForAgent(keys[i])) << cases[i].fault;
        agents.push_back(agentFor(last, QString::fromLatin1(cases[i].fault)));
    }
    for (auto& a : agents)
        a->waitForFinished(120000);
    ASSERT_TRUE(eventually([&] { return engine->anything_waiting() == 0; }, std::chrono::seconds(60)));

    std::cout << "| fault | pattern | certificate | category | reason | status line |\n";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.fault);
        const QJsonObject record = onlyCertificate(keys[i]);
        const QString result = record.value(QStringLiteral("result")).toString();
        const QString reason = record.value(QStringLiteral("reason")).toString();
        const QString category =
            record.value(QStringLiteral("method")).toObject().value(QStringLiteral("nist80088")).toString();
        const Line line = status(keys[i]);
        std::cout << "| " << c.fault << " | "
                  << qPrintable(record.value(QStringLiteral("pattern")).toObject().value(QStringLiteral("file")).toString())
                  << " | " << qPrintable(result) << " | " << qPrintable(category) << " | "
                  << qPrintable(reason) << " | " << qPrintable(line.text) << " |\n";
        if (c.profile == twoPasses) {
            EXPECT_TRUE(evidence::recordLines(record).join(u'\n').contains(
                QStringLiteral("Two passes (TWOPASS.GTF): Random, read back; Byte 00, read back; "
                               "the drive's own command: not used")));
        }
        if (c.reason) {
            EXPECT_EQ(result, QStringLiteral("not disposed"));
            EXPECT_EQ(category, QStringLiteral("none"));
            EXPECT_TRUE(reason.contains(QLatin1String(c.reason), Qt::CaseInsensitive))
                << qPrintable(reason);
            EXPECT_EQ(line.state, 4) << qPrintable(line.text);
            EXPECT_TRUE(line.text.contains(QLatin1String(c.status), Qt::CaseInsensitive))
                << qPrintable(line.text);
            EXPECT_NE(read(keys[i]).Status(), SystemStatus::Loaded);
        } else {
            EXPECT_EQ(result, QStringLiteral("disposed")) << qPrintable(reason);
            EXPECT_EQ(category, QLatin1String(c.category));
            EXPECT_EQ(line.state, 3) << qPrintable(line.text);
            EXPECT_EQ(read(keys[i]).Status(), SystemStatus::Loaded);
        }
    }
}

} // namespace
} // namespace kes
