#pragma once
// What a PC is, read from the kernel's own files (sysfs, procfs, the firmware's SMBIOS table):
// nothing a person at the PC can type reaches these values.

#include "agent/disks.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kes::agent {

struct Hardware {
    // Empty when the firmware tells nothing or only a placeholder.
    std::string serial;
    std::string manufacturer;
    std::string model;
    std::string biosLevel;
    std::string ecLevel; // "major.minor" of the embedded controller's firmware
    std::uint32_t ramMB = 0; // 0 when it cannot be told
    std::vector<Disk> disks;
    std::string networkCard; // "8086100E": vendor then device, 4 upper-case hex digits each
    std::string video;
    bool raid = false;
    bool uefi = false;
    std::optional<bool> secureBoot; // only on UEFI, and only when the variable is there
};

// root is where the kernel's file systems are ("/", or a fake tree in tests); mac is the
// hardware address the PC booted with (12 hex digits), which picks its network adapter.
Hardware readHardware(const std::string& root = "/", const std::string& mac = {});

// The embedded controller's firmware level from the SMBIOS structure table ("1.5"), or ""
// when the table has no BIOS Information structure long enough to tell, or says 0xFF.
std::string ecLevelFromSmbios(std::span<const std::uint8_t> table);

// A DMI text as the firmware left it: blanks trimmed, and "" for the usual placeholders.
std::string dmiText(const std::string& raw);

} // namespace kes::agent
