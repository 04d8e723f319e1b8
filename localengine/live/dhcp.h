#pragma once
// DHCP requests of network-booting PCs, as the scan listener reads them off the wire.
//
// A datagram is taken when it is a BOOTP request (op 1) for Ethernet (htype 1, hlen 6),
// holds the fixed 236-byte header, the magic cookie 99.130.83.99 and a well-formed option
// list, its message type (option 53) is DISCOVER (1) or REQUEST (3), and its vendor class
// (option 60) starts with "PXEClient", and its client hardware address (chaddr) can be a
// PC's own (isPcAddress). Anything else is refused with the reason why; a
// datagram longer than kMaxDhcpDatagram is refused unread. Nothing here trusts a length
// byte without checking it against what is left of the datagram.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

namespace kes {

inline constexpr qsizetype kMaxDhcpDatagram = 1500;
inline constexpr qsizetype kDhcpFixedHeader = 236;

namespace DhcpType {
inline constexpr std::uint8_t Discover = 1;
inline constexpr std::uint8_t Request = 3;
} // namespace DhcpType

using HardwareAddress = std::array<std::uint8_t, 6>;

enum class DhcpVerdict {
    Accepted,
    Oversized,
    Truncated,
    NotBootRequest, // op, htype or hlen wrong
    BadCookie,
    BadOptions,   // an option runs past the end, or no end option
    WrongType,    // no option 53, or not DISCOVER/REQUEST
    NotPxeClient, // no option 60, or it does not start with "PXEClient"
    NotAPc,       // chaddr all zero, broadcast or multicast: no PC's own address
};

struct DhcpParse {
    DhcpVerdict verdict = DhcpVerdict::Truncated;
    HardwareAddress address{};
    std::uint8_t messageType = 0;
};

DhcpParse parsePxeRequest(QByteArrayView datagram);

// Whether the address can be one network card's own: not all zero, and not a group address
// (the low bit of the first octet clear), which also rules out the broadcast address
// FF:FF:FF:FF:FF:FF.
bool isPcAddress(const HardwareAddress& address);

// A minimal PXE DISCOVER (or REQUEST) for the address, as a booting PC sends it.
QByteArray buildPxeRequest(const HardwareAddress& address,
                           std::uint8_t messageType = DhcpType::Discover,
                           std::uint32_t transactionId = 0);

// Twelve upper-case hexadecimal digits, and back (exactly twelve digits, nothing else).
QString hardwareAddressText(const HardwareAddress& address);
std::optional<HardwareAddress> parseHardwareAddress(const QString& text);

} // namespace kes
