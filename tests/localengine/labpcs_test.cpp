// The serial numbers of the lab's PCs: each PC keeps its own whatever lab run plays it, and two
// labs started at different first addresses never give two PCs, or two disks, one serial.
#include "lab/labpcs.h"

#include <gtest/gtest.h>

#include <QSet>

namespace kes::lab {
namespace {

HardwareAddress address(const char* text) {
    const auto parsed = parseHardwareAddress(QString::fromLatin1(text));
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(HardwareAddress{});
}

TEST(LabPcs, SerialsFollowTheHardwareAddress) {
    const struct {
        const char* first;
        std::uint64_t offset;
        const char* pc;
        const char* disk;
    } cases[] = {
        {"020000000001", 0, "LAB-000001", "LABDISK-000001"},
        {"020000000001", 5, "LAB-000006", "LABDISK-000006"},
        {"020000000011", 0, "LAB-000011", "LABDISK-000011"},
        {"0200000A0B0C", 0, "LAB-0A0B0C", "LABDISK-0A0B0C"},
        {"0200000000FF", 1, "LAB-000100", "LABDISK-000100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(pcSerial(address(c.first), c.offset), QString::fromLatin1(c.pc));
        EXPECT_EQ(diskSerial(address(c.first), c.offset), QString::fromLatin1(c.disk));
    }
}

TEST(LabPcs, TwoLabsAtDifferentAddressesShareNoSerial) {
    QSet<QString> pcs, disks;
    for (const char* first : {"020000000001", "020000000011", "020000000021"})
        for (std::uint64_t offset = 0; offset < 6; ++offset) {
            pcs.insert(pcSerial(address(first), offset));
            disks.insert(diskSerial(address(first), offset));
        }
    EXPECT_EQ(pcs.size(), 18);
    EXPECT_EQ(disks.size(), 18);
}

} // namespace
} // namespace kes::lab
