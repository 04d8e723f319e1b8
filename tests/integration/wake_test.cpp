// A real wake: the wake tool over the built-in engine sends, on the pass of the fifth tick, one
// magic packet per listed address to a UDP receiver on loopback.
#include "console/kessite.h"
#include "localengine/store/settingsfile.h"
#include "realsite.h"
#include "tools/kespetrol.h"

#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <set>

namespace kes {
namespace {

// A tick source driven by hand: nothing fires on its own, so the test decides exactly how many
// ticks the wake tool sees.
class StepTicks : public TickSource {
public:
    void setHandler(std::function<void()> tick) override { m_tick = std::move(tick); }
    void start() override { m_active = true; }
    void stop() override { m_active = false; }
    bool active() const override { return m_active; }
    void fire(int times) {
        // Stops as soon as the source is inactive, so ticks after the tool stops it are dropped,
        // as with a stopped timer.
        for (int i = 0; i < times && m_active; ++i)
            m_tick();
    }

private:
    std::function<void()> m_tick;
    bool m_active = false;
};

TEST(RealWake, EveryListedAddressGetsItsMagicPacket) {
    RealSite real;
    ASSERT_TRUE(real.open());
    QUdpSocket receiver;
    ASSERT_TRUE(receiver.bind(QHostAddress::LocalHost, 0));
    const QString settingsFile =
        real.engine.folders().systemBaseFolder(real.engine.currentServer()) +
        QStringLiteral("/ZBCLIENT.INI");
    // Sent to loopback and, below, to the receiver's port, so the packets reach the test's socket
    // and not the network.
    real.context.settings.setWakeBroadcastAddress({127, 0, 0, 1});
    ASSERT_EQ(real.engine.PutINIFile(real.context.settings), 0);
    // The port goes straight into ZBCLIENT.INI under the server's system base folder, after
    // PutINIFile has written the rest of the settings.
    ASSERT_TRUE(writeEngineSetting(settingsFile, QStringLiteral("WakePort"), receiver.localPort()));

    KesSite site(real.context);
    auto ticks = std::make_unique<StepTicks>();
    StepTicks* clock = ticks.get();
    KesPetrol tool(real.context, site, std::move(ticks),
                   QDBusConnection(QStringLiteral("kes-no-bus")));
    tool.open();
    tool.findChild<QRadioButton*>(QStringLiteral("optPtrlTypeAddresses"))->click();
    tool.findChild<QLineEdit*>(QStringLiteral("txtPtrlTypeAddresses"))
        ->setText(QStringLiteral("0011223344aa,AABBCCDDEEFF 02000000FF01"));
    tool.findChild<QPushButton*>(QStringLiteral("cmdPtrlTypeOK"))->click();
    ASSERT_EQ(tool.list().count(), 3);
    tool.findChild<QPushButton*>(QStringLiteral("cmdPtrlWake"))->click();
    // Four ticks, then a 200 ms wait in which nothing may arrive.
    clock->fire(4);
    EXPECT_FALSE(receiver.waitForReadyRead(200)); // nothing before the fifth tick
    clock->fire(1);

    std::set<QByteArray> received;
    // Up to 20 rounds of 250 ms waits, stopping once three distinct packets are in; the set
    // ignores arrival order and repeats.
    for (int i = 0; i < 20 && received.size() < 3; ++i) {
        if (!receiver.hasPendingDatagrams() && !receiver.waitForReadyRead(250)) continue;
        while (receiver.hasPendingDatagrams()) {
            QByteArray d(int(receiver.pendingDatagramSize()), '\0');
            receiver.readDatagram(d.data(), d.size());
            received.insert(d);
        }
    }
    std::set<QByteArray> expected;
    for (const char* hex : {"0011223344AA", "AABBCCDDEEFF", "02000000FF01"}) {
        // A magic packet is six 0xFF bytes followed by the address 16 times: 6 + 16 × 6 = 102
        // bytes.
        QByteArray packet(6, char(0xFF));
        for (int i = 0; i < 16; ++i)
            packet += QByteArray::fromHex(hex);
        ASSERT_EQ(packet.size(), 102);
        expected.insert(packet);
    }
    EXPECT_EQ(received, expected);
    // The wake must run without any message box being shown.
    EXPECT_TRUE(real.services.prompter.shown().empty());
}

} // namespace
} // namespace kes
