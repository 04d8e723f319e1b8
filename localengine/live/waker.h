#pragma once
// Wake-on-LAN: the magic packet (six 0xFF bytes, then the 6-byte hardware address sixteen
// times, 102 bytes) sent as one UDP broadcast datagram.

#include "localengine/live/dhcp.h"

#include <QByteArray>
#include <QHostAddress>

#include <mutex>

namespace kes {

inline constexpr qsizetype kMagicPacketSize = 102;

QByteArray magicPacket(const HardwareAddress& address);

// Sends the packet to the address and port with broadcasting allowed. False when the
// datagram could not be sent whole.
bool sendMagicPacket(const HardwareAddress& address, const QHostAddress& target, quint16 port);

// Sends magic packets through one UDP socket with broadcasting allowed, made on the first
// send and kept; safe to use from any thread.
class WakeSender {
public:
    WakeSender() = default;
    ~WakeSender();
    WakeSender(const WakeSender&) = delete;
    WakeSender& operator=(const WakeSender&) = delete;

    // False when the datagram could not be sent whole (or the target is not IPv4).
    bool send(const HardwareAddress& address, const QHostAddress& target, quint16 port);

private:
    std::mutex m_mutex;
    int m_socket = -1;
};

// The destination of a wake packet: the system's own subnet broadcast address when it has
// one (not 0.0.0.0), else the site's broadcast address, else 255.255.255.255.
QHostAddress wakeTarget(const std::array<std::uint8_t, 4>& systemSubnet,
                        const std::array<std::uint8_t, 4>& siteBroadcast);

} // namespace kes
