#pragma once
// The serial numbers kestrane-lab gives its PCs and their disk files.
#include "localengine/live/dhcp.h"

#include <QString>

#include <cstdint>

namespace kes::lab {

namespace detail {

// The low 24 bits of the address `offset` after `first`, as six hexadecimal digits: a PC's
// own, whichever lab run plays it, so two labs started at different first addresses never
// give two PCs one serial number.
inline QString addressTail(const HardwareAddress& first, std::uint64_t offset) {
    std::uint64_t value = 0;
    for (std::uint8_t b : first)
        value = value << 8 | b;
    return QStringLiteral("%1").arg((value + offset) & 0xffffff, 6, 16, QChar(u'0')).toUpper();
}

} // namespace detail

// The serial number of the lab PC at `offset` from the lab's first address, and that of its
// disk (which its registration lists and its agent is told).
inline QString pcSerial(const HardwareAddress& first, std::uint64_t offset) {
    return QStringLiteral("LAB-") + detail::addressTail(first, offset);
}

inline QString diskSerial(const HardwareAddress& first, std::uint64_t offset) {
    return QStringLiteral("LABDISK-") + detail::addressTail(first, offset);
}

} // namespace kes::lab
