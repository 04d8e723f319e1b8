// The agent's disk inventory: the machine's disks from a sysfs tree, and files as disks.
#include "agent/disks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kes::agent {
namespace {

namespace fs = std::filesystem;

// Fixture giving each test its own fresh temporary folder; the tests build a small fake sysfs tree
// or disk image files in it, and the folder is removed after each test.
class DisksTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kes-disks-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX of the buffer in place and returns null on failure,
        // so dir_ is taken from the changed string only after the check.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writes content to a path below dir_, creating missing parent folders first; the temporary
    // ofstream is flushed and closed at the end of the statement.
    void put(const std::string& relative, const std::string& content) {
        const fs::path p = dir_ / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }

    fs::path dir_;
};

TEST_F(DisksTest, ListsWholeDisksWithModelAndSerialFromSysfs) {
    // A SATA disk: serial only in its unit serial page (4 header bytes, padded serial).
    put("block/sda/size", "1953525168\n");
    // The trailing space here is absent from the expected model, so the listing is expected to
    // trim it.
    put("block/sda/device/model", "WDC WD10EZEX-08W \n");
    // The explicit length 4 keeps the embedded zero bytes, which a plain literal would cut at the
    // first NUL; the expected serial has the leading spaces and the newline removed.
    put("block/sda/device/vpd_pg80", std::string("\0\x80\0\x14", 4) + "    WD-WCC6Y1234567\n");
    // An NVMe disk: serial in the device folder.
    put("block/nvme0n1/size", "1000215216\n");
    put("block/nvme0n1/device/model", "Samsung SSD 970\n");
    put("block/nvme0n1/device/serial", "  S4EWNX0R123456  \n");
    // A virtual disk: neither; its WWID stands in.
    put("block/vda/size", "2097152\n");
    // This disk has no model file, so its expected model is the empty string.
    put("block/vda/device/wwid", "virtio-0001\n");
    // Not disks to work on.
    put("block/loop0/size", "2048\n");
    put("block/sr0/size", "2048\n");
    put("block/ram0/size", "8192\n");
    // The size of 0 shows this entry is excluded from the expected list.
    put("block/sdb/size", "0\n"); // a card reader without a card
    put("block/sdb/removable", "1\n");

    // Eight entries are written under block, and only three are expected back.
    std::vector<Disk> disks = systemDisks((dir_ / "block").string());
    // Sorting by device makes the check independent of the order in which the folders are listed.
    std::sort(disks.begin(), disks.end(),
              [](const Disk& a, const Disk& b) { return a.device < b.device; });
    ASSERT_EQ(disks.size(), 3u);
    // Sizes are the sysfs size value times 512, e.g. 2097152 × 512 = 1073741824 bytes for vda.
    const struct {
        const char* device;
        std::uint64_t size;
        const char* model;
        const char* serial;
    } expected[] = {
        {"/dev/nvme0n1", 1000215216ull * 512, "Samsung SSD 970", "S4EWNX0R123456"},
        {"/dev/sda", 1953525168ull * 512, "WDC WD10EZEX-08W", "WD-WCC6Y1234567"},
        {"/dev/vda", 2097152ull * 512, "", "virtio-0001"},
    };
    // After sorting, "/dev/nvme0n1" < "/dev/sda" < "/dev/vda", which is the order of expected.
    for (std::size_t i = 0; i < disks.size(); ++i) {
        SCOPED_TRACE(expected[i].device);
        EXPECT_EQ(disks[i].device, expected[i].device);
        EXPECT_EQ(disks[i].size, expected[i].size);
        EXPECT_EQ(disks[i].model, expected[i].model);
        EXPECT_EQ(disks[i].serial, expected[i].serial);
    }
}

// An option is a file path optionally followed by comma-separated key=value pairs; the size comes
// from the file's length, here 12345 bytes.
TEST_F(DisksTest, AFileIsADiskOfItsSize) {
    put("disk.img", std::string(12345, 'x'));
    // A zero-length file is expected to be rejected with an error mentioning "empty".
    put("empty.img", "");
    const std::string file = (dir_ / "disk.img").string();
    const struct {
        std::string option;
        bool ok;
        std::string serial, model, errorHas;
    } cases[] = {
        {file + ",serial=SN 1,model=Lab Disk", true, "SN 1", "Lab Disk", ""},
        {file + ",model=M", true, "", "M", ""},
        {file, true, "", "", ""},
        {file + ",colour=blue", false, "", "", "colour=blue"},
        {(dir_ / "missing.img").string(), false, "", "", "Cannot open"},
        {(dir_ / "empty.img").string(), false, "", "", "empty"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.option);
        Disk d;
        std::string error;
        // On a mismatch the error text is printed to help diagnose the case.
        ASSERT_EQ(parseDiskOption(k.option, d, error), k.ok) << error;
        if (k.ok) {
            EXPECT_EQ(d.device, file);
            EXPECT_EQ(d.size, 12345u);
            EXPECT_EQ(d.serial, k.serial);
            EXPECT_EQ(d.model, k.model);
        } else {
            // Each failing case only requires a substring; an unknown key is expected to be named
            // verbatim, e.g. "colour=blue".
            EXPECT_NE(error.find(k.errorHas), std::string::npos) << error;
        }
    }
}

} // namespace
} // namespace kes::agent
