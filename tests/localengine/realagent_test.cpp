// The engine with the real kestrane-agent program on loopback, files as disks: clones onto
// several disks at once, a capture deployed elsewhere, an agent killed half way, a damaged
// image, a wrong pin.
#include "tests/localengine/agentfixture.h"

#include <QProcess>

#include <csignal>

namespace kes {
namespace {

// Yields an empty array when the file cannot be opened, so a comparison against expected disk
// contents fails instead of aborting the test.
QByteArray fileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// True only if the file opens and every byte is written; a short write counts as failure.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A disk's worth of bytes the way disks look: stretches of zeros, of text-like data and of
// random (incompressible) data.
QByteArray diskContents(qsizetype size, unsigned seed) {
    // Starts fully random from the seed, then zeros the first quarter and fills the second with
    // letters, leaving the rest random; for 64 MiB that is 16 MiB of zeros, 16 MiB of letters and
    // 32 MiB random, and below 4 bytes the quarter is 0 so all stays random.
    QByteArray d = randomBytes(size, seed);
    const qsizetype quarter = size / 4;
    std::memset(d.data(), 0, std::size_t(quarter));
    // The letter pattern shifts by one every 4096 bytes, so it never repeats page for page; at i =
    // 16777216 (the start of a 64 MiB disk's second quarter) (20 + 14) % 26 = 8 gives 'i'.
    for (qsizetype i = quarter; i < 2 * quarter; ++i)
        d[i] = char('a' + (i * 7 + i / 4096) % 26);
    return d;
}

class RealAgentTest : public AgentJobsTest {
public:
    void SetUp() override {
        AgentJobsTest::SetUp();
        // A fatal failure in the base SetUp only leaves that function, so this check stops the
        // rest from running on a broken fixture.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(QFileInfo(QStringLiteral(KES_AGENT_PATH)).isExecutable());
        // A real agent on a busy machine: minutes of 20 s for the boot and silence limits.
        executor->setMinuteLength(20s);
        ASSERT_TRUE(QDir().mkpath(store()));
        // Each test gets its own directory of disk files, removed with the fixture.
        disks = std::make_unique<QTemporaryDir>();
    }

    // An image in the store and a clone profile whose final image is its description.
    std::int32_t cloneProfile(const QString& name, const QString& image, const QByteArray& disk) {
        // EXPECT rather than ASSERT because these helpers return a value and gtest's ASSERT macros
        // only work in void functions; a failed write still yields a profile, and the test fails
        // later on content.
        imaging::ImageWriter w;
        EXPECT_TRUE(w.create(QFile::encodeName(store() + u'/' + image).toStdString(),
                             quint64(disk.size())));
        EXPECT_TRUE(w.write(
            {reinterpret_cast<const std::uint8_t*>(disk.constData()), std::size_t(disk.size())}));
        EXPECT_TRUE(w.finish());
        return describedProfile(name, image);
    }
    // Writes the profile's .LPC file naming the image, then registers the profile by a UNC-style
    // path on the engine's current server; for name "Gold" on server S the path is
    // \\S\KST\PQImages\Gold.LPC.
    std::int32_t describedProfile(const QString& name, const QString& image) {
        IniFile lpc(store() + u'/' + name + QStringLiteral(".LPC"));
        lpc.writeString(QStringLiteral("Client"), QStringLiteral("Name"), name);
        lpc.writeString(QStringLiteral("Clone"), QStringLiteral("Image"), image);
        return addProfile(name, 1,
                          QStringLiteral("\\\\") + engine->currentServer() +
                              QStringLiteral("\\KST\\PQImages\\") + name + QStringLiteral(".LPC"));
    }
    // One disk file per system, named from the last byte through macText.
    QString diskPath(std::uint8_t last) const {
        return disks->path() + QStringLiteral("/") + macText(last) + QStringLiteral(".disk");
    }
    // Starts the agent for a system from its job file, on its disk file.
    std::unique_ptr<QProcess> agentFor(std::uint8_t last, const QString& pin = {}) {
        // Port, fingerprint and token all come from the job file the engine wrote for this system,
        // so the engine must already have set the job up; a non-empty pin replaces the
        // fingerprint, letting a test offer a wrong one.
        const IniFile job(engine->jobFilePath(macText(last)));
        auto p = std::make_unique<QProcess>();
        // Merged channels let one readAll show everything the agent printed when an exit code is
        // wrong.
        p->setProcessChannelMode(QProcess::MergedChannels);
        // The disk is given with a serial derived from the last byte, so 0x81 becomes
        // serial=SN129.
        p->start(QStringLiteral(KES_AGENT_PATH),
                 {QStringLiteral("--server"),
                  QStringLiteral("127.0.0.1:") +
                      job.readString(QStringLiteral("Job"), QStringLiteral("Port"), {}),
                  QStringLiteral("--fingerprint"),
                  pin.isEmpty()
                      ? job.readString(QStringLiteral("Job"), QStringLiteral("Fingerprint"), {})
                      : pin,
                  QStringLiteral("--token"),
                  job.readString(QStringLiteral("Job"), QStringLiteral("Token"), {}),
                  QStringLiteral("--mac"), macText(last), QStringLiteral("--disk"),
                  diskPath(last) + QStringLiteral(",serial=SN") + QString::number(last),
                  QStringLiteral("--no-restart"), QStringLiteral("--timeout"),
                  QStringLiteral("30")});
        EXPECT_TRUE(p->waitForStarted(5000));
        return p;
    }
    // Waits up to two minutes; a crash reports -1, which matches none of the exit codes the tests
    // expect (0, 1, 2).
    int finished(QProcess& p) {
        EXPECT_TRUE(p.waitForFinished(120000)) << "agent still running";
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
    bool endedWithin(std::chrono::milliseconds limit) {
        // True once the engine has nothing waiting, polled until the limit runs out.
        return eventually([&] { return engine->anything_waiting() == 0; }, limit);
    }

    std::unique_ptr<QTemporaryDir> disks;
};

TEST_F(RealAgentTest, OneImageClonedOntoThreeDisksAtOnce) {
    const QByteArray source = diskContents(64 << 20, 11);
    const std::int32_t profile =
        cloneProfile(QStringLiteral("Gold"), QStringLiteral("CLONE001.PQI"), source);
    std::vector<std::int32_t> keys;
    for (std::uint8_t last : {0x81, 0x82, 0x83}) {
        // Targets start filled with 0x5a rather than zeros, so any region the clone skipped would
        // show up in the final comparison.
        ASSERT_TRUE(writeFile(diskPath(last), QByteArray(source.size(), '\x5a')));
        keys.push_back(addSystem(last, profile));
    }
    ASSERT_EQ(engine->StartProcessing(), 0);
    for (std::int32_t key : keys)
        ASSERT_TRUE(waitingForAgent(key));
    std::vector<std::unique_ptr<QProcess>> agents;
    for (std::uint8_t last : {0x81, 0x82, 0x83})
        agents.push_back(agentFor(last));
    // All three at work at the same time.
    EXPECT_TRUE(eventually([&] {
        for (std::int32_t key : keys)
            if (status(key).state != 2 || engine->GetClientRPLStatus(key) == 1) return false;
        return true;
    }));
    for (auto& a : agents)
        EXPECT_EQ(finished(*a), 0) << a->readAll().constData();
    ASSERT_TRUE(endedWithin(30s));
    for (std::uint8_t last : {0x81, 0x82, 0x83})
        EXPECT_TRUE(fileBytes(diskPath(last)) == source) << "disk " << int(last);
    for (std::int32_t key : keys) {
        EXPECT_EQ(status(key).state, 3) << qPrintable(status(key).text);
        EXPECT_EQ(read(key).Status(), SystemStatus::Loaded);
        ASSERT_EQ(engine->systemDisks(key).size(), 1u);
        EXPECT_EQ(engine->systemDisks(key)[0].size, source.size());
    }
}

TEST_F(RealAgentTest, ACaptureDeploysElsewhereIdentically) {
    const QByteArray donor = diskContents(24 << 20, 5);
    ASSERT_TRUE(writeFile(diskPath(0x91), donor));
    // The donor's .LPC is written by hand with Pending set to 1 and the image name, before the
    // engine starts.
    IniFile reserved(store() + QStringLiteral("/Donor image.LPC"));
    reserved.writeString(QStringLiteral("Client"), QStringLiteral("Name"),
                         QStringLiteral("Donor image"));
    reserved.writeString(QStringLiteral("Clone"), QStringLiteral("Image"),
                         QStringLiteral("CLONE007.PQI"));
    reserved.writeString(QStringLiteral("Clone"), QStringLiteral("Pending"), QStringLiteral("1"));
    const std::int32_t donorKey =
        addSystem(0x91, addProfile(QStringLiteral("Deploy Center"), 1, {}, 1), 0,
                  QStringLiteral("Donor image"));
    ASSERT_EQ(engine->StartProcessing(), 0);
    ASSERT_TRUE(waitingForAgent(donorKey));
    auto capture = agentFor(0x91);
    EXPECT_EQ(finished(*capture), 0) << capture->readAll().constData();
    ASSERT_TRUE(endedWithin(30s));
    ASSERT_EQ(status(donorKey).state, 3) << qPrintable(status(donorKey).text);
    // The donor disk must come out byte for byte as it went in.
    EXPECT_TRUE(fileBytes(diskPath(0x91)) == donor) << "a capture only reads";
    const std::string image = QFile::encodeName(store() + "/CLONE007.PQI").toStdString();
    // The captured image must pass checkImage before it is used for a deploy.
    ASSERT_TRUE(imaging::checkImage(image, true));

    // The second disk starts as 0x11 bytes, so equality with the donor proves the deploy wrote all
    // of it.
    ASSERT_TRUE(writeFile(diskPath(0x92), QByteArray(donor.size(), '\x11')));
    const std::int32_t target = addSystem(
        0x92, describedProfile(QStringLiteral("Donor copy"), QStringLiteral("CLONE007.PQI")));
    ASSERT_EQ(engine->StartProcessing(), 0);
    ASSERT_TRUE(waitingForAgent(target));
    auto deploy = agentFor(0x92);
    EXPECT_EQ(finished(*deploy), 0) << deploy->readAll().constData();
    ASSERT_TRUE(endedWithin(30s));
    EXPECT_EQ(status(target).state, 3) << qPrintable(status(target).text);
    EXPECT_TRUE(fileBytes(diskPath(0x92)) == donor);
}

TEST_F(RealAgentTest, AnAgentKilledHalfWayFailsItsJobAndANewRunSucceeds) {
    // 64 MiB of random bytes, so compression cannot shrink the transfer and the agent is still
    // busy when stopped.
    const QByteArray source = randomBytes(64 << 20, 23); // incompressible: the most to move
    const std::int32_t key = addSystem(
        0xA1, cloneProfile(QStringLiteral("Big"), QStringLiteral("CLONE002.PQI"), source));
    ASSERT_TRUE(writeFile(diskPath(0xA1), QByteArray(source.size(), '\0')));
    ASSERT_EQ(engine->StartProcessing(), 0);
    ASSERT_TRUE(waitingForAgent(key));
    auto agent = agentFor(0xA1);
    // Stopped as soon as it reports writing, then killed.
    ASSERT_TRUE(eventually(
        [&] { return status(key).text.startsWith(QStringLiteral("Writing image")); }, 30s))
        << qPrintable(status(key).text);
    ::kill(pid_t(agent->processId()), SIGSTOP);
    // Read while the agent is stopped, so the status text cannot change between the check above
    // and the kill.
    const QString before = status(key).text;
    ::kill(pid_t(agent->processId()), SIGKILL);
    agent->waitForFinished(5000);
    // Only 5 seconds: the kill closes the socket, and the engine must notice that far sooner than
    // any timeout.
    ASSERT_TRUE(endedWithin(5s)) << "the engine sees the connection go";
    const Line failed = status(key);
    EXPECT_EQ(failed.state, 4);
    EXPECT_TRUE(failed.text.contains(QStringLiteral("connection was lost")))
        << qPrintable(failed.text);
    // The failed run leaves the system due for the update again, which the second run below relies
    // on.
    EXPECT_EQ(read(key).Status(), SystemStatus::UpdatePending);
    EXPECT_FALSE(before.isEmpty());

    // A second StartProcessing on the same system must give a fresh job that the new agent
    // completes.
    ASSERT_EQ(engine->StartProcessing(), 0);
    ASSERT_TRUE(waitingForAgent(key));
    auto again = agentFor(0xA1);
    EXPECT_EQ(finished(*again), 0) << again->readAll().constData();
    ASSERT_TRUE(endedWithin(30s));
    EXPECT_EQ(status(key).state, 3) << qPrintable(status(key).text);
    EXPECT_TRUE(fileBytes(diskPath(0xA1)) == source);
}

TEST_F(RealAgentTest, ADamagedChunkFailsTheJobSayingHowMuchWasWritten) {
    const QByteArray source = randomBytes(16 << 20, 31);
    const std::int32_t key = addSystem(
        0xB1, cloneProfile(QStringLiteral("Damaged"), QStringLiteral("CLONE003.PQI"), source));
    // One byte of the third chunk's data flipped: header and table still check out.
    {
        QFile f(store() + QStringLiteral("/CLONE003.PQI"));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // The flipped byte lies 100 bytes into the last 4 MiB of the image file; it is read first
        // and written back with bit 0x40 inverted, with seeks before each because getChar moves
        // the position.
        const qint64 at = f.size() - 4 * 1024 * 1024 + 100;
        f.seek(at);
        char c = 0;
        f.getChar(&c);
        f.seek(at);
        f.putChar(char(c ^ 0x40));
    }
    ASSERT_TRUE(writeFile(diskPath(0xB1), QByteArray(source.size(), '\0')));
    ASSERT_EQ(engine->StartProcessing(), 0);
    ASSERT_TRUE(waitingForAgent(key));
    auto agent = agentFor(0xB1);
    // Exit code 1 is expected here, unlike 2 for a rejected pin.
    EXPECT_EQ(finished(*agent), 1) << agent->readAll().constData();
    ASSERT_TRUE(endedWithin(10s)) << qPrintable(status(key).text);
    const Line line = status(key);
    EXPECT_EQ(line.state, 4);
    EXPECT_TRUE(line.text.contains(QStringLiteral("bytes written"))) << qPrintable(line.text);
}

TEST_F(RealAgentTest, AWrongPinSendsNothingAndTheJobStillWaits) {
    const QByteArray source = randomBytes(1 << 20, 3);
    std::int32_t key = addSystem(
        0xC1, cloneProfile(QStringLiteral("Pinned"), QStringLiteral("CLONE004.PQI"), source));
    // The disk starts as 0x33 bytes, so any write by the rejected agent would show.
    const QByteArray blank(source.size(), '\x33');
    ASSERT_TRUE(writeFile(diskPath(0xC1), blank));
    ASSERT_EQ(engine->StartProcessing(), 0);
    ASSERT_TRUE(waitingForAgent(key));
    const QString token = tokenFromJobFile(0xC1);
    // A fingerprint of 64 zero characters, which the agent must refuse before it sends anything.
    auto agent = agentFor(0xC1, QString(64, u'0'));
    EXPECT_EQ(finished(*agent), 2);
    EXPECT_TRUE(fileBytes(diskPath(0xC1)) == blank) << "nothing written";
    // No disks recorded proves the agent stopped before even the inventory.
    EXPECT_TRUE(engine->systemDisks(key).empty()) << "not even the inventory reached the engine";
    // Status still 1 after the refusal: the job kept waiting.
    EXPECT_EQ(engine->GetClientRPLStatus(key), 1);
    // The token was never shown to the engine, so the real one still works.
    auto right = agentFor(0xC1);
    EXPECT_EQ(finished(*right), 0) << right->readAll().constData();
    ASSERT_TRUE(endedWithin(10s));
    // Blank and source have the same size, so this prefix check amounts to full equality.
    EXPECT_TRUE(fileBytes(diskPath(0xC1)).startsWith(source));
    EXPECT_FALSE(token.isEmpty());
}

} // namespace
} // namespace kes
