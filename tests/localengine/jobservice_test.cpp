// The job service against connections that never say HELLO: a flood of idle connections is
// bounded (in all and per source address, the oldest giving way), cut off at its deadline,
// and does not keep a real agent from its job. Loopback only: the floods come from other
// 127.0.0.x addresses.
#include "localengine/live/enginecert.h"
#include "localengine/live/jobservice.h"
#include "tests/localengine/agentfixture.h"
#include "tests/localengine/rawconnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kes {
namespace {

// A TCP connection from the address that sends nothing at all (not even a TLS hello).
using IdleConnection = RawConnection;

using Flood = std::vector<std::unique_ptr<IdleConnection>>;

void flood(Flood& into, const char* from, int n, quint16 port) {
    for (int i = 0; i < n; ++i) {
        into.push_back(std::make_unique<IdleConnection>(from, port));
        ASSERT_TRUE(into.back()->connected()) << from << " #" << i;
    }
}

int closedCount(Flood& f) {
    int n = 0;
    for (auto& c : f)
        n += c->closed() ? 1 : 0;
    return n;
}

class JobServiceFloodTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        QString why;
        identity = ensureEngineIdentity(dir.path(), &why);
        ASSERT_TRUE(identity) << qPrintable(why);
        port = service.start(identity->certificatePem, identity->keyPem, 0, &why);
        ASSERT_NE(port, 0) << qPrintable(why);
    }

    // A job waiting for the agent of the address; its token.
    QString pendingJob(std::uint8_t last) {
        const HardwareAddress address{0x02, 0x00, 0x00, 0x00, 0x00, last};
        sessions.push_back(service.open(last, address, AgentJob{}));
        return service.issueToken(address);
    }
    // A real agent (from the address) gets its job.
    void agentGetsItsJob(std::uint8_t last, const QString& token, const QString& from = {}) {
        FakeAgent agent;
        ASSERT_TRUE(agent.connect(port, identity->fingerprint, from))
            << "the handshake did not get through";
        agent.hello(macText(last), token);
        const QJsonObject job = agent.nextJson(Frame::Job);
        EXPECT_EQ(job.value(QStringLiteral("type")).toString(), QStringLiteral("install"));
        std::unique_lock lock(sessions.back()->mutex);
        EXPECT_EQ(sessions.back()->phase, AgentSession::Phase::Working);
    }

    QTemporaryDir dir;
    std::optional<EngineIdentity> identity;
    JobService service;
    quint16 port = 0;
    std::vector<std::shared_ptr<AgentSession>> sessions;
};

TEST_F(JobServiceFloodTest, IdleConnectionsDoNotKeepARealAgentFromItsJob) {
    // More idle connections than the service keeps from one address and more than the TLS
    // listener would hold while they shake hands.
    StrangerLimits limits;
    limits.loopbackPerAddress = true; // the flood's address stands in for another machine's
    service.setStrangerLimits(limits);
    const QString token = pendingJob(0xA1);
    Flood idle;
    flood(idle, "127.0.0.2", 64, port);
    agentGetsItsJob(0xA1, token);

    EXPECT_TRUE(eventually([&] { return closedCount(idle) == 64 - 16; }))
        << closedCount(idle) << " closed";
    for (int i = 0; i < 48; ++i)
        EXPECT_TRUE(idle[std::size_t(i)]->closed()) << "the oldest give way, #" << i;
    EXPECT_LE(service.strangers(), 16);
    EXPECT_EQ(service.strangersDropped(), 48);
}

TEST_F(JobServiceFloodTest, StrangersAreBoundedInAllAndPerAddressAndCutOffAtTheirDeadline) {
    // The floods come from loopback addresses, which stand in for other machines here.
    service.setStrangerLimits({8, 4, std::chrono::milliseconds(4000), true});
    const QString token = pendingJob(0xB1);
    Flood a, b, c;
    // Six from each of two addresses: each keeps its newest four.
    flood(a, "127.0.0.2", 6, port);
    flood(b, "127.0.0.3", 6, port);
    ASSERT_TRUE(eventually([&] { return service.strangersDropped() == 4; }));
    EXPECT_TRUE(eventually([&] { return closedCount(a) == 2 && closedCount(b) == 2; }));
    EXPECT_TRUE(a[0]->closed(1000) && a[1]->closed(1000) && b[0]->closed(1000) &&
                b[1]->closed(1000));
    EXPECT_EQ(service.strangers(), 8);
    // Two more from a third address: the bound in all makes the oldest two give way.
    flood(c, "127.0.0.4", 2, port);
    ASSERT_TRUE(eventually([&] { return service.strangersDropped() == 6; }));
    EXPECT_TRUE(a[2]->closed(1000) && a[3]->closed(1000));
    EXPECT_FALSE(b[2]->closed()) << "the oldest went, not a newer one";
    EXPECT_EQ(service.strangers(), 8);

    // A real agent from a flooding address still gets through, in the place of the oldest.
    agentGetsItsJob(0xB1, token, QStringLiteral("127.0.0.2"));
    EXPECT_TRUE(a[4]->closed(1000));
    EXPECT_FALSE(b[2]->closed());
    EXPECT_EQ(service.strangersDropped(), 7);

    // An agent that shakes hands but never says HELLO is cut off too.
    FakeAgent silent;
    ASSERT_TRUE(silent.connect(port, identity->fingerprint));
    EXPECT_TRUE(silent.closedByEngine(8000)) << "no HELLO within the deadline";
    // The idle ones are all gone after their deadline, and nobody waits as a stranger.
    for (Flood* f : {&a, &b, &c})
        for (auto& idle : *f)
            EXPECT_TRUE(idle->closed(5000));
    EXPECT_TRUE(eventually([&] { return service.strangers() == 0; }));
    EXPECT_FALSE(silent.next(100).has_value()) << "nothing is sent to a stranger";
}

TEST_F(JobServiceFloodTest, LoopbackConnectionsAreHeldToTheBoundInAllOnly) {
    // The lab's agents all come from this machine: more of them at once than one address
    // may hold are kept.
    Flood lab;
    flood(lab, "127.0.0.2", 20, port);
    ASSERT_TRUE(eventually([&] { return service.strangers() == 20; }));
    EXPECT_EQ(service.strangersDropped(), 0);
    EXPECT_EQ(closedCount(lab), 0);
    // A lower bound in all takes effect with the next connection: the oldest give way.
    service.setStrangerLimits({8, 4, std::chrono::milliseconds(30000)});
    flood(lab, "127.0.0.2", 1, port);
    ASSERT_TRUE(eventually([&] { return service.strangersDropped() == 13; }));
    EXPECT_EQ(service.strangers(), 8);
    EXPECT_TRUE(eventually([&] { return closedCount(lab) == 13; }));
    for (std::size_t i = 0; i < 13; ++i)
        EXPECT_TRUE(lab[i]->closed()) << "#" << i;
}

TEST_F(JobServiceFloodTest, AcceptingResumesAfterTheProcessRanOutOfDescriptors) {
    const QString token = pendingJob(7);
    {
        // Room for a few more descriptors only, and a flood from another process: accepting
        // fails for want of descriptors.
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        bool tightened = false;
        IdleFlood flood(port, 64, [&] {
            const int lowest = ::dup(0);
            if (lowest < 0) return;
            ::close(lowest);
            rlimit tight = saved;
            tight.rlim_cur = rlim_t(lowest + 2);
            tightened = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
        });
        const bool started = flood.started();
        const int exitStatus = flood.exitStatus();
        std::this_thread::sleep_for(1s);
        flood.stop();
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        ASSERT_TRUE(tightened);
        ASSERT_TRUE(started) << "the flood ended with " << exitStatus;
    }
    // The flood is gone and descriptors are free again: a real agent gets its job.
    EXPECT_TRUE(eventually([&] { return service.strangers() == 0; }));
    agentGetsItsJob(7, token);
}

} // namespace
} // namespace kes
