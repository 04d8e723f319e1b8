// The drive command blocks the agent builds and the answers it reads, byte by byte against
// the command sets' published values (NVMe base standard, ATA/ATAPI command set, SCSI /
// ATA translation), and the choice of erase from what a drive offers.
#include "agent/drivecommands.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kes::agent {
namespace {

// ---- NVMe admin commands ------------------------------------------------------------------

// The 64-byte submission queue entry as the kernel takes it: opcode in byte 0, NSID at 4,
// the data pointer at 24, the length at 36, command dwords 10 to 15 from 40, the timeout at
// 64.
constexpr std::size_t kOpcode = 0, kNsid = 4, kAddr = 24, kDataLen = 36, kCdw10 = 40, kCdw11 = 44,
                      kTimeout = 64;

std::uint32_t dword(const nvme_admin_cmd& c, std::size_t offset) {
    std::uint8_t bytes[sizeof c];
    std::memcpy(bytes, &c, sizeof c);
    return static_cast<std::uint32_t>(bytes[offset] | (bytes[offset + 1] << 8) |
                                      (bytes[offset + 2] << 16) |
                                      (static_cast<std::uint32_t>(bytes[offset + 3]) << 24));
}

std::uint8_t byteAt(const nvme_admin_cmd& c, std::size_t offset) {
    std::uint8_t bytes[sizeof c];
    std::memcpy(bytes, &c, sizeof c);
    return bytes[offset];
}

TEST(NvmeCommands, AdminCommandsCarryThePublishedOpcodesAndFields) {
    ASSERT_EQ(sizeof(nvme_admin_cmd), 72u);
    std::vector<std::uint8_t> page(4096), log(512);

    const nvme_admin_cmd id = nvme::identify(1, 0, page);
    EXPECT_EQ(byteAt(id, kOpcode), 0x06) << "Identify";
    EXPECT_EQ(dword(id, kCdw10) & 0xFF, 0x01u) << "CNS 01h: the controller";
    EXPECT_EQ(dword(id, kDataLen), 4096u);
    std::uint64_t addr = 0;
    std::memcpy(&addr, reinterpret_cast<const std::uint8_t*>(&id) + kAddr, 8);
    EXPECT_EQ(addr, reinterpret_cast<std::uintptr_t>(page.data()));

    struct SanitizeCase {
        std::uint32_t action;
        std::uint32_t cdw10;
    };
    // CDW10: SANACT bits 2:0 (1 exit failure mode, 2 block erase, 3 overwrite, 4 crypto
    // erase), AUSE bit 3, OWPASS bits 7:4.
    for (const SanitizeCase& c : {SanitizeCase{2, 0x0A}, SanitizeCase{4, 0x0C},
                                  SanitizeCase{3, 0x1B}, SanitizeCase{1, 0x01}}) {
        const nvme_admin_cmd s = nvme::sanitize(c.action);
        EXPECT_EQ(byteAt(s, kOpcode), 0x84) << "Sanitize";
        EXPECT_EQ(dword(s, kCdw10), c.cdw10) << "action " << c.action;
        EXPECT_EQ(dword(s, kCdw11), 0u) << "overwrite pattern";
        EXPECT_EQ(dword(s, kDataLen), 0u);
    }

    const nvme_admin_cmd l = nvme::sanitizeLog(log);
    EXPECT_EQ(byteAt(l, kOpcode), 0x02) << "Get Log Page";
    EXPECT_EQ(dword(l, kNsid), 0xFFFFFFFFu);
    EXPECT_EQ(dword(l, kCdw10) & 0xFF, 0x81u) << "the sanitize status log";
    EXPECT_EQ(dword(l, kCdw10) >> 16, 127u) << "NUMDL: 128 dwords, counted from zero";
    EXPECT_EQ(dword(l, kCdw11), 0u);
    EXPECT_EQ(dword(l, kDataLen), 512u);

    // Format NVM: LBAF bits 3:0, MSET bit 4, PI bits 7:5, PIL bit 8, SES bits 11:9 (1 user
    // data erase, 2 cryptographic erase), LBAF upper bits 13:12.
    const nvme_admin_cmd f =
        nvme::formatNvm(1, {0x13, true, 1, false}, nvme::kSecureEraseCrypto, 3600000);
    EXPECT_EQ(byteAt(f, kOpcode), 0x80) << "Format NVM";
    EXPECT_EQ(dword(f, kNsid), 1u);
    EXPECT_EQ(dword(f, kCdw10), 0x3u | (1u << 4) | (1u << 5) | (2u << 9) | (1u << 12));
    EXPECT_EQ(dword(f, kTimeout), 3600000u);
    const nvme_admin_cmd u = nvme::formatNvm(2, {}, nvme::kSecureEraseUserData, 1);
    EXPECT_EQ(dword(u, kCdw10), 1u << 9);
}

TEST(NvmeCommands, IdentifyAndSanitizeLogAreReadAtTheirOffsets) {
    std::vector<std::uint8_t> ctrl(4096, 0);
    std::memcpy(ctrl.data() + 4, "S4EWNX0R123456      ", 20); // SN, bytes 23:04
    ctrl[256] = 0x02;                                         // OACS bit 1: Format NVM
    ctrl[328] = 0x03;                                         // SANICAP: crypto, block
    ctrl[524] = 0x04;                                         // FNA bit 2: crypto in format
    const nvme::Controller c = nvme::parseController(ctrl);
    EXPECT_EQ(c.serial, "S4EWNX0R123456");
    EXPECT_TRUE(c.formatNvm);
    EXPECT_TRUE(c.sanitizeCrypto);
    EXPECT_TRUE(c.sanitizeBlock);
    EXPECT_FALSE(c.sanitizeOverwrite);
    EXPECT_TRUE(c.cryptoEraseInFormat);
    EXPECT_FALSE(c.secureEraseAppliesToAll);
    ctrl[328] = 0x04;
    ctrl[256] = 0;
    EXPECT_TRUE(nvme::parseController(ctrl).sanitizeOverwrite);
    EXPECT_FALSE(nvme::parseController(ctrl).sanitizeBlock);
    EXPECT_FALSE(nvme::parseController(ctrl).formatNvm);

    std::vector<std::uint8_t> ns(4096, 0);
    ns[26] = 0x12 | 0x20; // FLBAS: format 2, metadata at the end of the block, upper bits 01
    ns[29] = 0x09;        // DPS: PI type 1, first eight bytes
    const nvme::NamespaceFormat nf = nvme::parseNamespaceFormat(ns);
    EXPECT_EQ(nf.lbaf, 0x12u);
    EXPECT_TRUE(nf.metadataExtended);
    EXPECT_EQ(nf.protection, 1u);
    EXPECT_TRUE(nf.protectionFirst);

    std::vector<std::uint8_t> log(512, 0);
    log[0] = 0x00;
    log[1] = 0x80;                                       // SPROG: 32768 / 65536
    log[2] = 0x02;                                       // SSTAT: in progress
    log[4] = 0x0A;                                       // SCDW10
    const std::uint8_t estimate[4] = {0x10, 0x0E, 0, 0}; // 3600 s
    std::memcpy(log.data() + 12, estimate, 4);           // block erase estimate
    std::memset(log.data() + 16, 0xFF, 4);               // crypto erase: none given
    const nvme::SanitizeLog s = nvme::parseSanitizeLog(log);
    EXPECT_DOUBLE_EQ(s.progress, 0.5);
    EXPECT_EQ(s.status, nvme::kSanitizeRunning);
    EXPECT_EQ(s.lastCdw10, 0x0Au);
    EXPECT_EQ(s.blockEraseSeconds, 3600u);
    EXPECT_EQ(s.cryptoEraseSeconds, 0xFFFFFFFFu);
    log[2] = 0x03 | 0x08; // failed, one overwrite pass done
    EXPECT_EQ(nvme::parseSanitizeLog(log).status, nvme::kSanitizeFailed);
}

// ---- ATA PASS-THROUGH(16) -----------------------------------------------------------------

using Cdb = std::array<std::uint8_t, 16>;

TEST(AtaCommands, PassThroughCdbsMatchTheTranslationLayout) {
    struct Case {
        const char* what;
        Cdb built;
        Cdb expected;
    };
    const std::vector<Case> cases = {
        // PIO data-in (protocol 4), one block counted in the COUNT field, from the device.
        {"IDENTIFY DEVICE",
         ata::passThrough16(ata::identifyDevice(), ata::Protocol::PioIn, false, false),
         {0x85, 0x08, 0x0E, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0}},
        // 48-bit non-data (protocol 3, EXTEND), registers back (CK_COND); feature 0012h,
        // FAILURE MODE in COUNT, LBA 0000_426B_4572h ("BkEr") spread over the LBA bytes.
        {"SANITIZE BLOCK ERASE EXT",
         ata::passThrough16(ata::sanitize(DriveErase::AtaSanitizeBlock), ata::Protocol::NonData,
                            true, true),
         {0x85, 0x07, 0x20, 0x00, 0x12, 0x00, 0x10, 'B', 'r', 0x00, 'E', 0x00, 'k', 0x40, 0xB4, 0}},
        {"SANITIZE CRYPTO SCRAMBLE EXT",
         ata::passThrough16(ata::sanitize(DriveErase::AtaSanitizeCrypto), ata::Protocol::NonData,
                            true, true),
         {0x85, 0x07, 0x20, 0x00, 0x11, 0x00, 0x10, 'C', 'p', 0x00, 'y', 0x00, 'r', 0x40, 0xB4, 0}},
        // LBA 47:32 "OW", the pattern (31:0) zero; one pass in COUNT 3:0.
        {"SANITIZE OVERWRITE EXT",
         ata::passThrough16(ata::sanitize(DriveErase::AtaSanitizeOverwrite), ata::Protocol::NonData,
                            true, true),
         {0x85, 0x07, 0x20, 0x00, 0x14, 0x00, 0x11, 0x00, 0x00, 'W', 0x00, 'O', 0x00, 0x40, 0xB4,
          0}},
        {"SANITIZE STATUS EXT, clearing a failure",
         ata::passThrough16(ata::sanitizeStatus(true), ata::Protocol::NonData, true, true),
         {0x85, 0x07, 0x20, 0x00, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0x40, 0xB4, 0}},
        // PIO data-out (protocol 5), one block, to the device.
        {"SECURITY SET PASSWORD",
         ata::passThrough16({0, 1, 0, 0, ata::kSecuritySetPassword}, ata::Protocol::PioOut, false,
                            false),
         {0x85, 0x0A, 0x06, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0xF1, 0}},
        {"SECURITY ERASE UNIT",
         ata::passThrough16({0, 1, 0, 0, ata::kSecurityEraseUnit}, ata::Protocol::PioOut, false,
                            false),
         {0x85, 0x0A, 0x06, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0xF4, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.built, c.expected) << c.what;
    // The other security opcodes of the command set.
    EXPECT_EQ(ata::kSecurityUnlock, 0xF2);
    EXPECT_EQ(ata::kSecurityErasePrepare, 0xF3);
    EXPECT_EQ(ata::kSecurityDisablePassword, 0xF6);
}

TEST(AtaCommands, SecurityBlockHoldsTheUserPasswordAndTheEraseMode) {
    AtaPassword pw;
    for (std::size_t i = 0; i < pw.bytes.size(); ++i)
        pw.bytes[i] = static_cast<std::uint8_t>('a' + i % 26);
    for (const bool enhanced : {false, true}) {
        const auto b = ata::securityBlock(pw, enhanced);
        // Word 0: bit 0 the identifier (0: user), bit 1 the erase mode; words 1-16: password.
        EXPECT_EQ(b[0], enhanced ? 0x02 : 0x00);
        EXPECT_EQ(b[1], 0x00);
        EXPECT_EQ(0, std::memcmp(b.data() + 2, pw.bytes.data(), 32));
        for (std::size_t i = 34; i < b.size(); ++i)
            ASSERT_EQ(b[i], 0) << "byte " << i;
    }
}

std::vector<std::uint8_t> identifyWords(const std::vector<std::pair<int, std::uint16_t>>& words) {
    std::vector<std::uint8_t> id(512, 0);
    for (const auto& [n, v] : words) {
        id[static_cast<std::size_t>(n) * 2] = static_cast<std::uint8_t>(v);
        id[static_cast<std::size_t>(n) * 2 + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    return id;
}

TEST(AtaCommands, IdentifyDeviceWordsAreRead) {
    // Serial "WD-WX1234" in words 10-19, two characters a word, the first in the high byte.
    std::vector<std::pair<int, std::uint16_t>> words = {
        {10, ('W' << 8) | 'D'},
        {11, ('-' << 8) | 'W'},
        {12, ('X' << 8) | '1'},
        {13, ('2' << 8) | '3'},
        {14, ('4' << 8) | ' '},
        {15, 0x2020},
        {16, 0x2020},
        {17, 0x2020},
        {18, 0x2020},
        {19, 0x2020},
        {59, 0xD000},      // sanitize (12), block erase (15), overwrite (14), no crypto (13)
        {82, 0x0002},      // security feature set supported
        {128, 0x0029},     // supported, frozen, enhanced erase supported
        {89, 0x8000 | 30}, // extended format: 30 x 2 minutes
        {90, 200},         // short format: 200 x 2 minutes
    };
    const ata::Identity i = ata::parseIdentify(identifyWords(words));
    EXPECT_TRUE(i.ata);
    EXPECT_EQ(i.serial, "WD-WX1234");
    EXPECT_TRUE(i.sanitize);
    EXPECT_TRUE(i.block);
    EXPECT_TRUE(i.overwrite);
    EXPECT_FALSE(i.crypto);
    EXPECT_TRUE(i.security);
    EXPECT_TRUE(i.frozen);
    EXPECT_TRUE(i.enhanced);
    EXPECT_FALSE(i.enabled);
    EXPECT_FALSE(i.locked);
    EXPECT_EQ(i.eraseTime, std::chrono::minutes(60));
    EXPECT_EQ(i.enhancedEraseTime, std::chrono::minutes(400));

    words.push_back({0, 0x8000});   // an ATAPI device
    words.push_back({128, 0x0007}); // enabled and locked
    const ata::Identity p = ata::parseIdentify(identifyWords(words));
    EXPECT_FALSE(p.ata);
    EXPECT_TRUE(p.enabled);
    EXPECT_TRUE(p.locked);
}

TEST(AtaCommands, RegistersComeBackFromEitherSenseFormat) {
    // Descriptor format with the ATA Status Return descriptor (09h): SANITIZE STATUS EXT in
    // progress (COUNT bit 14), a quarter done (LBA 15:0 = 4000h).
    const std::vector<std::uint8_t> descriptor = {
        0x72, 0x01, 0x00, 0x1D, 0,    0,    0,    14,                     // header
        0x09, 0x0C, 0x01, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, // descriptor ...
        0x00, 0x40, 0x50};                                                // ... DEVICE, STATUS
    const auto r = ata::parseSense(descriptor);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->complete);
    EXPECT_EQ(r->count, 0x4000);
    EXPECT_EQ(r->lba, 0x4000u);
    EXPECT_EQ(r->status, 0x50);
    const ata::SanitizeState running = ata::sanitizeState(*r);
    EXPECT_TRUE(running.running);
    EXPECT_FALSE(running.done);
    EXPECT_DOUBLE_EQ(running.progress, 0.25);

    ata::Registers done = *r;
    done.count = 0x8000;
    EXPECT_TRUE(ata::sanitizeState(done).done);
    ata::Registers failed = *r;
    failed.status = 0x51; // ERR
    failed.lba = 0x03;    // the device is frozen
    const ata::SanitizeState f = ata::sanitizeState(failed);
    EXPECT_TRUE(f.failed);
    EXPECT_NE(f.reason.find("frozen"), std::string::npos);

    // Fixed format: ERROR, STATUS, DEVICE, COUNT(7:0) in INFORMATION; LBA(23:0) in the
    // COMMAND-SPECIFIC INFORMATION with "upper bytes non-zero" flags in byte 8.
    std::vector<std::uint8_t> fixed(18, 0);
    fixed[0] = 0x70;
    fixed[2] = 0x01;
    fixed[3] = 0x04; // ERROR: abort
    fixed[4] = 0x51; // STATUS
    fixed[5] = 0x40;
    fixed[6] = 0x02;
    fixed[8] = 0x40; // COUNT upper byte non-zero
    fixed[9] = 0x34;
    fixed[10] = 0x12;
    const auto x = ata::parseSense(fixed);
    ASSERT_TRUE(x);
    EXPECT_FALSE(x->complete);
    EXPECT_EQ(x->error, 0x04);
    EXPECT_EQ(x->status, 0x51);
    EXPECT_EQ(x->count, 0x02);
    EXPECT_EQ(x->lba, 0x1234u);
    ata::Registers unclear = *x;
    unclear.status = 0x50;
    const ata::SanitizeState u = ata::sanitizeState(unclear);
    EXPECT_FALSE(u.done) << "no success is read into bits that did not come back";
    EXPECT_FALSE(u.running);

    EXPECT_FALSE(ata::parseSense(std::vector<std::uint8_t>{0x72, 0x05, 0x24, 0, 0, 0, 0, 0}))
        << "sense without the registers";
}

// ---- Which erase ---------------------------------------------------------------------------

TEST(DriveErase, TheBestUsableCommandIsChosen) {
    const auto nvmeOffer = [](bool block, bool crypto, bool overwrite, bool fmt, bool fmtCrypto) {
        DriveOffer o;
        o.bus = DriveBus::Nvme;
        o.sanitizeBlock = block;
        o.sanitizeCrypto = crypto;
        o.sanitizeOverwrite = overwrite;
        o.formatUserData = fmt;
        o.formatCrypto = fmtCrypto;
        return o;
    };
    const auto ataOffer = [](bool block, bool security, bool enhanced, bool frozen, bool enabled,
                             bool locked) {
        DriveOffer o;
        o.bus = DriveBus::Ata;
        o.sanitizeBlock = block;
        o.security = security;
        o.securityEnhanced = enhanced;
        o.securityFrozen = frozen;
        o.securityEnabled = enabled;
        o.securityLocked = locked;
        return o;
    };
    struct Case {
        const char* what;
        DriveOffer offer;
        std::optional<DriveErase> chosen;
    };
    const std::vector<Case> cases = {
        {"nothing", DriveOffer{}, std::nullopt},
        {"NVMe, all sanitize kinds", nvmeOffer(true, true, true, true, true),
         DriveErase::NvmeSanitizeBlock},
        {"NVMe, crypto and overwrite", nvmeOffer(false, true, true, true, false),
         DriveErase::NvmeSanitizeCrypto},
        {"NVMe, overwrite only", nvmeOffer(false, false, true, false, false),
         DriveErase::NvmeSanitizeOverwrite},
        {"NVMe, format with crypto erase", nvmeOffer(false, false, false, true, true),
         DriveErase::NvmeFormatCrypto},
        {"NVMe, format", nvmeOffer(false, false, false, true, false),
         DriveErase::NvmeFormatUserData},
        {"NVMe, none", nvmeOffer(false, false, false, false, false), std::nullopt},
        {"ATA sanitize before security", ataOffer(true, true, true, false, false, false),
         DriveErase::AtaSanitizeBlock},
        {"ATA enhanced erase", ataOffer(false, true, true, false, false, false),
         DriveErase::AtaSecurityEraseEnhanced},
        {"ATA normal erase", ataOffer(false, true, false, false, false, false),
         DriveErase::AtaSecurityErase},
        {"ATA frozen", ataOffer(false, true, true, true, false, false), std::nullopt},
        {"ATA password already set", ataOffer(false, true, true, false, true, false), std::nullopt},
        {"ATA locked", ataOffer(false, true, true, false, true, true), std::nullopt},
        // A locked drive aborts SANITIZE as well: nothing of it can be used.
        {"ATA locked, sanitize offered", ataOffer(true, true, true, false, true, true),
         std::nullopt},
        {"ATA password set by others, unlocked: sanitize still",
         ataOffer(true, true, true, false, true, false), DriveErase::AtaSanitizeBlock},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chooseErase(c.offer), c.chosen) << c.what;
    EXPECT_STREQ(eraseMethod(DriveErase::NvmeSanitizeCrypto), "sanitize");
    EXPECT_STREQ(eraseMethod(DriveErase::AtaSanitizeOverwrite), "sanitize");
    EXPECT_STREQ(eraseMethod(DriveErase::NvmeFormatCrypto), "secure-erase");
    EXPECT_STREQ(eraseMethod(DriveErase::AtaSecurityErase), "secure-erase");
}

// The short names go into the disposal record the engine certifies from: each command has
// its own, and they are the ones the engine knows.
TEST(DriveErase, EachCommandHasItsOwnKeyInTheRecord) {
    const std::pair<DriveErase, const char*> keys[] = {
        {DriveErase::NvmeSanitizeBlock, "nvme-sanitize-block"},
        {DriveErase::NvmeSanitizeCrypto, "nvme-sanitize-crypto"},
        {DriveErase::NvmeSanitizeOverwrite, "nvme-sanitize-overwrite"},
        {DriveErase::NvmeFormatCrypto, "nvme-format-crypto"},
        {DriveErase::NvmeFormatUserData, "nvme-format-user-data"},
        {DriveErase::AtaSanitizeBlock, "ata-sanitize-block"},
        {DriveErase::AtaSanitizeCrypto, "ata-sanitize-crypto"},
        {DriveErase::AtaSanitizeOverwrite, "ata-sanitize-overwrite"},
        {DriveErase::AtaSecurityEraseEnhanced, "ata-security-erase-enhanced"},
        {DriveErase::AtaSecurityErase, "ata-security-erase"},
    };
    for (const auto& [erase, key] : keys)
        EXPECT_STREQ(eraseKey(erase), key) << eraseName(erase);
}

TEST(DriveErase, TheDisksInterfaceFromItsNameTheDriveAndTheFileSystem) {
    char path[] = "/tmp/kes-iface-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const struct {
        std::string device;
        DriveBus bus;
        const char* interface;
    } cases[] = {
        {"/dev/nvme0n1", DriveBus::None, "NVMe"},
        {"/dev/nvme1n2", DriveBus::Nvme, "NVMe"},
        {"/dev/sda", DriveBus::Ata, "ATA"},
        {"/dev/sdb", DriveBus::None, "SCSI"}, // not asked, or answers no ATA commands
        {"/dev/vda", DriveBus::None, "virtio"},
        {"/dev/mmcblk0", DriveBus::None, "unknown"},
        {"/dev/hda", DriveBus::None, "unknown"},
        {path, DriveBus::None, "file"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(diskInterface(c.device, c.bus), c.interface) << c.device;
    ::unlink(path);
}

TEST(DriveErase, PasswordsArePrintableAndNeverRepeat) {
    AtaPassword a, b;
    ASSERT_TRUE(makeAtaPassword(a));
    ASSERT_TRUE(makeAtaPassword(b));
    EXPECT_NE(a.bytes, b.bytes);
    for (const std::uint8_t c : a.bytes)
        EXPECT_TRUE(std::isalnum(c)) << int(c);
}

TEST(DriveErase, AFileIsNoDrive) {
    char path[] = "/tmp/kes-drive-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const auto drives = systemDriveCommands();
    const DriveOffer o = drives->identify(Disk{path, 512, "", ""});
    ::unlink(path);
    EXPECT_EQ(o.bus, DriveBus::None);
    EXPECT_FALSE(chooseErase(o));
    EXPECT_FALSE(o.reason.empty());
}

} // namespace
} // namespace kes::agent
