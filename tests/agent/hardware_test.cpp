// The PC's hardware as the agent reads it from a fake tree of the kernel's files.
#include "agent/hardware.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kes::agent {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// One SMBIOS structure: header, formatted area of `length` bytes, strings, double NUL.
Bytes structure(std::uint8_t type, std::uint8_t length, std::vector<std::pair<int, int>> set = {},
                const std::string& strings = std::string("Acme\0" "1.02", 9)) {
    // The body starts as 0x11 filler, so unset bytes are neither 0 nor 0xFF. Bytes 2 and 3 hold
    // the handle 0x1234 in little-endian order, and set then overrides single bytes by offset.
    // With the default 9 bytes of strings, the result is length + 11 bytes.
    Bytes s(length, 0x11);
    s[0] = type;
    s[1] = length;
    s[2] = 0x34;
    s[3] = 0x12;
    for (const auto& [at, value] : set)
        s[static_cast<std::size_t>(at)] = static_cast<std::uint8_t>(value);
    s.insert(s.end(), strings.begin(), strings.end());
    s.push_back(0); // the last string's end (or the empty set's first NUL)
    s.push_back(0); // the end of the set
    return s;
}

// Concatenates the structures, in order, into one table.
Bytes join(std::vector<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A type 0 structure with the EC major byte at offset 0x16 and the minor byte at 0x17. The default
// length 0x18 ends just after them, while 0x14 leaves both outside the structure.
Bytes bios(int ecMajor, int ecMinor, std::uint8_t length = 0x18) {
    return structure(0, length, {{0x16, ecMajor}, {0x17, ecMinor}}, std::string("Acme\0" "1.02", 9));
}

TEST(SmbiosTest, EcLevelOnlyFromAWholeBiosInformationStructure) {
    // 0x1B formatted bytes, then "Acme", "M-200" and "S1" with their NULs (13 bytes), then the
    // closing NUL, which makes 0x1B + 15 bytes in all.
    const Bytes system = structure(1, 0x1B, {}, std::string("Acme\0" "M-200\0" "S1", 13));
    Bytes truncated = join({system, bios(1, 5)});
    // Keeps only 0x10 bytes of the BIOS structure, though its header claims 0x18 bytes plus its
    // strings.
    truncated.resize(system.size() + 0x10); // the BIOS structure runs past the end
    Bytes noStrings = system;
    // Keeps the formatted area and "Acme\0M", so no double NUL ever closes the string set.
    noStrings.resize(0x1B + 6); // the strings of the first structure never end
    // Type 0 with a length byte of 0, below the 4-byte header itself.
    Bytes zeroLength = {0, 0, 0, 0, 0, 0, 0, 0};
    // The level is major.minor in decimal. Type 127 ends the table, so the BIOS structure after it
    // is not used, and three bytes are fewer than one header.
    const struct {
        const char* name;
        Bytes table;
        std::string level;
    } cases[] = {
        {"after another structure", join({system, bios(1, 5)}), "1.5"},
        {"two-digit minor", join({bios(2, 17)}), "2.17"},
        {"zero is a level", join({bios(0, 0)}), "0.0"},
        {"0xFF means none", join({bios(0xFF, 0xFF)}), ""},
        {"minor 0xFF means none", join({bios(3, 0xFF)}), ""},
        {"structure too short for the EC bytes", join({bios(1, 5, 0x14)}), ""},
        {"structure runs past the end", truncated, ""},
        {"strings of the structure before never end", noStrings, ""},
        {"structure length below its header", zeroLength, ""},
        {"end-of-table before the BIOS", join({structure(127, 4, {}, ""), bios(1, 5)}), ""},
        {"empty table", {}, ""},
        {"three bytes", {0, 0x18, 0}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ecLevelFromSmbios(c.table), c.level) << c.name;
}

TEST(DmiTextTest, TrimsBlanksAndEmptiesPlaceholders) {
    // Surrounding blanks are trimmed, and known placeholder texts become empty in any letter case.
    // "PC-0123456789" and "Default string 2" show that a placeholder must be the whole text, not
    // just a part of it.
    const std::pair<std::string, std::string> cases[] = {
        {"  Acme Computers \n", "Acme Computers"},
        {"To be filled by O.E.M.\n", ""},
        {"TO BE FILLED BY O.E.M.", ""},
        {"Default string\n", ""},
        {"System Serial Number\n", ""},
        {"Not Specified\n", ""},
        {"0123456789\n", ""},
        {"   \n", ""},
        {"\t\n", ""},
        {"", ""},
        {"PC-0123456789\n", "PC-0123456789"},
        {"Default string 2\n", "Default string 2"},
    };
    for (const auto& [raw, text] : cases)
        EXPECT_EQ(dmiText(raw), text) << raw;
}

// Each test gets a fresh temporary directory that stands for the file system's root, passed to
// readHardware through root().
class HardwareTest : public ::testing::Test {
public:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kes-hw-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so afterwards pattern holds the created
        // directory's path.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Missing parent directories are created, so any sysfs or procfs path can be written in one
    // call.
    void put(const std::string& relative, const std::string& content) const {
        const fs::path p = dir_ / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    void putBytes(const std::string& relative, const Bytes& content) const {
        put(relative, std::string(content.begin(), content.end()));
    }
    void pci(const std::string& address, const std::string& cls, const std::string& vendor,
             const std::string& device) const {
        // Each value is written as one line, with 0x and a newline, the way the kernel's files
        // show it.
        const std::string base = "sys/bus/pci/devices/" + address + "/";
        put(base + "class", cls + "\n");
        put(base + "vendor", vendor + "\n");
        put(base + "device", device + "\n");
    }
    // A network interface whose device link leads to a PCI device, as the kernel has it.
    void nic(const std::string& iface, const std::string& address, const std::string& mac) const {
        put("sys/class/net/" + iface + "/address", mac + "\n");
        // From sys/class/net/<iface>/, the three ../ steps reach sys/, so the link resolves to
        // sys/bus/pci/devices/<address>.
        fs::create_symlink("../../../bus/pci/devices/" + address,
                           dir_ / ("sys/class/net/" + iface + "/device"));
    }
    std::string root() const { return dir_.string() + "/"; }

    fs::path dir_;
};

// The MAC "525400123456" matches eth0, so its PCI device 0000:00:03.0 gives the network card as
// vendor and device in upper-case hex without 0x.
TEST_F(HardwareTest, ReadsAWholePc) {
    put("sys/class/dmi/id/product_serial", "  PC-4711 \n");
    put("sys/class/dmi/id/sys_vendor", "Acme Computers\n");
    put("sys/class/dmi/id/product_name", "M-200 Tower\n");
    put("sys/class/dmi/id/bios_version", "2.10\n");
    putBytes("sys/firmware/dmi/tables/DMI", join({bios(1, 5), structure(127, 4, {}, "")}));
    // The block size is hex: 8000000 means 0x8000000 bytes, 128 MiB. memory2 is offline, so three
    // blocks count.
    put("sys/devices/system/memory/block_size_bytes", "8000000\n");
    for (int i = 0; i < 4; ++i)
        put("sys/devices/system/memory/memory" + std::to_string(i) + "/online", i == 2 ? "0\n" : "1\n");
    put("proc/meminfo", "MemTotal:        8039544 kB\nMemFree:  1000 kB\n");
    // A count of 512-byte sectors; the expected disk size is this number times 512.
    put("sys/block/sda/size", "1000215216\n");
    put("sys/block/sda/device/model", "M-SSD\n");
    put("sys/block/sda/device/serial", "S1\n");
    pci("0000:00:02.0", "0x030000", "0x1af4", "0x1050");
    pci("0000:00:03.0", "0x020000", "0x8086", "0x100e");
    // Class 0x010601 is a SATA controller, as a later case names it, so raid stays false.
    pci("0000:00:1f.2", "0x010601", "0x8086", "0x2922");
    nic("eth0", "0000:00:03.0", "52:54:00:12:34:56");
    fs::create_directories(dir_ / "sys/firmware/efi/efivars");
    // After four leading bytes, the last byte is the SecureBoot value, as the cases of
    // UefiAndSecureBoot show.
    put("sys/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c",
        std::string("\x06\0\0\0\x01", 5));

    const Hardware h = readHardware(root(), "525400123456");
    EXPECT_EQ(h.serial, "PC-4711");
    EXPECT_EQ(h.manufacturer, "Acme Computers");
    EXPECT_EQ(h.model, "M-200 Tower");
    EXPECT_EQ(h.biosLevel, "2.10");
    EXPECT_EQ(h.ecLevel, "1.5");
    EXPECT_EQ(h.ramMB, 3u * 128); // three online blocks of 128 MiB, not meminfo
    ASSERT_EQ(h.disks.size(), 1u);
    EXPECT_EQ(h.disks[0].device, "/dev/sda");
    EXPECT_EQ(h.disks[0].size, 1000215216ull * 512);
    EXPECT_EQ(h.disks[0].serial, "S1");
    EXPECT_EQ(h.networkCard, "8086100E");
    EXPECT_EQ(h.video, "1AF41050");
    EXPECT_FALSE(h.raid);
    EXPECT_TRUE(h.uefi);
    EXPECT_EQ(h.secureBoot, std::optional<bool>(true));
}

// With none of the files present, every field keeps its empty value, and secureBoot holds no value
// rather than false.
TEST_F(HardwareTest, AnEmptyTreeTellsNothing) {
    const Hardware h = readHardware(root(), "525400123456");
    EXPECT_EQ(h.serial, "");
    EXPECT_EQ(h.manufacturer, "");
    EXPECT_EQ(h.model, "");
    EXPECT_EQ(h.biosLevel, "");
    EXPECT_EQ(h.ecLevel, "");
    EXPECT_EQ(h.ramMB, 0u);
    EXPECT_TRUE(h.disks.empty());
    EXPECT_EQ(h.networkCard, "");
    EXPECT_EQ(h.video, "");
    EXPECT_FALSE(h.raid);
    EXPECT_FALSE(h.uefi);
    EXPECT_FALSE(h.secureBoot.has_value());
}

// 40 characters are cut to 32, the control characters 0x01 and 0x7F are dropped from inside the
// text, and a placeholder becomes empty; readHardware is called here without a MAC.
TEST_F(HardwareTest, DmiTextsAreCutToTheRecordAndLoseControlCharacters) {
    put("sys/class/dmi/id/product_serial", std::string(40, 'S') + "\n");
    put("sys/class/dmi/id/product_name", "M-\x01" "200\x7f\n");
    put("sys/class/dmi/id/bios_version", "To be filled by O.E.M.\n");
    const Hardware h = readHardware(root());
    EXPECT_EQ(h.serial, std::string(32, 'S'));
    EXPECT_EQ(h.model, "M-200");
    EXPECT_EQ(h.biosLevel, "");
}

TEST_F(HardwareTest, MemoryFromOnlineBlocksElseMemTotalRoundedUpTo64MB) {
    // 8039544 kB is about 7851.1 MiB, rounded up to 123 × 64 = 7872, and 4194304 kB is exactly
    // 4096. 1000000 kB is about 976.6, giving 1024. With 0x40000000, 1 GiB per block, two online
    // blocks give 2048 despite the gap before memory8. 67108864 kB is 65536 MiB, clamped to 32767.
    const struct {
        const char* name;
        std::function<void(const HardwareTest&)> make;
        std::uint32_t ramMB;
    } cases[] = {
        {"meminfo only, rounded up",
         [](const HardwareTest& t) { t.put("proc/meminfo", "MemTotal:        8039544 kB\n"); },
         7872},
        {"meminfo exactly 4 GiB",
         [](const HardwareTest& t) { t.put("proc/meminfo", "MemFree: 5 kB\nMemTotal: 4194304 kB\n"); },
         4096},
        {"blocks win over meminfo",
         [](const HardwareTest& t) {
             t.put("proc/meminfo", "MemTotal:        8039544 kB\n");
             t.put("sys/devices/system/memory/block_size_bytes", "0x40000000\n");
             t.put("sys/devices/system/memory/memory0/online", "1\n");
             t.put("sys/devices/system/memory/memory8/online", "1\n");
             t.put("sys/devices/system/memory/memory9/online", "0\n");
         },
         2048},
        {"no block online: meminfo",
         [](const HardwareTest& t) {
             t.put("proc/meminfo", "MemTotal:        1000000 kB\n");
             t.put("sys/devices/system/memory/block_size_bytes", "8000000\n");
             t.put("sys/devices/system/memory/memory0/online", "0\n");
         },
         1024},
        {"block size not hex: meminfo",
         [](const HardwareTest& t) {
             t.put("proc/meminfo", "MemTotal:        1000000 kB\n");
             t.put("sys/devices/system/memory/block_size_bytes", "lots\n");
             t.put("sys/devices/system/memory/memory0/online", "1\n");
         },
         1024},
        {"more than the record holds",
         [](const HardwareTest& t) { t.put("proc/meminfo", "MemTotal:  67108864 kB\n"); },
         32767},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty tree, so files from the case before cannot leak into it.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        c.make(*this);
        EXPECT_EQ(readHardware(root()).ramMB, c.ramMB) << c.name;
    }
}

TEST_F(HardwareTest, PciAdapterVideoAndRaid) {
    // The mac argument picks among Ethernet adapters. With no match, the first Ethernet device by
    // PCI address wins: 0000:00:03.0, although 0000:00:04.0 was written first, and the wireless
    // class 0x028000 is passed over.
    const struct {
        const char* name;
        std::function<void(const HardwareTest&)> make;
        std::string mac, networkCard, video;
        bool raid;
    } cases[] = {
        {"the adapter booted from, by its address, among two",
         [](const HardwareTest& t) {
             t.pci("0000:00:03.0", "0x020000", "0x8086", "0x100e");
             t.pci("0000:00:04.0", "0x020000", "0x10ec", "0x8168");
             t.nic("eth0", "0000:00:03.0", "52:54:00:00:00:01");
             t.nic("eth1", "0000:00:04.0", "52:54:00:00:00:02");
         },
         "525400000002", "10EC8168", "", false},
        {"no adapter has the address: the first Ethernet device",
         [](const HardwareTest& t) {
             t.pci("0000:00:04.0", "0x020000", "0x10ec", "0x8168");
             t.pci("0000:00:03.0", "0x020000", "0x8086", "0x100e");
             t.pci("0000:00:01.0", "0x028000", "0x8086", "0x24fd"); // wireless, not Ethernet
             t.nic("eth1", "0000:00:04.0", "52:54:00:00:00:02");
         },
         "52540000AAAA", "8086100E", "", false},
        {"VGA preferred over another display controller",
         [](const HardwareTest& t) {
             // The 3D controller has the lower address, yet the VGA device wins.
             t.pci("0000:00:02.0", "0x030200", "0x10de", "0x1234");
             t.pci("0000:00:05.0", "0x030000", "0x1af4", "0x1050");
         },
         "", "", "1AF41050", false},
        {"only a 3D controller",
         [](const HardwareTest& t) { t.pci("0000:01:00.0", "0x030200", "0x10de", "0x1eb8"); },
         "", "", "10DE1EB8", false},
        {"a RAID bus controller",
         [](const HardwareTest& t) { t.pci("0000:00:1f.2", "0x010400", "0x8086", "0x2826"); },
         "", "", "", true},
        {"SATA, SAS and NVMe controllers are no RAID",
         [](const HardwareTest& t) {
             // Classes 0x0106, 0x0107 and 0x0108 leave raid false, unlike 0x0104 in the case
             // before.
             t.pci("0000:00:1f.2", "0x010601", "0x8086", "0x2922");
             t.pci("0000:02:00.0", "0x010700", "0x1000", "0x0097");
             t.pci("0000:03:00.0", "0x010802", "0x144d", "0xa808");
         },
         "", "", "", false},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        c.make(*this);
        const Hardware h = readHardware(root(), c.mac);
        EXPECT_EQ(h.networkCard, c.networkCard) << c.name;
        EXPECT_EQ(h.video, c.video) << c.name;
        EXPECT_EQ(h.raid, c.raid) << c.name;
    }
}

TEST_F(HardwareTest, UefiAndSecureBoot) {
    const std::string var =
        "sys/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c";
    // The variable holds four leading bytes and then the value byte: 1 gives true and 0 gives
    // false. A missing value byte or missing file gives no value. In these cases uefi follows
    // whether the efivars directory exists.
    const struct {
        const char* name;
        bool efi;
        const char* variable; // nullptr: no variable
        std::size_t length;
        bool uefi;
        std::optional<bool> secureBoot;
    } cases[] = {
        {"on", true, "\x06\0\0\0\x01", 5, true, true},
        {"off", true, "\x06\0\0\0\x00", 5, true, false},
        {"variable absent", true, nullptr, 0, true, std::nullopt},
        {"variable without its value", true, "\x06\0\0\0", 4, true, std::nullopt},
        {"legacy BIOS", false, nullptr, 0, false, std::nullopt},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        if (c.efi) fs::create_directories(dir_ / "sys/firmware/efi/efivars");
        // The explicit length keeps the embedded NULs, which a plain C string would cut at the
        // first one.
        if (c.variable) put(var, std::string(c.variable, c.length));
        const Hardware h = readHardware(root());
        EXPECT_EQ(h.uefi, c.uefi) << c.name;
        EXPECT_EQ(h.secureBoot, c.secureBoot) << c.name;
    }
}

} // namespace
} // namespace kes::agent
