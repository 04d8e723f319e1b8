#pragma once
// A D-Bus of a test's own: a dbus-daemon started with a session configuration in a temporary
// folder, ended when the object goes away. Nothing touches the user's session bus.

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace kes::test {

class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Empty when the daemon could not be started (error() says why).
    QString address() const { return m_address; }
    QString error() const { return m_error; }
    // A new connection to the bus under a name of its own.
    QDBusConnection connect(const QString& name) const;

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address, m_error;
    mutable QStringList m_names;
};

} // namespace kes::test
