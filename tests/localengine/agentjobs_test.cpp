// The engine's side of real processing over loopback: the job service's tokens, the JOB it
// hands out, progress in the status, lost agents, captures and clones streamed through the
// image store. The agent here is a fake speaking the wire protocol with QSslSocket.
#include "engine/tables.h"
#include "evidence/certificate.h"
#include "imaging/imagestore.h"
#include "localengine/live/enginecert.h"
#include "tests/localengine/agentfixture.h"
#include "tests/support/files.h"

#include <zstd.h>

namespace kes {
namespace {

QByteArray zstdOf(const QByteArray& plain) {
    // The buffer starts at ZSTD_compressBound so any output fits, and is cut to the size
    // ZSTD_compress returns; level 1.
    QByteArray out(qsizetype(ZSTD_compressBound(std::size_t(plain.size()))), '\0');
    const std::size_t n =
        ZSTD_compress(out.data(), std::size_t(out.size()), plain.constData(), plain.size(), 1);
    out.resize(qsizetype(n));
    return out;
}

// ---- The engine's certificate ----------------------------------------------------------

TEST(EngineIdentity, MadeOnceOwnerOnlyAndReused) {
    QTemporaryDir dir;
    QString why;
    // The first call makes the key and certificate in the folder and reports a lowercase
    // 64-character fingerprint.
    const auto first = ensureEngineIdentity(dir.path(), &why);
    ASSERT_TRUE(first) << qPrintable(why);
    EXPECT_EQ(first->fingerprint.size(), 64);
    EXPECT_EQ(first->fingerprint, first->fingerprint.toLower());
    const QString key = dir.path() + QStringLiteral("/ENGINE.KEY");
    EXPECT_EQ(mode(key), 0600) << "the key is its owner's only";
    // A second call with both files present loads them, so the fingerprint stays the same.
    const auto again = ensureEngineIdentity(dir.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->fingerprint, first->fingerprint) << "made once, then reused";
    EXPECT_EQ(certificateFingerprint(again->certificatePem), first->fingerprint);

    // Half an identity is not silently replaced.
    ASSERT_TRUE(QFile::remove(key));
    // With the certificate left but the key removed, the call fails and names ENGINE.KEY instead
    // of making a new pair, and no key file reappears.
    EXPECT_FALSE(ensureEngineIdentity(dir.path(), &why));
    EXPECT_TRUE(why.contains(QStringLiteral("ENGINE.KEY")));
    EXPECT_FALSE(QFileInfo::exists(key));
}

// ---- Registration with a disk inventory -------------------------------------------------

TEST(RegistrationDisks, InventoryReadOldMessagesStillTakenBadOnesRefused) {
    // An older message with only diskMB still parses, with disks left unset.
    const QByteArray old = R"({"type":"register","mac":"0200000000AA","diskMB":512})";
    const auto plain = parseRegistration(old);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->disks.has_value());
    EXPECT_EQ(plain->diskMB, 512);

    const auto full = parseRegistration(
        R"({"type":"register","mac":"0200000000AA","disks":[{"device":"/dev/sda","size":5000000000,"model":"M","serial":"S1"},{"size":1024}]})");
    ASSERT_TRUE(full);
    ASSERT_TRUE(full->disks);
    ASSERT_EQ(full->disks->size(), 2u);
    EXPECT_EQ((*full->disks)[0], (DiskInfo{"/dev/sda", 5000000000LL, "M", "S1"}));
    EXPECT_EQ((*full->disks)[1].size, 1024);
    Registration back = *full;
    // Serialised and parsed again, the inventory must come back equal.
    EXPECT_EQ(parseRegistration(back.toDatagram())->disks, full->disks) << "round trip";

    // Each message must be refused as a whole: disks not an array, an entry with no size, a
    // negative size, a control character in a text field, and an entry that is not an object.
    for (const char* bad : {
             R"({"type":"register","mac":"0200000000AA","disks":{}})",
             R"({"type":"register","mac":"0200000000AA","disks":[{"serial":"S"}]})",
             R"({"type":"register","mac":"0200000000AA","disks":[{"size":-1}]})",
             R"({"type":"register","mac":"0200000000AA","disks":[{"size":1,"serial":"a\u0001"}]})",
             R"({"type":"register","mac":"0200000000AA","disks":[7]})",
         })
        EXPECT_FALSE(parseRegistration(QByteArray(bad))) << bad;
}

// ---- Tokens -----------------------------------------------------------------------------

TEST_F(AgentJobsTest, BadTokensAreRefusedAndTouchNothing) {
    const std::int32_t profile = addProfile(QStringLiteral("Install"), 5);
    std::int32_t a = addSystem(0x21, profile);
    std::int32_t b = addSystem(0x22, profile);
    // A link where b's job file goes is replaced, never written through.
    const QString elsewhere = dir->filePath(QStringLiteral("elsewhere"));
    ASSERT_TRUE(test::writeFile(elsewhere, "left alone"));
    const QString linked = engine->jobFilePath(macText(0x22));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(linked).absolutePath()));
    ASSERT_TRUE(QFile::link(elsewhere, linked));
    ASSERT_EQ(engine->StartProcessing(), 0);
    ASSERT_TRUE(waitingForAgent(a));
    ASSERT_TRUE(waitingForAgent(b));
    // (The link's target exists: the wait above may end before b's job file is written.)
    EXPECT_TRUE(eventually([&] { return !QFileInfo(linked).isSymLink(); }));
    EXPECT_EQ(test::contentOf(elsewhere), QByteArray("left alone"));
    // b still gets its token, in a regular file that took the link's place.
    EXPECT_EQ(tokenFromJobFile(0x22).size(), 64);
    const QString tokenA = tokenFromJobFile(0x21);
    ASSERT_EQ(tokenA.size(), 64);
    // No pending job for the address, so issueJobToken returns an empty token.
    EXPECT_TRUE(engine->issueJobToken(macText(0x99)).isEmpty()) << "no job, no token";
    const QFileInfo jobFile(engine->jobFilePath(macText(0x21)));
    EXPECT_EQ(mode(jobFile.filePath()), 0600);
    // Written beside the file and renamed over it: nothing else is left in the folder.
    EXPECT_EQ(QDir(jobFile.absolutePath()).entryList(QDir::Files | QDir::System).size(), 2);

    struct Case {
        const char* what;
        QString mac, token;
        const char* error;
    };
    // Each case is a HELLO that must get REFUSED with exactly this error and then see the engine
    // close the connection; the last case's token is empty, since 0x23 has no job.
    const std::vector<Case> cases = {
        {"made up", macText(0x21), QString(64, u'a'), "unknown token"},
        {"not hex at all", macText(0x21), QStringLiteral("x"), "unknown token"},
        {"another system's", macText(0x22), tokenA, "token issued for another address"},
        {"no job for that address", macText(0x23), engine->issueJobToken(macText(0x23)),
         "unknown token"},
    };
    for (const Case& c : cases) {
        FakeAgent agent;
        ASSERT_TRUE(agent.connect(engine->jobPort(), engine->jobFingerprint()));
        agent.hello(c.mac, c.token);
        const QJsonObject refused = agent.nextJson(Frame::Refused);
        EXPECT_EQ(refused.value(QStringLiteral("error")).toString(), QLatin1String(c.error))
            << c.what;
        EXPECT_TRUE(agent.closedByEngine()) << c.what;
    }
    // Refused HELLOs leave no disk inventory behind, and a keeps waiting for its own agent.
    EXPECT_TRUE(engine->systemDisks(a).empty()) << "a refused agent's inventory is not kept";
    EXPECT_TRUE(engine->systemDisks(b).empty());
    EXPECT_EQ(engine->GetClientRPLStatus(a), 1) << "still waiting for its own agent";

    // A token issued while the job was pending is worthless once its agent has come.
    const QString spare = engine->issueJobToken(macText(0x21));
    ASSERT_EQ(spare.size(), 64);
    FakeAgent good;
    const QJsonObject job = startAgent(good, 0x21);
    EXPECT_EQ(job.value(QStringLiteral("type")).toString(), QStringLiteral("install"));
    EXPECT_EQ(job.value(QStringLiteral("disk")).toObject().value(QStringLiteral("serial")),
              QStringLiteral("DISK-1"));
    EXPECT_EQ(job.value(QStringLiteral("env")).toObject().value(QStringLiteral("ZPRO_TIMEZONE")),
              QStringLiteral("085"));
    ASSERT_TRUE(eventually([&] { return engine->systemDisks(a).size() == 1; }))
        << "the inventory of HELLO is kept";
    EXPECT_EQ(engine->systemDisks(a)[0].serial, QStringLiteral("DISK-1"));
    // Once a's agent has come: tokenA, just used, is refused as used, and the spare token finds no
    // pending job.
    for (const auto& [token, error] :
         {std::pair{tokenA, "token already used"}, std::pair{spare, "no pending job"}}) {
        FakeAgent late;
        ASSERT_TRUE(late.connect(engine->jobPort(), engine->jobFingerprint()));
        late.hello(macText(0x21), token);
        EXPECT_EQ(late.nextJson(Frame::Refused).value(QStringLiteral("error")).toString(),
                  QLatin1String(error));
    }
    result(good, true);
    // In these tests forced restart 0, 1 and 2 come back in DONE as none, restart and poweroff.
    EXPECT_EQ(good.nextJson(Frame::Done).value(QStringLiteral("restart")), QStringLiteral("none"));
    ASSERT_TRUE(eventually([&] { return status(a).state == 3; }));
    // b's agent never comes, so processing is stopped by hand for the run to end.
    engine->StopProcessing(); // b's agent never comes
    ASSERT_TRUE(ended());
    EXPECT_EQ(read(a).Status(), SystemStatus::Loaded);
    // b keeps its pending update, and a's job file is removed once its job ends.
    EXPECT_EQ(read(b).Status(), SystemStatus::UpdatePending);
    EXPECT_FALSE(QFileInfo::exists(engine->jobFilePath(macText(0x21))))
        << "the job file goes with the job";
}

TEST_F(AgentJobsTest, AStrangerThatSendsGarbageIsCutOff) {
    const std::int32_t profile = addProfile(QStringLiteral("Install"), 5);
    std::int32_t a = addSystem(0x21, profile);
    ASSERT_EQ(engine->StartProcessing(), 0);
    ASSERT_TRUE(waitingForAgent(a));
    // Each byte string is written straight after the TLS handshake, with no HELLO; the engine must
    // close the connection and send nothing back.
    for (const QByteArray& garbage :
         {QByteArray("\x7f\xff\xff\xff\x01", 5), QByteArray("\x00\x00\x00\x02\x01{", 6),
          QByteArray("\x00\x00\x00\x01\x04", 5), QByteArray("\x00\x00\x00\x00", 4)}) {
        FakeAgent agent;
        ASSERT_TRUE(agent.connect(engine->jobPort(), engine->jobFingerprint()));
        agent.socket.write(garbage);
        agent.socket.flush();
        EXPECT_TRUE(agent.closedByEngine()) << garbage.toHex().constData();
        EXPECT_FALSE(agent.next(100).has_value()) << "nothing is sent to a stranger";
    }
    // The garbage leaves the real system waiting for its own agent.
    EXPECT_EQ(engine->GetClientRPLStatus(a), 1);
}

// ---- Progress, restart choice, lost agents ----------------------------------------------

TEST_F(AgentJobsTest, ProgressShowsAsPercentageAndDoneCarriesTheRestartChoice) {
    const std::int32_t profile = addProfile(QStringLiteral("Install"), 5);
    const std::int32_t a = addSystem(0x31, profile, 2);
    ASSERT_EQ(engine->StartProcessing(), 0);
    ASSERT_TRUE(waitingForAgent(a));
    FakeAgent agent;
    const QJsonObject job = startAgent(agent, 0x31);
    EXPECT_EQ(job.value(QStringLiteral("restart")), QStringLiteral("poweroff"));
    struct Case {
        QJsonObject progress;
        QString shown;
    };
    // Percent is done/total as a whole number: 42/100 gives 42%, 1/3 gives 33%, 6e9/6e9 gives
    // 100%, which takes sizes past 32 bits; passes above 1 add "(pass p of n)", and a total of 0
    // shows the step alone.
    const std::vector<Case> cases = {
        {{{"step", "Writing image"}, {"done", 42}, {"total", 100}, {"pass", 1}, {"passes", 1}},
         QStringLiteral("Writing image: 42%")},
        {{{"step", "Overwriting"}, {"done", 1}, {"total", 3}, {"pass", 2}, {"passes", 3}},
         QStringLiteral("Overwriting: 33% (pass 2 of 3)")},
        {{{"step", "Running the script"}, {"done", 0}, {"total", 0}},
         QStringLiteral("Running the script")},
        {{{"step", "Verifying"}, {"done", 6e9}, {"total", 6e9}}, QStringLiteral("Verifying: 100%")},
    };
    for (const Case& c : cases) {
        agent.send(Frame::Progress, json(c.progress));
        EXPECT_TRUE(eventually([&] { return status(a).text == c.shown; }))
            << qPrintable(status(a).text) << " for " << qPrintable(c.shown);
    }
    // State 2 while progress is coming in; after success it is 3.
    EXPECT_EQ(status(a).state, 2);
    // The skipped list must appear in the final status text.
    result(agent, true, {{"skipped", QJsonArray{"DOS flash levels"}}});
    EXPECT_EQ(agent.nextJson(Frame::Done).value(QStringLiteral("restart")),
              QStringLiteral("poweroff"));
    ASSERT_TRUE(ended());
    const Line done = status(a);
    EXPECT_EQ(done.state, 3);
    EXPECT_TRUE(done.text.contains(QStringLiteral("DOS flash levels"))) << qPrintable(done.text);
    EXPECT_EQ(read(a).Status(), SystemStatus::Loaded);
}

TEST_F(AgentJobsTest, LostAgentsFailTheirJobAndTheEngineGoesOn) {
    const std::int32_t profile = addProfile(QStringLiteral("Install"), 5);
    const std::int32_t a = addSystem(0x41, profile);
    ASSERT_EQ(engine->StartProcessing(), 0);
    ASSERT_TRUE(waitingForAgent(a));

    // Silent after HELLO: fails after the process time-out (a minute is 200 ms here).
    {
        FakeAgent silent;
        startAgent(silent, 0x41);
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(ended());
        // At least one engine minute (200 ms) passes before the silent agent's job fails.
        EXPECT_GE(std::chrono::steady_clock::now() - started, minute);
        const Line line = status(a);
        EXPECT_EQ(line.state, 4);
        EXPECT_TRUE(line.text.contains(QStringLiteral("No word from the agent")))
            << qPrintable(line.text);
        EXPECT_TRUE(silent.closedByEngine()) << "the silent agent is cut off";
    }
    // Killed half way: the connection ends, the job fails at once with where it was.
    ASSERT_EQ(read(a).Status(), SystemStatus::UpdatePending);
    ASSERT_EQ(engine->StartProcessing(), 0);
    ASSERT_TRUE(waitingForAgent(a));
    {
        FakeAgent killed;
        startAgent(killed, 0x41);
        killed.send(Frame::Progress, json({{"step", "Writing image"}, {"done", 5}, {"total", 10}}));
        ASSERT_TRUE(
            eventually([&] { return status(a).text == QStringLiteral("Writing image: 50%"); }));
        killed.socket.abort();
        ASSERT_TRUE(eventually([&] { return engine->anything_waiting() == 0; }, 2s))
            << "no waiting for the time-out once the connection is gone";
        const Line line = status(a);
        EXPECT_EQ(line.state, 4);
        EXPECT_TRUE(line.text.contains(QStringLiteral("connection was lost")))
            << qPrintable(line.text);
        // The failure keeps the last progress seen, 5 of 10 giving 50%.
        EXPECT_TRUE(line.text.contains(QStringLiteral("50%"))) << qPrintable(line.text);
    }
    // Nobody comes: the network boot times out.
    ASSERT_EQ(engine->StartProcessing(), 0);
    ASSERT_TRUE(ended());
    EXPECT_TRUE(status(a).text.contains(QStringLiteral("No network boot")))
        << qPrintable(status(a).text);
    // And a new run succeeds.
    ASSERT_EQ(engine->StartProcessing(), 0);
    ASSERT_TRUE(waitingForAgent(a));
    FakeAgent good;
    startAgent(good, 0x41);
    result(good, true);
    good.nextJson(Frame::Done);
    ASSERT_TRUE(ended());
    EXPECT_EQ(read(a).Status(), SystemStatus::Loaded);
}

TEST_F(AgentJobsTest, AFailedResultFailsTheJobWithWhatWasWritten) {
    const std::int32_t profile = addProfile(QStringLiteral("Install"), 5);
    // Forced restart 1, which DONE below must report as "restart" even for a failed job.
    const std::int32_t a = addSystem(0x42, profile, 1);
    ASSERT_EQ(engine->StartProcessing(), 0);
    ASSERT_TRUE(waitingForAgent(a));
    FakeAgent agent;
    startAgent(agent, 0x42);
    // 12582912 bytes written must show in the status text with that exact number.
    result(agent, false, {{"error", "Chunk 3 does not match its checksum"}, {"written", 12582912}});
    EXPECT_EQ(agent.nextJson(Frame::Done).value(QStringLiteral("restart")),
              QStringLiteral("restart"))
        << "a failed agent is told to end too";
    ASSERT_TRUE(ended());
    const Line line = status(a);
    EXPECT_EQ(line.state, 4);
    EXPECT_TRUE(line.text.contains(QStringLiteral("Chunk 3"))) << qPrintable(line.text);
    EXPECT_TRUE(line.text.contains(QStringLiteral("12582912 bytes written")))
        << qPrintable(line.text);
    // A failed job leaves the system's update pending.
    EXPECT_EQ(read(a).Status(), SystemStatus::UpdatePending);
}

// ---- Clone: the image streamed from the store -------------------------------------------

TEST_F(AgentJobsTest, CloneStreamsTheImageFileAsStored) {
    ASSERT_TRUE(QDir().mkpath(store()));
    // 300 KiB random plus 200 KiB of zeros is 512000 bytes, which at 64 KiB per chunk makes 8
    // chunks, the last one short.
    const QByteArray disk = randomBytes(300 * 1024, 7) + QByteArray(200 * 1024, '\0');
    {
        imaging::ImageWriter w;
        imaging::WriterOptions o;
        o.chunkSize = 64 * 1024;
        ASSERT_TRUE(w.create(QFile::encodeName(store() + "/CLONE003.PQI").toStdString(),
                             quint64(disk.size()), o));
        ASSERT_TRUE(w.write(
            {reinterpret_cast<const std::uint8_t*>(disk.constData()), std::size_t(disk.size())}));
        ASSERT_TRUE(w.finish());
    }
    IniFile lpc(store() + QStringLiteral("/Gold.LPC"));
    lpc.writeString(QStringLiteral("Client"), QStringLiteral("Name"), QStringLiteral("Gold"));
    lpc.writeString(QStringLiteral("Clone"), QStringLiteral("Image"),
                    QStringLiteral("CLONE003.PQI"));
    // The profile names the LPC by its site path; the LPC in turn names the image file in the
    // store.
    const QString lpcText = siteText(QStringLiteral("PQImages\\Gold.LPC"));
    const std::int32_t profile = addProfile(QStringLiteral("Gold clone"), 1, lpcText);
    const std::int32_t a = addSystem(0x51, profile);
    ASSERT_EQ(engine->StartProcessing(), 0);
    ASSERT_TRUE(waitingForAgent(a));
    FakeAgent agent;
    // A disk too small for the image is not offered the job.
    {
        FakeAgent small;
        ASSERT_TRUE(small.connect(engine->jobPort(), engine->jobFingerprint()));
        // A 1024-byte disk is smaller than the 512000-byte source: HELLO is refused and the job
        // fails, so processing must be started again before the real agent connects.
        small.hello(macText(0x51), tokenFromJobFile(0x51), 1024);
        small.nextJson(Frame::Refused);
    }
    ASSERT_TRUE(ended());
    EXPECT_EQ(status(a).state, 4);
    ASSERT_EQ(engine->StartProcessing(), 0);
    ASSERT_TRUE(waitingForAgent(a));
    const QJsonObject job = startAgent(agent, 0x51);
    EXPECT_EQ(job.value(QStringLiteral("type")), QStringLiteral("clone"));
    const QJsonObject image = job.value(QStringLiteral("image")).toObject();
    QFile stored(store() + QStringLiteral("/CLONE003.PQI"));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    const QByteArray file = stored.readAll();
    EXPECT_EQ(image.value(QStringLiteral("name")), QStringLiteral("CLONE003"));
    // Sizes travel as JSON doubles, read back as qint64 for comparison.
    EXPECT_EQ(qint64(image.value(QStringLiteral("fileSize")).toDouble()), file.size());
    EXPECT_EQ(qint64(image.value(QStringLiteral("sourceSize")).toDouble()), disk.size());
    QByteArray received;
    // Data frames are read until IMAGE_END; each is at most 4 MiB, and together they must equal
    // the stored file byte for byte.
    for (;;) {
        auto f = agent.next();
        ASSERT_TRUE(f);
        if (f->first == Frame::ImageEnd) break;
        ASSERT_EQ(f->first, Frame::ImageData);
        EXPECT_LE(f->second.size(), 4 * 1024 * 1024);
        received += f->second;
    }
    EXPECT_TRUE(received == file) << "the image file as stored, in order";
    result(agent, true, {{"written", double(disk.size())}});
    agent.nextJson(Frame::Done);
    ASSERT_TRUE(ended());
    EXPECT_EQ(read(a).Status(), SystemStatus::Loaded);
}

TEST_F(AgentJobsTest, ASlowAgentIsNeverSentMoreThanAFewMiBAhead) {
    ASSERT_TRUE(QDir().mkpath(store()));
    // 64 MiB of random bytes, which the compressor cannot shrink much, so the image file is about
    // as large.
    const QByteArray disk = randomBytes(64 << 20, 9); // incompressible: a 64 MiB file
    {
        imaging::ImageWriter w;
        ASSERT_TRUE(w.create(QFile::encodeName(store() + "/CLONE005.PQI").toStdString(),
                             quint64(disk.size())));
        ASSERT_TRUE(w.write(
            {reinterpret_cast<const std::uint8_t*>(disk.constData()), std::size_t(disk.size())}));
        ASSERT_TRUE(w.finish());
    }
    IniFile lpc(store() + QStringLiteral("/Slow.LPC"));
    lpc.writeString(QStringLiteral("Clone"), QStringLiteral("Image"),
                    QStringLiteral("CLONE005.PQI"));
    // A 20 s minute keeps the process time-out from ending the job during the pause below.
    executor->setMinuteLength(20s);
    const std::int32_t a =
        addSystem(0x53, addProfile(QStringLiteral("Slow"), 1,
                                   siteText(QStringLiteral("PQImages\\Slow.LPC"))));
    ASSERT_EQ(engine->StartProcessing(), 0);
    ASSERT_TRUE(waitingForAgent(a));
    FakeAgent agent;
    // With a 64 KiB read buffer Qt stops reading from the kernel once full, so the engine's writes
    // back up behind the stalled agent.
    agent.socket.setReadBufferSize(64 * 1024);
    startAgent(agent, 0x53, 64 << 20);
    auto session = executor->session(a);
    ASSERT_TRUE(session);
    // The agent reads nothing more: what the engine read of the image stays near its
    // write-ahead (8 MiB) plus what the kernel's socket buffers hold.
    std::this_thread::sleep_for(1500ms);
    qint64 sent = 0;
    {
        // bytesMoved is read under the session's own mutex.
        std::lock_guard lock(session->mutex);
        sent = session->bytesMoved;
    }
    EXPECT_GT(sent, 0);
    // 24 MiB leaves room for the 8 MiB write-ahead plus the kernel's socket buffers, far below the
    // 64 MiB file.
    EXPECT_LT(sent, 24 << 20) << "read ahead of a stalled agent";
    engine->StopProcessing();
    ASSERT_TRUE(ended());
}

TEST_F(AgentJobsTest, ACloneProfileWithoutAUsableImageFailsBeforeAnyAgentIsAsked) {
    ASSERT_TRUE(QDir().mkpath(store()));
    // A file under the name the LPC gives, holding plain text instead of an image.
    QFile bad(store() + QStringLiteral("/CLONE009.PQI"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("made by another imaging program");
    bad.close();
    IniFile lpc(store() + QStringLiteral("/Bad.LPC"));
    lpc.writeString(QStringLiteral("Clone"), QStringLiteral("Image"),
                    QStringLiteral("CLONE009.PQI"));
    const QString lpcText = siteText(QStringLiteral("PQImages\\Bad.LPC"));
    const std::int32_t a = addSystem(0x52, addProfile(QStringLiteral("Bad clone"), 1, lpcText));
    ASSERT_EQ(engine->StartProcessing(), 0);
    ASSERT_TRUE(ended());
    EXPECT_EQ(status(a).state, 4);
    EXPECT_TRUE(status(a).text.contains(QStringLiteral("not a Kestrane clone image")))
        << qPrintable(status(a).text);
    // No job file is written, so the failure came before any agent was asked.
    EXPECT_FALSE(QFileInfo::exists(engine->jobFilePath(macText(0x52))));
}

// ---- Capture: committed only on success -------------------------------------------------

class CaptureTest : public AgentJobsTest {
public:
    void SetUp() override {
        AgentJobsTest::SetUp();
        ASSERT_TRUE(QDir().mkpath(store()));
        IniFile lpc(store() + QStringLiteral("/Donor.LPC"));
        lpc.writeString(QStringLiteral("Client"), QStringLiteral("Name"), QStringLiteral("Donor"));
        lpc.writeString(QStringLiteral("Clone"), QStringLiteral("Image"),
                        QStringLiteral("CLONE004.PQI"));
        lpc.writeString(QStringLiteral("Clone"), QStringLiteral("Pending"), QStringLiteral("1"));
        // Image-creating profile and a system whose image name Donor matches the LPC's Client
        // Name; the LPC is marked Pending.
        key = addSystem(0x61, addProfile(QStringLiteral("Deploy Center"), 1, {}, 1), 0,
                        QStringLiteral("Donor"));
        ASSERT_EQ(engine->StartProcessing(), 0);
        ASSERT_TRUE(waitingForAgent(key));
        // SetUp ends with the agent holding a capture JOB for CLONE004, ready for sendCapture.
        const QJsonObject job = startAgent(agent, 0x61);
        EXPECT_EQ(job.value(QStringLiteral("type")), QStringLiteral("capture"));
        EXPECT_EQ(job.value(QStringLiteral("capture")).toObject().value(QStringLiteral("name")),
                  QStringLiteral("CLONE004"));
    }
    // Sends the donor's three chunks (random, zeros, compressible), the second corrupted
    // when asked.
    void sendCapture(bool corrupt = false, bool end = true) {
        agent.send(Frame::CaptureBegin,
                   json({{"sourceSize", double(donor.size())}, {"chunkSize", kChunk}}));
        // 64 KiB random, 64 KiB zeros, then 32 KiB of 'k': chunks of 65536, 65536 and 32768 bytes,
        // 163840 in all.
        const QByteArray c0 = donor.mid(0, kChunk), c1 = donor.mid(kChunk, kChunk),
                         c2 = donor.mid(2 * kChunk);
        agent.send(Frame::Chunk, chunkFrame(0, 2, c0, c0));
        QByteArray zeros = chunkFrame(1, 0, c1, {});
        // Offset 20 lies inside the 32-byte hash (offsets 13 to 44), so flipping one bit there
        // makes the chunk fail its checksum.
        if (corrupt) zeros[20] = char(zeros[20] ^ 1);
        agent.send(Frame::Chunk, zeros);
        agent.send(Frame::Chunk, chunkFrame(2, 1, c2, zstdOf(c2)));
        if (end) agent.send(Frame::CaptureEnd, json({{"chunks", 3}}));
    }
    QStringList storeFiles() const { return QDir(store()).entryList(QDir::Files, QDir::Name); }

    static constexpr int kChunk = 64 * 1024;
    const QByteArray donor =
        randomBytes(kChunk, 3) + QByteArray(kChunk, '\0') + QByteArray(kChunk / 2, 'k');
    std::int32_t key = 0;
    FakeAgent agent;
};

TEST_F(CaptureTest, ACompleteCaptureBecomesTheImageAndItsDescriptionIsCompleted) {
    sendCapture();
    result(agent, true);
    agent.nextJson(Frame::Done);
    ASSERT_TRUE(ended());
    EXPECT_EQ(status(key).state, 3) << qPrintable(status(key).text);
    // Only the image and its LPC remain: no temporary file is left beside them.
    EXPECT_EQ(storeFiles(), (QStringList{"CLONE004.PQI", "Donor.LPC"}));
    const std::string path = QFile::encodeName(store() + "/CLONE004.PQI").toStdString();
    ASSERT_TRUE(imaging::checkImage(path, true));
    imaging::ImageReader reader;
    ASSERT_TRUE(reader.open(path));
    QByteArray restored;
    while (!reader.atEnd()) {
        imaging::ImageChunk c;
        ASSERT_TRUE(reader.next(c));
        // The chunks are read back in order and joined, so restored must equal the donor exactly.
        restored.append(reinterpret_cast<const char*>(c.bytes.data()), qsizetype(c.bytes.size()));
    }
    EXPECT_TRUE(restored == donor);
    // After success the LPC's reservation is no longer pending.
    EXPECT_EQ(imaging::isPending(QFile::encodeName(store()).toStdString(), "Donor"), false)
        << "the reservation is complete";
}

TEST_F(CaptureTest, AnUnfinishedCaptureLeavesNoImageAndNoPartialFile) {
    struct Case {
        const char* what;
        std::function<void(CaptureTest&)> act;
    };
    // Each case on a fresh run of the donor.
    const std::vector<Case> cases = {
        {"the agent reports failure",
         [](CaptureTest& t) {
             t.sendCapture();
             t.result(t.agent, false);
         }},
        {"a chunk does not match its checksum",
         [](CaptureTest& t) {
             t.sendCapture(true);
             t.result(t.agent, true);
         }},
        {"success claimed before the end",
         [](CaptureTest& t) {
             t.sendCapture(false, false);
             t.result(t.agent, true);
         }},
        {"the agent dies half way",
         [](CaptureTest& t) {
             t.sendCapture(false, false);
             t.agent.socket.abort();
         }},
    };
    // Each case after the first needs a new run: processing is restarted, the old connection
    // dropped, its unread bytes cleared and the agent connected again.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (i > 0) {
            ASSERT_EQ(engine->StartProcessing(), 0);
            ASSERT_TRUE(waitingForAgent(key));
            agent.socket.abort();
            agent.in.clear();
            startAgent(agent, 0x61);
        }
        cases[i].act(*this);
        ASSERT_TRUE(ended()) << cases[i].what;
        EXPECT_EQ(status(key).state, 4) << cases[i].what;
        // After any failure only the LPC is left and its reservation stays pending for a later
        // capture.
        EXPECT_EQ(storeFiles(), QStringList{"Donor.LPC"}) << cases[i].what;
        EXPECT_EQ(imaging::isPending(QFile::encodeName(store()).toStdString(), "Donor"), true)
            << cases[i].what << ": the reservation stays pending";
    }
}

TEST_F(AgentJobsTest, ACompleteImageIsNeverCapturedOver) {
    ASSERT_TRUE(QDir().mkpath(store()));
    // Unlike CaptureTest's Donor.LPC, this LPC has no Pending entry.
    IniFile lpc(store() + QStringLiteral("/Done.LPC"));
    lpc.writeString(QStringLiteral("Client"), QStringLiteral("Name"), QStringLiteral("Done"));
    lpc.writeString(QStringLiteral("Clone"), QStringLiteral("Image"),
                    QStringLiteral("CLONE006.PQI"));
    const std::int32_t a = addSystem(0x62, addProfile(QStringLiteral("Deploy Center"), 1, {}, 1), 0,
                                     QStringLiteral("Done"));
    ASSERT_EQ(engine->StartProcessing(), 0);
    ASSERT_TRUE(ended());
    EXPECT_EQ(status(a).state, 4);
    EXPECT_TRUE(status(a).text.contains(QStringLiteral("Never captured over")))
        << qPrintable(status(a).text);
    // The run fails before any job file is written.
    EXPECT_FALSE(QFileInfo::exists(engine->jobFilePath(macText(0x62)))) << "no agent is asked";
}

// ---- Disposal: the result kept with the system ------------------------------------------

TEST_F(AgentJobsTest, DisposalSendsThePatternAndKeepsTheResult) {
    QFile pattern(base() + QStringLiteral("/ZBSCRUBM.GTF"));
    ASSERT_TRUE(pattern.exists()) << "provisioned with the site";
    ASSERT_TRUE(pattern.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(pattern.readAll());
    const QString patternText = siteText(QStringLiteral("ZBSCRUBM.GTF"));
    const std::int32_t a =
        addSystem(0x71, addProfile(QStringLiteral("Medium Security"), 6, patternText));
    ASSERT_EQ(engine->StartProcessing(), 0);
    ASSERT_TRUE(waitingForAgent(a));
    FakeAgent agent;
    const QJsonObject job = startAgent(agent, 0x71);
    EXPECT_EQ(job.value(QStringLiteral("type")), QStringLiteral("dispose"));
    // The pattern file's text is sent in the JOB as read.
    EXPECT_EQ(job.value(QStringLiteral("pattern")).toString(), text);
    const QJsonObject disposal{
        {"method", "overwrite"}, {"passes", 1}, {"bytes", 67108864}, {"verified", true}};
    result(agent, true, {{"disposal", disposal}});
    agent.nextJson(Frame::Done);
    ASSERT_TRUE(ended());
    QJsonObject kept = engine->systemDisposal(a);
    // The engine adds "when"; it is taken out so the rest must equal what the agent reported.
    EXPECT_FALSE(kept.take(QStringLiteral("when")).toString().isEmpty());
    EXPECT_EQ(kept, disposal);

    // Its signed certificate, checked with the site's public key.
    const QJsonObject record = onlyCertificate(a);
    EXPECT_EQ(record.value(QStringLiteral("result")).toString(), QStringLiteral("disposed"));
    const QString lines = evidence::recordLines(record).join(u'\n');
    for (const char* expected :
         {"Medium Security (ZBSCRUBM.GTF): Random, read back", "category: Clear",
          "Verification: full read-back", "Lab disk, serial DISK-1", "67108864 bytes",
          "hardware address 020000000071", "Administrator: "})
        EXPECT_TRUE(lines.contains(QLatin1String(expected))) << expected << "\n"
                                                             << qPrintable(lines);
    EXPECT_FALSE(record.value(QStringLiteral("administrator")).toString().isEmpty());
    const QDateTime started = QDateTime::fromString(
        record.value(QStringLiteral("started")).toString(), Qt::ISODate);
    EXPECT_TRUE(started.isValid());
    EXPECT_LE(started, QDateTime::fromString(record.value(QStringLiteral("ended")).toString(),
                                             Qt::ISODate));
}

// The engine certifies nothing the agent's own report does not bear out: an "ok" with a pass
// missing, a report over fewer bytes than the drive, or a drive command whose marker blocks
// survived is a failed job and a report "not disposed"; a failed or lost job gets the same
// report with its reason. None of them is a certificate of success.
TEST_F(AgentJobsTest, NoCertificateOfSuccessWithoutTheFacts) {
    const QString patternText = siteText(QStringLiteral("ZBSCRUBH.GTF"));
    const std::int32_t profile = addProfile(QStringLiteral("High Security"), 6, patternText);
    // Both planned passes, 67108864 bytes (the HELLO disk size), verified: the report every
    // failing case below departs from.
    const QJsonObject full{{"method", "overwrite"}, {"passes", 2}, {"passesPlanned", 2},
                           {"bytes", 67108864},     {"verified", true},
                           {"verification", "full read-back"}};
    QJsonObject onePass = full;
    onePass.insert(QStringLiteral("passes"), 1);
    QJsonObject fewerBytes = full;
    // 512 bytes short of the 67108864-byte disk.
    fewerBytes.insert(QStringLiteral("bytes"), 67108864 - 512);
    // A secure erase reported as succeeded, while all 64 sampled marker blocks are unchanged.
    const QJsonObject lied{{"method", "secure-erase"},
                           {"erase", "nvme-format-user-data"},
                           {"command", "NVMe Format NVM (user data erase)"},
                           {"commandSucceeded", true},
                           {"commandOutcome", "completed"},
                           {"bytes", 67108864},
                           {"markers", QJsonObject{{"blocks", 64}, {"changed", 0}}}};
    enum class End { Result, ResultFailed, Lost };
    struct Case {
        const char* what;
        QJsonObject disposal;
        End end;
        const char* status; // part of the status line
        const char* reason; // part of the report's reason
    };
    const std::vector<Case> cases = {
        {"ok, but a pass short", onePass, End::Result, "Not disposed: 1 of the pattern's 2",
         "1 of the pattern's 2 passes"},
        {"ok, but fewer bytes", fewerBytes, End::Result, "Not disposed: The agent's report covers",
         "not the drive's"},
        {"ok, but the markers survived", lied, End::Result, "Not disposed: The drive reported",
         "64 of 64 sampled blocks"},
        {"failed at read-back", full, End::ResultFailed, "disk write failed", "disk write failed"},
        {"lost after the last pass", full, End::Lost, "connection was lost",
         "connection was lost"},
    };
    // Each case gets a new system, 0x81 onward, so every one has its own certificate.
    std::uint8_t last = 0x80;
    for (const Case& c : cases) {
        const std::int32_t key = addSystem(++last, profile);
        ASSERT_EQ(engine->StartProcessing(), 0) << c.what;
        ASSERT_TRUE(waitingForAgent(key)) << c.what;
        FakeAgent agent;
        startAgent(agent, last);
        // Progress is sent first so the lost case has a percentage in its status before the
        // connection is dropped.
        agent.send(Frame::Progress,
                   json({{"step", "Verifying (Pass 2 of 2: bytes 00)"}, {"done", 67108864},
                         {"total", 67108864}, {"pass", 2}, {"passes", 2}}));
        if (c.end == End::Lost) {
            ASSERT_TRUE(eventually([&] { return status(key).text.contains(u'%'); })) << c.what;
            agent.socket.abort();
        } else {
            result(agent, c.end == End::Result, {{"disposal", c.disposal}});
        }
        ASSERT_TRUE(ended()) << c.what;
        const Line line = status(key);
        EXPECT_EQ(line.state, 4) << c.what;
        EXPECT_TRUE(line.text.contains(QLatin1String(c.status)))
            << c.what << ": " << qPrintable(line.text);
        // None of the cases may leave the system marked Loaded.
        EXPECT_NE(read(key).Status(), SystemStatus::Loaded) << c.what;
        const QJsonObject record = onlyCertificate(key);
        EXPECT_EQ(record.value(QStringLiteral("result")).toString(), QStringLiteral("not disposed"))
            << c.what;
        EXPECT_TRUE(record.value(QStringLiteral("reason")).toString().contains(QLatin1String(c.reason)))
            << c.what << ": " << qPrintable(record.value(QStringLiteral("reason")).toString());
    }
}

// A disposal whose read-back failed is still recorded: the passes that ran touched the disk,
// and the record says it was not verified.
TEST_F(AgentJobsTest, AFailedDisposalKeepsItsResultUnverified) {
    const QString patternText = siteText(QStringLiteral("ZBSCRUBM.GTF"));
    const std::int32_t a =
        addSystem(0x72, addProfile(QStringLiteral("Medium Security"), 6, patternText));
    ASSERT_EQ(engine->StartProcessing(), 0);
    ASSERT_TRUE(waitingForAgent(a));
    FakeAgent agent;
    startAgent(agent, 0x72);
    const QJsonObject disposal{
        {"method", "overwrite"}, {"passes", 1}, {"bytes", 67108864}, {"verified", false}};
    // The disposal and its error arrive in one failed RESULT.
    result(agent, false,
           {{"disposal", disposal}, {"error", "Pass 1 of 1 failed verification at byte 4096"}});
    ASSERT_TRUE(ended());
    EXPECT_EQ(status(a).state, 4);
    EXPECT_TRUE(status(a).text.contains(QStringLiteral("failed verification")))
        << qPrintable(status(a).text);
    QJsonObject kept = engine->systemDisposal(a);
    EXPECT_FALSE(kept.take(QStringLiteral("when")).toString().isEmpty());
    EXPECT_EQ(kept, disposal);

    // An agent that claims a verified disposal in a failed job is not believed.
    QJsonObject claimed = disposal;
    claimed.insert(QStringLiteral("verified"), true);
    const std::int32_t b =
        addSystem(0x73, addProfile(QStringLiteral("Medium Security 2"), 6, patternText));
    ASSERT_EQ(engine->StartProcessing(), 0);
    ASSERT_TRUE(waitingForAgent(b));
    FakeAgent second;
    startAgent(second, 0x73);
    result(second, false, {{"disposal", claimed}});
    ASSERT_TRUE(ended());
    // A default of true means a missing key would fail too, so the stored report must hold
    // verified as false.
    EXPECT_FALSE(engine->systemDisposal(b).value(QStringLiteral("verified")).toBool(true));
}

} // namespace
} // namespace kes
