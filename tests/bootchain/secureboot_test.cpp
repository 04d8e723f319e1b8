// The network boot road of a PC with Secure Boot on (OVMF's Secure Boot build with the keys
// PCs are sold with, none of ours): the firmware loads Debian's shim, signed by the UEFI CA,
// which loads Debian's signed network GRUB, which reads the PC's configuration from the
// engine over TFTP and starts Debian's signed kernel. Scanned and registered through the
// agent (which must report Secure Boot on), then disposed of.
#include "tests/bootchain/bootchain.h"

namespace kes::bootchain {
namespace {

TEST_F(BootChainTest, SecureBootScanAndDisposeThroughTheSignedChain) {
    if (const QString why = firmwareMissing(Firmware::SecureBoot); !why.isEmpty())
        GTEST_SKIP() << "skipped: " << qPrintable(why);
    ASSERT_TRUE(QFileInfo(QStringLiteral(KES_BOOTENV_DIR "/shimx64.efi")).isFile())
        << "the boot environment has no signed chain (scripts/bootenv-signed.sh)";
    {
        QFile versions(QStringLiteral(KES_BOOTENV_DIR "/signed-versions"));
        ASSERT_TRUE(versions.open(QIODevice::ReadOnly));
        for (const QByteArray& line : versions.readAll().trimmed().split('\n'))
            say(QStringLiteral("signed chain: ") + QString::fromUtf8(line));
    }
    const auto road = Clock::now();
    // 1. A scan: the machine registers through its agent; the prompt is answered on the
    //    serial line and the machine restarts.
    std::int32_t key = 0;
    ASSERT_NO_FATAL_FAILURE(scanAndRegister(
        Firmware::SecureBoot,
        QStringLiteral("Secure Boot machine (OVMF secboot, Microsoft keys)"), "\r\r\r", key,
        nullptr, [](const QByteArray& console) {
            EXPECT_TRUE(console.contains("Kestrane: registering this PC"))
                << "the per-PC GRUB configuration did not run";
            say(QStringLiteral("shim, GRUB and the signed kernel ran"));
        }));
    ASSERT_EQ(engine->StopScan(), 0);
    {
        const QJsonObject firmware = engine->systemFirmware(key);
        EXPECT_EQ(firmware.value(QStringLiteral("uefi")), true);
        EXPECT_EQ(firmware.value(QStringLiteral("secureBoot")), true);
        say(QStringLiteral("the record: firmware UEFI %1, Secure Boot %2")
                .arg(firmware.value(QStringLiteral("uefi")).toBool() ? "yes" : "no",
                     firmware.value(QStringLiteral("secureBoot")).toBool() ? "on" : "off"));
        SystemRecord r;
        SystemDiffRecord d;
        std::uint8_t mode = ClientMode::Read;
        ASSERT_EQ(engine->GetFullClientDetails(key, r, mode, d), 0);
        r.setForcedRestart(2); // powers off when its job is done
        ASSERT_EQ(engine->PutFullClientDetails(key, r, d), 0);
    }

    // 2. A disposal through the same chain: one pass, read back.
    QFile pattern(base() + QStringLiteral("/ZBSCRUBL.GTF"));
    ASSERT_TRUE(pattern.open(QIODevice::WriteOnly | QIODevice::Truncate));
    pattern.write("Version=1\nPass=Pattern 4B455354 Verify\n");
    pattern.close();
    const std::int32_t dispose =
        addProfile(QStringLiteral("Lab disposal"), 6,
                   QStringLiteral("\\\\%1\\KST\\ZBSCRUBL.GTF").arg(engine->currentServer()));
    ASSERT_NO_FATAL_FAILURE(
        runJob(key, dispose, QStringLiteral("disposal"), Shape::Job, Firmware::SecureBoot));
    const QByteArray after = diskFile();
    EXPECT_TRUE(after == QByteArray("KEST").repeated(after.size() / 4))
        << "the disk file does not hold the disposal pattern";
    say(QStringLiteral("the disk file holds the disposal pattern; the road took %1 s")
            .arg(secondsSince(road)));
    say(QStringLiteral("agent decisions made: %1").arg(engine->bootService().agentScripts()));
}

} // namespace
} // namespace kes::bootchain
