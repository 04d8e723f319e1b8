// The linked application over the D-Bus, against a bus of the test's own: the value read at
// linking, changes announced by PropertiesChanged, names that do not exist, a property that is
// not a text, and a service that leaves while linked.
#include "platform/dbuslink.h"
#include "support/privatebus.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDeadlineTimer>

#include <gtest/gtest.h>

#include <functional>

namespace kes {

// The other program: a text property and a number.
class HostsService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.lab.Hosts")
    Q_PROPERTY(QString Addresses READ addresses)
    Q_PROPERTY(int Count READ count)
public:
    // Read through the standard properties interface because the object is registered with
    // ExportAllProperties; the link reads this value once during link(), before any change is
    // announced.
    QString addresses() const { return m_addresses; }
    int count() const { return 7; }

    // Changes the text and announces it (as a new value, or as invalidated only).
    void set(QDBusConnection& bus, const QString& text, bool invalidateOnly = false) {
        // The stored text changes before the signal goes out, so in the invalidate-only case a
        // fresh read of Addresses already returns the new text; the test at 92 expects exactly
        // that text, although the signal itself carries none.
        m_addresses = text;
        QDBusMessage signal = QDBusMessage::createSignal(
            QStringLiteral("/hosts"), QStringLiteral("org.freedesktop.DBus.Properties"),
            QStringLiteral("PropertiesChanged"));
        QVariantMap changed;
        QStringList invalidated;
        if (invalidateOnly)
            invalidated << QStringLiteral("Addresses");
        else
            changed[QStringLiteral("Addresses")] = text;
        signal << QStringLiteral("org.lab.Hosts") << changed << invalidated;
        bus.send(signal);
    }
    // Announces an integer for Addresses while the getter still returns text, so only the value
    // carried in the signal has the wrong type; the test expects the link to end with WrongType.
    void announceNumber(QDBusConnection& bus) {
        QDBusMessage signal = QDBusMessage::createSignal(
            QStringLiteral("/hosts"), QStringLiteral("org.freedesktop.DBus.Properties"),
            QStringLiteral("PropertiesChanged"));
        signal << QStringLiteral("org.lab.Hosts") << QVariantMap{{QStringLiteral("Addresses"), 42}}
               << QStringList();
        bus.send(signal);
    }

    // The value the link must deliver at linking, before any call to set().
    QString m_addresses = QStringLiteral("0011223344AA");
};

namespace {

// Each test gets its own private bus with two separate connections: the provider exports the
// service and the consumer is handed to DBusLink, so every signal passes through the bus daemon.
// Members are destroyed in reverse order, so the service goes first, then both connections, then
// the bus.
class DBusLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty address means the private bus did not start; its error text is printed before
        // the test stops.
        ASSERT_FALSE(bus.address().isEmpty()) << bus.error().toStdString();
        provider = bus.connect(QStringLiteral("provider"));
        consumer = bus.connect(QStringLiteral("consumer"));
        ASSERT_TRUE(provider.isConnected());
        ASSERT_TRUE(consumer.isConnected());
        // Without ExportAllProperties neither Addresses nor Count could be read or listed through
        // the properties interface.
        ASSERT_TRUE(provider.registerObject(QStringLiteral("/hosts"), &service,
                                            QDBusConnection::ExportAllProperties));
        // The well-known name is what the consumer addresses; releasing it in the last test is
        // what makes the link report the service as gone.
        ASSERT_TRUE(provider.registerService(QStringLiteral("org.lab.Hosts")));
    }
    // Runs the event loop until the condition holds, at most two seconds.
    static bool eventually(const std::function<bool()>& done) {
        // A fixed two-second budget per call, so a signal that never arrives fails the check
        // instead of hanging the test.
        QDeadlineTimer deadline(2000);
        // Each pass processes events for up to 20 ms, then checks the condition again.
        while (!done() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // The condition is checked once more, so a condition met in the last pass still counts
        // even if the deadline has just expired.
        return done();
    }

    test::PrivateBus bus;
    // Both handles start with an empty name and no connection; SetUp assigns the real connections
    // to them.
    QDBusConnection provider{QString()}, consumer{QString()};
    HostsService service;
};

// dataArrived fires inside link() for the initial read, because received is checked at 89 without
// running the event loop. Changes arrive only through the event loop, hence eventually().
TEST_F(DBusLinkTest, DeliversTheValueAndEveryChange) {
    DBusLink link(consumer);
    QStringList received;
    QObject::connect(&link, &DBusLink::dataArrived, [&](const QString& t) { received << t; });
    ASSERT_EQ(link.link(QStringLiteral("org.lab.Hosts"), QStringLiteral("/hosts"),
                        QStringLiteral("org.lab.Hosts.Addresses")),
              DBusLink::Result::Linked);
    EXPECT_EQ(received, QStringList{QStringLiteral("0011223344AA")});
    service.set(provider, QStringLiteral("AABBCCDDEEFF"));
    EXPECT_TRUE(eventually([&] { return received.size() == 2; }));
    // Invalidate-only: the signal carries no value, yet the test expects the new text to reach the
    // receiver.
    service.set(provider, QStringLiteral("FFEEDDCCBBAA"), true);
    EXPECT_TRUE(eventually([&] { return received.size() == 3; }));
    EXPECT_EQ(received.value(1), QStringLiteral("AABBCCDDEEFF"));
    EXPECT_EQ(received.value(2), QStringLiteral("FFEEDDCCBBAA"));
    // Unlinked: changes no longer arrive.
    link.unlink();
    service.set(provider, QStringLiteral("111111111111"));
    // The condition never holds, so the loop runs for the full two seconds, long enough for a
    // change that was still subscribed to arrive.
    eventually([] { return false; });
    EXPECT_EQ(received.size(), 3);
}

// Each item is an interface name followed by a property name. Among the cases are a name that
// differs from the registered one only in case, an object path without its leading slash, an item
// with no interface part, and an item with an empty property name. Only the integer property gives
// WrongType; every other case gives NotFound.
TEST_F(DBusLinkTest, NamesThatDoNotExistAndAWrongType) {
    DBusLink link(consumer);
    struct Case {
        const char *service, *path, *item;
        DBusLink::Result expected;
    };
    const Case cases[] = {
        {"org.lab.Nobody", "/hosts", "org.lab.Hosts.Addresses", DBusLink::Result::NotFound},
        {"org.lab.hosts", "/hosts", "org.lab.Hosts.Addresses", DBusLink::Result::NotFound},
        {"org.lab.Hosts", "/nothing", "org.lab.Hosts.Addresses", DBusLink::Result::NotFound},
        {"org.lab.Hosts", "hosts", "org.lab.Hosts.Addresses", DBusLink::Result::NotFound},
        {"org.lab.Hosts", "/hosts", "org.lab.Hosts.Missing", DBusLink::Result::NotFound},
        {"org.lab.Hosts", "/hosts", "Addresses", DBusLink::Result::NotFound},
        {"org.lab.Hosts", "/hosts", "org.lab.Hosts.", DBusLink::Result::NotFound},
        {"org.lab.Hosts", "/hosts", "org.lab.Hosts.Count", DBusLink::Result::WrongType},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(link.link(QString::fromLatin1(c.service), QString::fromLatin1(c.path),
                            QString::fromLatin1(c.item)),
                  c.expected)
            << c.service << ' ' << c.path << ' ' << c.item;
        // After a failed link, the same object must not report itself as linked.
        EXPECT_FALSE(link.linked());
    }
    // No bus at all.
    DBusLink nowhere(QDBusConnection(QStringLiteral("kes-no-bus")));
    EXPECT_EQ(nowhere.link(QStringLiteral("org.lab.Hosts"), QStringLiteral("/hosts"),
                           QStringLiteral("org.lab.Hosts.Addresses")),
              DBusLink::Result::NotFound);
}

// linkLost carries the reason. The same DBusLink object is linked twice to show that a link that
// ended can be made again.
TEST_F(DBusLinkTest, AServiceThatLeavesOrChangesTypeEndsTheLink) {
    DBusLink link(consumer);
    std::vector<DBusLink::Result> lost;
    QObject::connect(&link, &DBusLink::linkLost,
                     [&](DBusLink::Result why) { lost.push_back(why); });
    ASSERT_EQ(link.link(QStringLiteral("org.lab.Hosts"), QStringLiteral("/hosts"),
                        QStringLiteral("org.lab.Hosts.Addresses")),
              DBusLink::Result::Linked);
    service.announceNumber(provider);
    ASSERT_TRUE(eventually([&] { return !lost.empty(); }));
    EXPECT_EQ(lost.front(), DBusLink::Result::WrongType);
    EXPECT_FALSE(link.linked());

    ASSERT_EQ(link.link(QStringLiteral("org.lab.Hosts"), QStringLiteral("/hosts"),
                        QStringLiteral("org.lab.Hosts.Addresses")),
              DBusLink::Result::Linked);
    // Releasing the well-known name makes the bus announce that the owner is gone, and the link
    // ends with NotFound.
    ASSERT_TRUE(provider.unregisterService(QStringLiteral("org.lab.Hosts")));
    ASSERT_TRUE(eventually([&] { return lost.size() == 2; }));
    EXPECT_EQ(lost.back(), DBusLink::Result::NotFound);
    EXPECT_FALSE(link.linked());
}

} // namespace
} // namespace kes

#include "dbuslink_test.moc"
