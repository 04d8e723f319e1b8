/*
 * Gathers what readHardware reports about a PC from files under a root folder: DMI text files, the
 * raw SMBIOS table, memory block folders or /proc/meminfo, PCI device folders, network interfaces
 * and EFI variables. Small helpers read files up to a size limit and list folders in sorted order.
 * A missing or unreadable file yields an empty string or zero rather than an error, so the
 * matching field simply stays empty. The PCI devices are read once into a list, which the network
 * adapter, video and RAID checks then search.
 */
#include "agent/hardware.h"

#include "agent/fieldtext.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace kes::agent {
namespace {

// Reads in 4096-byte pieces until end of file or until limit is reached; the last piece may pass
// the limit and is cut back. A file that cannot be opened reads as empty, the same as an empty
// file.
std::string readAll(const std::string& path, std::size_t limit = 1 << 20) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string out;
    char buf[4096];
    // gcount is that of the read just made, so a short final piece is still appended; the next
    // read finds nothing and ends the loop.
    while (out.size() < limit && in.read(buf, sizeof buf).gcount() > 0)
        out.append(buf, static_cast<std::size_t>(in.gcount()));
    // With limit 64 (the EFI variable), one read of up to 4096 bytes is made and then cut to 64
    // here.
    if (out.size() > limit) out.resize(limit);
    return out;
}

std::string trimmed(const std::string& s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t b = 0, e = s.size();
    while (b < e && blank(s[b]))
        ++b;
    while (e > b && blank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

std::string firstLine(const std::string& path) {
    const std::string s = readAll(path, 4096);
    // With no newline, find gives npos and the whole text is kept.
    return trimmed(s.substr(0, s.find('\n')));
}

// The names in a folder, sorted (the kernel's order is no promise).
std::vector<std::string> entries(const std::string& path) {
    std::vector<std::string> out;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return out;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") out.push_back(name);
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A number written in hex, with or without "0x"; false when it is none.
bool parseHex(std::string s, std::uint64_t& value) {
    if (s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0) s = s.substr(2);
    // At most 16 digits, so stoull below cannot overflow; "0x" alone leaves nothing and fails.
    if (s.empty() || s.size() > 16 ||
        s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    value = std::stoull(s, nullptr, 16);
    return true;
}

std::string lowerAscii(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The record holds at most this many MB.
constexpr std::uint64_t kMaxRamMB = 32767;

// Counts the online memory blocks and multiplies by the block size; when that gives 0, it falls
// back to MemTotal. Example: 64 online blocks of 0x8000000 bytes give 64 × 134217728 / 1048576 =
// 8192 MB.
std::uint32_t memoryMB(const std::string& root) {
    std::uint64_t mb = 0;
    const std::string blocks = root + "sys/devices/system/memory/";
    std::uint64_t blockSize = 0;
    if (parseHex(firstLine(blocks + "block_size_bytes"), blockSize) && blockSize > 0) {
        std::uint64_t online = 0;
        for (const std::string& name : entries(blocks))
            if (name.rfind("memory", 0) == 0 && name.size() > 6 &&
                name.find_first_not_of("0123456789", 6) == std::string::npos &&
                firstLine(blocks + name + "/online") == "1")
                ++online;
        mb = online * blockSize / (1024 * 1024);
    }
    if (mb == 0) {
        std::istringstream meminfo(readAll(root + "proc/meminfo", 65536));
        std::string line;
        while (std::getline(meminfo, line)) {
            unsigned long long kb = 0;
            // The result is 1 once the number is converted, whether or not " kB" follows.
            if (std::sscanf(line.c_str(), "MemTotal: %llu kB", &kb) == 1) {
                // Rounded up to whole MB, then up to a multiple of 64: 8000000 kB gives 7813 MB,
                // then 7872.
                const std::uint64_t whole = (kb + 1023) / 1024;
                mb = (whole + 63) / 64 * 64;
                break;
            }
        }
    }
    // Capped at kMaxRamMB before narrowing; 0 when neither source answered.
    return static_cast<std::uint32_t>(std::min(mb, kMaxRamMB));
}

struct PciDevice {
    std::uint32_t cls = 0; // 0xCCSSPP: class, subclass, programming interface
    std::string code;      // "8086100E"
};

// The PCI device in a sysfs folder; false when its files are missing or not hex.
bool readPci(const std::string& folder, PciDevice& d) {
    std::uint64_t cls = 0, vendor = 0, device = 0;
    // All three files must parse as hex, and vendor and device must each fit in 16 bits; d is left
    // unchanged otherwise.
    if (!parseHex(firstLine(folder + "/class"), cls) ||
        !parseHex(firstLine(folder + "/vendor"), vendor) ||
        !parseHex(firstLine(folder + "/device"), device) || vendor > 0xFFFF || device > 0xFFFF)
        return false;
    char code[9];
    // Eight hex digits plus the NUL fill code[9]: vendor 0x8086 and device 0x100e give "8086100E".
    std::snprintf(code, sizeof code, "%04X%04X", static_cast<unsigned>(vendor),
                  static_cast<unsigned>(device));
    d.cls = static_cast<std::uint32_t>(cls & 0xFFFFFF);
    d.code = code;
    return true;
}

// "52:54:00:12:34:56" or "525400123456" as twelve upper-case hex digits.
std::string macDigits(const std::string& text) {
    // Keeps every hex digit and drops everything else, without checking the count; the caller
    // requires exactly 12 digits.
    std::string out;
    for (const char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The network adapter the PC booted from: the PCI device behind the interface with the
// job's address, else the first Ethernet controller.
std::string bootAdapter(const std::string& root, const std::vector<PciDevice>& pci,
                        const std::string& mac) {
    const std::string wanted = macDigits(mac);
    // An empty or malformed mac skips the interface search and goes straight to the first Ethernet
    // controller.
    if (wanted.size() == 12) {
        const std::string net = root + "sys/class/net/";
        for (const std::string& iface : entries(net)) {
            if (macDigits(firstLine(net + iface + "/address")) != wanted) continue;
            PciDevice d;
            // An interface whose device folder is missing or lacks the PCI files fails readPci,
            // and the search goes on.
            if (readPci(net + iface + "/device", d)) return d.code;
        }
    }
    // cls >> 8 drops the programming interface and compares class and subclass; the list is in
    // sorted folder-name order, so "first" follows that order.
    for (const PciDevice& d : pci)
        if ((d.cls >> 8) == 0x0200) return d.code;
    return {};
}

// Matched whole and lower-cased by dmiText, so "Default String" matches but "Default String 1"
// does not.
const char* const kPlaceholders[] = {
    "to be filled by o.e.m.", "default string",  "system serial number", "not specified",
    "0123456789",             "none",            "n/a",                  "not applicable",
    "system product name",    "system manufacturer", "system version",
};

} // namespace

std::string dmiText(const std::string& raw) {
    // Only the first line counts; the comparison ignores case, but the returned text keeps its own
    // case.
    const std::string text = trimmed(raw.substr(0, raw.find('\n')));
    const std::string lower = lowerAscii(text);
    for (const char* p : kPlaceholders)
        if (lower == p) return {};
    return text;
}

std::string ecLevelFromSmbios(std::span<const std::uint8_t> table) {
    std::size_t at = 0;
    // Each structure has a formatted part of `length` bytes (type at 0, length at 1), followed by
    // strings that end in two NULs. A length below the 4-byte header, or a structure that runs
    // past the table, ends the walk with "".
    while (at + 4 <= table.size()) {
        const std::uint8_t type = table[at];
        const std::size_t length = table[at + 1];
        if (length < 4 || at + length > table.size()) return {};
        if (type == 127) return {}; // end of table
        if (type == 0) {
            if (length < 0x18) return {};
            // Bytes 0x16 and 0x17 of the BIOS Information structure hold the embedded controller's
            // major and minor level; 1 and 5 give "1.5".
            const unsigned major = table[at + 0x16], minor = table[at + 0x17];
            if (major == 0xFF || minor == 0xFF) return {};
            return std::to_string(major) + "." + std::to_string(minor);
        }
        // The strings that follow end with two NULs in a row.
        std::size_t s = at + length;
        // The search starts at the end of the formatted part; a structure with no strings begins
        // with the two NULs and stops at once.
        while (s + 1 < table.size() && !(table[s] == 0 && table[s + 1] == 0))
            ++s;
        if (s + 1 >= table.size()) return {};
        // The next structure begins just after the second NUL.
        at = s + 2;
    }
    return {};
}

Hardware readHardware(const std::string& rootIn, const std::string& mac) {
    // "" stays "" (paths become relative), "/" is kept, and "/tmp/fake" becomes "/tmp/fake/".
    const std::string root = rootIn.empty() || rootIn.back() == '/' ? rootIn : rootIn + "/";
    Hardware h;
    const std::string dmi = root + "sys/class/dmi/id/";
    const auto dmiField = [&](const char* name, std::size_t width) {
        // For each DMI file: first line only, placeholders turned to "", then control characters
        // dropped and the text cut to the field's width.
        return fieldText(dmiText(readAll(dmi + name, 4096)), width);
    };
    h.serial = dmiField("product_serial", kSerialChars);
    h.manufacturer = dmiField("sys_vendor", kManufacturerChars);
    h.model = dmiField("product_name", kModelChars);
    h.biosLevel = dmiField("bios_version", kBiosLevelChars);
    const std::string smbios = readAll(root + "sys/firmware/dmi/tables/DMI");
    h.ecLevel = ecLevelFromSmbios(std::span(reinterpret_cast<const std::uint8_t*>(smbios.data()),
                                            smbios.size()));
    h.ramMB = memoryMB(root);
    h.disks = systemDisks(root + "sys/block");

    std::vector<PciDevice> pci;
    const std::string bus = root + "sys/bus/pci/devices/";
    // entries sorts the folder names, so the PCI list and every "first" match below follow that
    // order.
    for (const std::string& name : entries(bus)) {
        PciDevice d;
        if (readPci(bus + name, d)) pci.push_back(d);
    }
    h.networkCard = bootAdapter(root, pci, mac);
    for (const PciDevice& d : pci)
        if ((d.cls >> 8) == 0x0300) {
            h.video = d.code;
            break;
        }
    if (h.video.empty())
        for (const PciDevice& d : pci)
            if ((d.cls >> 16) == 0x03) {
                h.video = d.code;
                break;
            }
    // Only a RAID bus controller counts: SATA (0x0106), SAS (0x0107) and NVMe (0x0108)
    // controllers do not, even where their firmware could build an array.
    h.raid = std::any_of(pci.begin(), pci.end(), [](const PciDevice& d) { return (d.cls >> 8) == 0x0104; });

    // uefi is true exactly when this folder exists under root.
    h.uefi = exists(root + "sys/firmware/efi");
    if (h.uefi) {
        // Four bytes of attributes, then the variable's one byte.
        const std::string var = readAll(
            root + "sys/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c", 64);
        // A missing variable reads as "" and leaves secureBoot unset; otherwise the last byte read
        // decides, and it is true only when that byte is 1.
        if (var.size() >= 5) h.secureBoot = var.back() == 1;
    }
    return h;
}

} // namespace kes::agent
