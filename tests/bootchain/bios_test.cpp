// The network boot road of a PC with legacy BIOS firmware (SeaBIOS): scanned with the hardware
// its registration must report (an e1000 card, the standard VGA, AHCI and NVMe disks, SMBIOS
// maker, model and serial), then processed with a virtio card and a raw disk file.
#include "tests/bootchain/bootchain.h"

namespace kes::bootchain {
namespace {

// The road of one PC: found by a scan, registered by its agent with its own hardware and what
// was typed at its prompt screen, then (known, with no work) sent to its own disk; assigned to
// a clone profile, booted into the agent that writes the image and powers the machine off;
// then disposed of by a disposal profile the same way.
TEST_F(BootChainTest, ScanCloneAndDisposeThroughTheAgent) {
    // 1. A scan: the machine boots from the network into the agent's registration, which
    //    reads its hardware and shows the prompt screen; what is typed there on the serial
    //    line becomes its contact and location. It restarts, and having no work is sent to
    //    its own disk, whose boot sector shows it ran.
    {
        SiteSettings settings;
        ASSERT_EQ(engine->GetINIFile(settings), 0);
        settings.setPromptContact(QStringLiteral("Nobody yet"));
        settings.setPromptComments(QStringLiteral("Scanned in the lab"));
        settings.setPromptTimeout(3);
        ASSERT_EQ(engine->PutINIFile(settings), 0);
    }
    std::int32_t key = 0;
    ASSERT_NO_FATAL_FAILURE(scanAndRegister(
        Firmware::Bios,
        QStringLiteral("machine 52:54:00:4b:45:01 (e1000, standard VGA, AHCI and NVMe disks, "
                       "%1 MB)")
            .arg(kScannedMemoryMB),
        "Alice Example\rLab room 3\r\r", key));
    {
        SystemRecord r;
        SystemDiffRecord d;
        std::uint8_t mode = ClientMode::Read;
        ASSERT_EQ(engine->GetFullClientDetails(key, r, mode, d), 0);
        EXPECT_EQ(r.Address(), hardwareAddressText(kVmMac));
        EXPECT_EQ(r.SerialNumber(), QLatin1String(kScannedSerial));
        EXPECT_EQ(r.Model(), QStringLiteral("%1 %2").arg(QLatin1String(kScannedMaker),
                                                         QLatin1String(kScannedProduct)));
        EXPECT_EQ(int(r.RamSize()), kScannedMemoryMB);
        EXPECT_EQ(int(r.DiskSize()), 128) << "the larger disk, in MB";
        EXPECT_EQ(r.NetworkCard(), QStringLiteral("8086100E")) << "e1000";
        EXPECT_EQ(r.Video(), QStringLiteral("12341111")) << "the standard VGA";
        EXPECT_EQ(r.Contact(), QStringLiteral("Alice Example"));
        EXPECT_EQ(r.Location(), QStringLiteral("Lab room 3"));
        EXPECT_EQ(r.Comment(), QStringLiteral("Scanned in the lab")) << "the default, kept";
        const std::vector<DiskInfo> disks = engine->systemDisks(key);
        ASSERT_EQ(disks.size(), 2u);
        std::map<qint64, DiskInfo> bySize;
        for (const DiskInfo& d : disks)
            bySize[d.size] = d;
        EXPECT_TRUE(bySize.count(64 << 20)) << "the AHCI disk";
        ASSERT_TRUE(bySize.count(128 << 20)) << "the NVMe disk";
        EXPECT_EQ(bySize[128 << 20].serial, QLatin1String(kScannedNvmeSerial));
        EXPECT_EQ(engine->systemFirmware(key).value(QStringLiteral("uefi")), false);
        say(QStringLiteral("the record: serial %1, model %2, %3 MB, disk %4 MB, adapter %5, "
                           "video %6, BIOS %7, contact \"%8\", location \"%9\"")
                .arg(r.SerialNumber(), r.Model())
                .arg(r.RamSize())
                .arg(r.DiskSize())
                .arg(r.NetworkCard(), r.Video(), r.BiosLevel(), r.Contact(), r.Location()));
        for (const DiskInfo& d : disks)
            say(QStringLiteral("  disk %1: %2 bytes, %3, serial %4")
                    .arg(d.device)
                    .arg(d.size)
                    .arg(d.model, d.serial));
    }
    // The compatibility check reads the hardware the agent reported.
    {
        const std::int32_t tooBig = addProfile(QStringLiteral("Needs 1 GB"), 1, {}, 1024);
        const std::int32_t fits = addProfile(QStringLiteral("Needs 512 MB"), 1, {}, 512);
        std::int32_t k = key, p = tooBig;
        EXPECT_EQ(engine->ClientIsCompatibleWithProfile(k, p), EngineCode::Incompatible);
        k = key;
        p = fits;
        EXPECT_EQ(engine->ClientIsCompatibleWithProfile(k, p), EngineCode::Compatible);
        say(QStringLiteral("compatibility: a profile needing 1024 MB is refused (12), one "
                           "needing 512 MB accepted (11)"));
    }
    {
        VirtualMachine vm(disk, dir.path() + QStringLiteral("/serial-known.log"), Shape::Scanned,
                          dir.path() + QStringLiteral("/nvme.raw"));
        const auto started = Clock::now();
        ASSERT_TRUE(vm.start());
        const bool ownDisk = vm.waitForSerial(kOwnDiskMarker, 150s);
        vm.stop();
        ASSERT_TRUE(ownDisk) << "serial console:\n" << vm.serial().toStdString();
        say(QStringLiteral("known and without work: sent to its own disk, which booted after "
                           "%1 s")
                .arg(secondsSince(started)));
    }
    EXPECT_TRUE(drainScanned().empty()) << "a known PC is not entered again";
    EXPECT_EQ(engine->bootService().agentScripts(), 1u) << "the registration's";
    ASSERT_EQ(engine->StopScan(), 0);

    // The system powers off when its job is done.
    {
        SystemRecord r;
        SystemDiffRecord d;
        std::uint8_t mode = ClientMode::Read;
        ASSERT_EQ(engine->GetFullClientDetails(key, r, mode, d), 0);
        r.setForcedRestart(2);
        ASSERT_EQ(engine->PutFullClientDetails(key, r, d), 0);
    }

    // 2. A clone profile whose final image is a 64 MiB disk: random, text-like and zero
    //    stretches, so that a chunk skipped, misplaced or left as it was shows.
    QByteArray source;
    std::int32_t clone = 0;
    ASSERT_NO_FATAL_FAILURE(cloneProfile(clone, source));
    ASSERT_NO_FATAL_FAILURE(runJob(key, clone, QStringLiteral("clone")));
    EXPECT_TRUE(diskFile() == source) << "the disk file is not the image";
    say(QStringLiteral("the disk file equals the image (%1 bytes)").arg(source.size()));

    // 3. A disposal profile: the pattern's last pass is on every byte, read back.
    QFile pattern(base() + QStringLiteral("/ZBSCRUBL.GTF"));
    ASSERT_TRUE(pattern.open(QIODevice::WriteOnly | QIODevice::Truncate));
    pattern.write("Version=1\nPass=Byte A5\nPass=Pattern 4B455354 Verify\n");
    pattern.close();
    const std::int32_t dispose =
        addProfile(QStringLiteral("Lab disposal"), 6,
                   QStringLiteral("\\\\%1\\KST\\ZBSCRUBL.GTF").arg(engine->currentServer()));
    ASSERT_NO_FATAL_FAILURE(runJob(key, dispose, QStringLiteral("disposal")));
    const QByteArray after = diskFile();
    EXPECT_TRUE(after == QByteArray("KEST").repeated(after.size() / 4))
        << "the disk file does not hold the pattern";
    const QJsonObject kept = engine->systemDisposal(key);
    EXPECT_EQ(kept.value(QStringLiteral("passes")).toInt(), 2);
    EXPECT_TRUE(kept.value(QStringLiteral("verified")).toBool());
    say(QStringLiteral("the disk file holds the disposal pattern"));
    // Its signed certificate.
    QStringList certificates;
    QString publicKey;
    ASSERT_EQ(engine->GetDisposalCertificates(key, certificates, publicKey), 0);
    ASSERT_EQ(certificates.size(), 1);
    QFile pem(publicKey);
    ASSERT_TRUE(pem.open(QIODevice::ReadOnly));
    const evidence::Checked certificate =
        evidence::checkSignedRecord(certificates.front(), pem.readAll());
    ASSERT_TRUE(certificate.ok) << qPrintable(certificate.reason);
    EXPECT_EQ(certificate.record.value(QStringLiteral("result")).toString(),
              QLatin1String(evidence::kDisposed));
    for (const QString& line : evidence::recordLines(certificate.record))
        say(QStringLiteral("  certificate: ") + line);
    // The registration, then one handover each for the two jobs.
    EXPECT_EQ(engine->bootService().agentScripts(), 3u);
}

} // namespace
} // namespace kes::bootchain
