#include "localengine/live/waker.h"

#include <QUdpSocket>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

namespace kes {
namespace {

bool isZero(const std::array<std::uint8_t, 4>& a) {
    return a == std::array<std::uint8_t, 4>{};
}

QHostAddress fromOctets(const std::array<std::uint8_t, 4>& a) {
    return QHostAddress(quint32(a[0]) << 24 | quint32(a[1]) << 16 | quint32(a[2]) << 8 | a[3]);
}

} // namespace

QByteArray magicPacket(const HardwareAddress& address) {
    QByteArray p(6, char(0xff));
    p.reserve(kMagicPacketSize);
    for (int i = 0; i < 16; ++i)
        p.append(reinterpret_cast<const char*>(address.data()), 6);
    return p;
}

bool sendMagicPacket(const HardwareAddress& address, const QHostAddress& target, quint16 port) {
    QUdpSocket socket;
    // Binding first makes the socket exist, so the broadcast permission can be set before
    // the first datagram leaves.
    if (!socket.bind(QHostAddress(QHostAddress::AnyIPv4), 0, QAbstractSocket::ShareAddress))
        return false;
#ifdef Q_OS_UNIX
    // Qt allows broadcasting on UDP sockets already; say so explicitly all the same.
    const int on = 1;
    ::setsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
#endif
    const QByteArray packet = magicPacket(address);
    return socket.writeDatagram(packet, target, port) == packet.size();
}

QHostAddress wakeTarget(const std::array<std::uint8_t, 4>& systemSubnet,
                        const std::array<std::uint8_t, 4>& siteBroadcast) {
    if (!isZero(systemSubnet)) return fromOctets(systemSubnet);
    if (!isZero(siteBroadcast)) return fromOctets(siteBroadcast);
    return QHostAddress(QHostAddress::Broadcast);
}

} // namespace kes
