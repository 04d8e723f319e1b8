// The network boot road of a PC with UEFI firmware (OVMF, Secure Boot off): the firmware's own
// network boot fetches ipxe.efi, which chains to the per-address script. Scanned with AHCI and
// NVMe disks (its e1000 card booting with QEMU's iPXE ROM) and registered through its agent,
// then cloned onto a disk on NVMe (its virtio card booting with OVMF's own PXE).
#include "tests/bootchain/bootchain.h"

namespace kes::bootchain {
namespace {

// The boot environment without the signed chain (its kernel and initramfs only): UEFI PCs
// are then handed ipxe.efi, the road this test proves; the Secure Boot path proves the other.
class UefiIpxeTest : public BootChainTest {
protected:
    void prepareNetwork() override {
        if (const QString why = firmwareMissing(Firmware::Uefi); !why.isEmpty())
            GTEST_SKIP() << "skipped: " << qPrintable(why);
        bootFiles = dir.path() + QStringLiteral("/bootenv");
        ASSERT_TRUE(QDir().mkpath(bootFiles));
        for (const char* file : {"vmlinuz", "initrd.img"})
            ASSERT_TRUE(QFile::link(QStringLiteral(KES_BOOTENV_DIR "/") + QLatin1String(file),
                                    bootFiles + u'/' + QLatin1String(file)));
    }
    QByteArray dnsmasqLog() const {
        QFile f(base() + QStringLiteral("/boot/dnsmasq.log"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

TEST_F(UefiIpxeTest, ScanAndCloneThroughTheAgent) {
    // 1. A scan: the UEFI machine boots into the agent's registration; the prompt screen is
    //    answered on the serial line and the machine restarts.
    std::int32_t key = 0;
    ASSERT_NO_FATAL_FAILURE(scanAndRegister(
        Firmware::Uefi,
        QStringLiteral("UEFI machine 52:54:00:4b:45:01 (OVMF, e1000, AHCI and NVMe disks)"),
        "\r\r\r", key));
    ASSERT_EQ(engine->StopScan(), 0);
    {
        SystemRecord r;
        SystemDiffRecord d;
        std::uint8_t mode = ClientMode::Read;
        ASSERT_EQ(engine->GetFullClientDetails(key, r, mode, d), 0);
        EXPECT_EQ(r.Address(), hardwareAddressText(kVmMac));
        EXPECT_EQ(r.SerialNumber(), QLatin1String(kScannedSerial));
        std::map<qint64, DiskInfo> bySize;
        for (const DiskInfo& disk : engine->systemDisks(key))
            bySize[disk.size] = disk;
        EXPECT_TRUE(bySize.count(64 << 20)) << "the AHCI disk";
        ASSERT_TRUE(bySize.count(128 << 20)) << "the NVMe disk";
        EXPECT_EQ(bySize[128 << 20].serial, QLatin1String(kScannedNvmeSerial));
        const QJsonObject firmware = engine->systemFirmware(key);
        EXPECT_EQ(firmware.value(QStringLiteral("uefi")), true);
        EXPECT_EQ(firmware.value(QStringLiteral("secureBoot")), false);
        say(QStringLiteral("the record: serial %1, %2 disks, firmware UEFI %3, Secure Boot %4")
                .arg(r.SerialNumber())
                .arg(bySize.size())
                .arg(firmware.value(QStringLiteral("uefi")).toBool() ? "yes" : "no",
                     firmware.value(QStringLiteral("secureBoot")).toBool() ? "on" : "off"));
        r.setForcedRestart(2); // powers off when its job is done
        ASSERT_EQ(engine->PutFullClientDetails(key, r, d), 0);
    }

    // 2. A clone onto the disk file, now on NVMe.
    QByteArray source;
    std::int32_t clone = 0;
    ASSERT_NO_FATAL_FAILURE(cloneProfile(clone, source));
    ASSERT_NO_FATAL_FAILURE(
        runJob(key, clone, QStringLiteral("UEFI clone"), Shape::JobNvme, Firmware::Uefi));
    {
        // The scanned machine's card boots with QEMU's iPXE ROM; the job's machine with the
        // firmware's own PXE, which asks for the UEFI loader.
        const QByteArray log = dnsmasqLog();
        EXPECT_TRUE(log.contains("sent /usr/lib/ipxe/ipxe.efi to 10.77.0."))
            << "no ipxe.efi sent:\n" << log.toStdString();
        EXPECT_FALSE(log.contains("undionly.kpxe to ")) << "a BIOS loader sent:\n"
                                                        << log.toStdString();
        say(QStringLiteral("the job's machine booted through the firmware's PXE and ipxe.efi"));
    }
    EXPECT_TRUE(diskFile() == source) << "the NVMe disk file is not the image";
    say(QStringLiteral("the NVMe disk file equals the image (%1 bytes)").arg(source.size()));
    EXPECT_EQ(engine->bootService().agentScripts(), 2u) << "the registration's and the clone's";
}

} // namespace
} // namespace kes::bootchain
