/*
 * Starts a private dbus-daemon from a session config written into a temporary folder, and reads
 * its address from the daemon's standard output. Each step that fails stops the constructor and
 * records why in m_error. Connections are handed out under names, which are kept so the destructor
 * can drop them before it ends the daemon.
 */
#include "support/privatebus.h"

#include <QFile>
#include <QStandardPaths>

namespace kes::test {

PrivateBus::PrivateBus() {
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty()) {
        m_error = QStringLiteral("dbus-daemon is not installed (package dbus-daemon)");
        return;
    }
    const QString config = m_dir.filePath(QStringLiteral("bus.conf"));
    QFile f(config);
    if (!f.open(QIODevice::WriteOnly)) {
        m_error = QStringLiteral("cannot write ") + config;
        return;
    }
    // Listens on a socket in the temporary folder. The policy lets any client own any name, send
    // anywhere and eavesdrop.
    f.write(QStringLiteral(
                "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                .arg(m_dir.path())
                .toUtf8());
    f.close();
    // --nofork keeps the daemon as this QProcess's child so it can be ended, and --print-address
    // writes the address to stdout.
    m_daemon.start(daemon, {QStringLiteral("--config-file=") + config,
                            QStringLiteral("--print-address"), QStringLiteral("--nofork")});
    if (!m_daemon.waitForStarted(5000)) {
        m_error = QStringLiteral("dbus-daemon did not start: ") + m_daemon.errorString();
        return;
    }
    // The address is the first line the daemon prints.
    QByteArray out;
    // Waits up to 50 rounds of 100 ms, about five seconds, and stops at the first newline.
    for (int i = 0; i < 50 && !out.contains('\n'); ++i) {
        m_daemon.waitForReadyRead(100);
        out += m_daemon.readAllStandardOutput();
    }
    m_address = QString::fromUtf8(out.left(out.indexOf('\n'))).trimmed();
    if (m_address.isEmpty())
        m_error = QStringLiteral("dbus-daemon printed no address: ") +
                  QString::fromUtf8(m_daemon.readAllStandardError());
}

PrivateBus::~PrivateBus() {
    // Connections are dropped before the daemon stops.
    for (const QString& name : m_names)
        QDBusConnection::disconnectFromBus(name);
    if (m_daemon.state() != QProcess::NotRunning) {
        // Asks politely first and waits three seconds, then kills the daemon.
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(3000)) {
            m_daemon.kill();
            m_daemon.waitForFinished(3000);
        }
    }
}

QDBusConnection PrivateBus::connect(const QString& name) const {
    // Recorded for the destructor. m_names is mutable so that this const method can add to it.
    m_names << name;
    return QDBusConnection::connectToBus(m_address, name);
}

} // namespace kes::test
