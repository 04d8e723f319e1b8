/*
 * Builds Wake-on-LAN magic packets and sends them by UDP broadcast. sendMagicPacket uses a one-off
 * QUdpSocket; WakeSender keeps a single socket whose creation and sends are serialised by its
 * mutex. wakeTarget chooses the broadcast address to send to.
 */
#include "localengine/live/waker.h"

#include <QUdpSocket>

#include <algorithm>
#include <array>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kes {
namespace {

bool isZero(const std::array<std::uint8_t, 4>& a) {
    return a == std::array<std::uint8_t, 4>{};
}

QHostAddress fromOctets(const std::array<std::uint8_t, 4>& a) {
    // The first octet is the most significant: {10, 1, 2, 255} gives 10.1.2.255.
    return QHostAddress(quint32(a[0]) << 24 | quint32(a[1]) << 16 | quint32(a[2]) << 8 | a[3]);
}

} // namespace

QByteArray magicPacket(const HardwareAddress& address) {
    // Six 0xFF bytes, then sixteen copies of the six address bytes: 6 + 16 × 6 = 102.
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
    // Qt allows broadcasting on UDP sockets already; say so explicitly all the same.
    const int on = 1;
    ::setsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    const QByteArray packet = magicPacket(address);
    // True only when every byte went out in the one datagram.
    return socket.writeDatagram(packet, target, port) == packet.size();
}

WakeSender::~WakeSender() {
    // The kept socket, if one was ever made, is closed with the sender.
    if (m_socket >= 0) ::close(m_socket);
}

bool WakeSender::send(const HardwareAddress& address, const QHostAddress& target, quint16 port) {
    bool ok = false;
    // Only IPv4 targets are sent; the packet is built on the stack with the same layout as
    // magicPacket.
    const quint32 ip = target.toIPv4Address(&ok);
    if (!ok) return false;
    std::array<char, kMagicPacketSize> packet;
    std::fill_n(packet.begin(), 6, char(0xff));
    for (int i = 0; i < 16; ++i)
        std::copy(address.begin(), address.end(), packet.begin() + 6 + 6 * i);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(ip);
    // Only socket creation and sendto are under the lock. A failed creation leaves m_socket at -1,
    // so the next send tries again.
    std::lock_guard lock(m_mutex);
    if (m_socket < 0) {
        m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (m_socket < 0) return false;
        const int on = 1;
        ::setsockopt(m_socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    }
    return ::sendto(m_socket, packet.data(), packet.size(), 0,
                    reinterpret_cast<const sockaddr*>(&to), sizeof to) == kMagicPacketSize;
}

QHostAddress wakeTarget(const std::array<std::uint8_t, 4>& systemSubnet,
                        const std::array<std::uint8_t, 4>& siteBroadcast) {
    // Priority: the system's subnet broadcast, then the site's broadcast, then the limited
    // broadcast.
    if (!isZero(systemSubnet)) return fromOctets(systemSubnet);
    if (!isZero(siteBroadcast)) return fromOctets(siteBroadcast);
    return QHostAddress(QHostAddress::Broadcast);
}

} // namespace kes
