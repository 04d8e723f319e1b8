/*
 * Decides how a drive can erase itself, then builds and sends the commands that do it. The nvme
 * and ata namespaces only encode and decode: they fill NVMe admin commands and ATA taskfiles, pack
 * taskfiles into ATA PASS-THROUGH(16) blocks, and read identify data, sanitize logs and sense data
 * back into plain structs. SystemDrives connects them to the kernel. identify() tells NVMe from
 * ATA by the disk's kernel name and returns a DriveOffer, and chooseErase picks one DriveErase
 * from that offer. sanitize(), pollStatus(), exitFailureMode() and the security calls then issue
 * commands through the NVMe admin ioctl or SG_IO.
 */
#include "agent/drivecommands.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <dirent.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kes::agent {

// The NVMe Format and ATA Security Erase kinds report as "secure-erase"; every sanitize kind falls
// to the default.
const char* eraseMethod(DriveErase erase) {
    switch (erase) {
    case DriveErase::NvmeFormatCrypto:
    case DriveErase::NvmeFormatUserData:
    case DriveErase::AtaSecurityEraseEnhanced:
    case DriveErase::AtaSecurityErase:
        return "secure-erase";
    default:
        return "sanitize";
    }
}

// Covers every DriveErase value, so "?" is reached only by a value outside the enum.
const char* eraseName(DriveErase erase) {
    switch (erase) {
    case DriveErase::NvmeSanitizeBlock:
        return "NVMe Sanitize (block erase)";
    case DriveErase::NvmeSanitizeCrypto:
        return "NVMe Sanitize (crypto erase)";
    case DriveErase::NvmeSanitizeOverwrite:
        return "NVMe Sanitize (overwrite)";
    case DriveErase::NvmeFormatCrypto:
        return "NVMe Format (cryptographic erase)";
    case DriveErase::NvmeFormatUserData:
        return "NVMe Format (user data erase)";
    case DriveErase::AtaSanitizeBlock:
        return "ATA Sanitize (block erase)";
    case DriveErase::AtaSanitizeCrypto:
        return "ATA Sanitize (crypto scramble)";
    case DriveErase::AtaSanitizeOverwrite:
        return "ATA Sanitize (overwrite)";
    case DriveErase::AtaSecurityEraseEnhanced:
        return "ATA Security Erase (enhanced)";
    case DriveErase::AtaSecurityErase:
        return "ATA Security Erase";
    }
    return "?";
}

// One stable lower-case key per DriveErase; "?" again only for a value outside the enum.
const char* eraseKey(DriveErase erase) {
    switch (erase) {
    case DriveErase::NvmeSanitizeBlock:
        return "nvme-sanitize-block";
    case DriveErase::NvmeSanitizeCrypto:
        return "nvme-sanitize-crypto";
    case DriveErase::NvmeSanitizeOverwrite:
        return "nvme-sanitize-overwrite";
    case DriveErase::NvmeFormatCrypto:
        return "nvme-format-crypto";
    case DriveErase::NvmeFormatUserData:
        return "nvme-format-user-data";
    case DriveErase::AtaSanitizeBlock:
        return "ata-sanitize-block";
    case DriveErase::AtaSanitizeCrypto:
        return "ata-sanitize-crypto";
    case DriveErase::AtaSanitizeOverwrite:
        return "ata-sanitize-overwrite";
    case DriveErase::AtaSecurityEraseEnhanced:
        return "ata-security-erase-enhanced";
    case DriveErase::AtaSecurityErase:
        return "ata-security-erase";
    }
    return "?";
}

const char* diskInterface(const std::string& device, DriveBus bus) {
    struct stat st {};
    // A regular file standing in for a disk is reported as such before any name test.
    if (::stat(device.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return "file";
    const std::size_t slash = device.rfind('/');
    const std::string name = slash == std::string::npos ? device : device.substr(slash + 1);
    const auto startsWith = [&](const char* prefix) { return name.rfind(prefix, 0) == 0; };
    // The bus test comes before the name prefixes, so "/dev/sdb" that answered ATA identify is
    // "ATA", not "SCSI".
    if (startsWith("nvme") || bus == DriveBus::Nvme) return "NVMe";
    if (bus == DriveBus::Ata) return "ATA";
    if (startsWith("sd")) return "SCSI";
    if (startsWith("vd")) return "virtio";
    return "unknown";
}

// True for the NVMe Format erases and both ATA Security Erase kinds, false for every sanitize.
bool eraseBlocks(DriveErase erase) {
    return erase == DriveErase::NvmeFormatCrypto || erase == DriveErase::NvmeFormatUserData ||
           isAtaSecurityErase(erase);
}

bool isAtaSecurityErase(DriveErase erase) {
    return erase == DriveErase::AtaSecurityEraseEnhanced || erase == DriveErase::AtaSecurityErase;
}

// Prefers sanitize over format or security erase and, within sanitize, block erase, then crypto,
// then overwrite. An NVMe drive offering crypto sanitize and format gets NvmeSanitizeCrypto. A
// drive on neither bus, or offering nothing usable, gets nullopt.
std::optional<DriveErase> chooseErase(const DriveOffer& o) {
    if (o.bus == DriveBus::Nvme) {
        if (o.sanitizeBlock) return DriveErase::NvmeSanitizeBlock;
        if (o.sanitizeCrypto) return DriveErase::NvmeSanitizeCrypto;
        if (o.sanitizeOverwrite) return DriveErase::NvmeSanitizeOverwrite;
        if (o.formatCrypto) return DriveErase::NvmeFormatCrypto;
        if (o.formatUserData) return DriveErase::NvmeFormatUserData;
    } else if (o.bus == DriveBus::Ata) {
        // A locked drive aborts SANITIZE DEVICE as it does everything else that touches
        // the media until it is unlocked, which takes a password the agent does not have.
        if (o.securityLocked) return std::nullopt;
        // Sanitize is chosen even when a security password is set, as long as the drive is not
        // locked.
        if (o.sanitizeBlock) return DriveErase::AtaSanitizeBlock;
        if (o.sanitizeCrypto) return DriveErase::AtaSanitizeCrypto;
        if (o.sanitizeOverwrite) return DriveErase::AtaSanitizeOverwrite;
        // A frozen drive refuses the password; a locked one or one whose password somebody
        // else set cannot be erased with a password of the agent's.
        if (o.security && !o.securityFrozen && !o.securityLocked && !o.securityEnabled)
            return o.securityEnhanced ? DriveErase::AtaSecurityEraseEnhanced
                                      : DriveErase::AtaSecurityErase;
    }
    return std::nullopt;
}

// The password bytes are wiped when the object goes away, so they do not linger in freed memory.
AtaPassword::~AtaPassword() {
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

bool makeAtaPassword(AtaPassword& password) {
    // Printable, because some firmware and some BIOS setups treat the password as text.
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::uint8_t random[32];
    // A failure of the random generator fails the call, and the password is then not to be used.
    if (RAND_bytes(random, sizeof random) != 1) return false;
    // Each password byte uses the random byte at its index, picking from the 62-letter alphabet by
    // remainder: 200 gives 200 % 62 = 14, the letter "O".
    for (std::size_t i = 0; i < password.bytes.size(); ++i)
        password.bytes[i] = static_cast<std::uint8_t>(letters[random[i] % 62]);
    // The raw random bytes are wiped because they determine the password.
    OPENSSL_cleanse(random, sizeof random);
    return true;
}

namespace {

// Little-endian reads at a byte offset, matching identify data and log layouts; callers check the
// span is long enough before reading.
std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Drops trailing spaces and NUL bytes and leading spaces, which pad the drives' fixed-width
// strings.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0'))
        s.pop_back();
    std::size_t start = 0;
    while (start < s.size() && s[start] == ' ')
        ++start;
    return s.substr(start);
}

} // namespace

// ---- NVMe ---------------------------------------------------------------------------------

namespace nvme {

// cns goes in CDW10; the callers use 1 for the controller structure and 0 with a namespace id for
// that namespace. Only the buffer's address is stored, so the buffer must outlive the ioctl that
// carries the command.
nvme_admin_cmd identify(std::uint32_t cns, std::uint32_t nsid, std::span<std::uint8_t> buffer) {
    nvme_admin_cmd c{};
    c.opcode = kIdentify;
    c.nsid = nsid;
    c.addr = reinterpret_cast<std::uintptr_t>(buffer.data());
    c.data_len = static_cast<std::uint32_t>(buffer.size());
    c.cdw10 = cns;
    return c;
}

// The action occupies CDW10 bits 2:0; the exit-failure action alone is sent without the AUSE bit.
nvme_admin_cmd sanitize(std::uint32_t action) {
    nvme_admin_cmd c{};
    c.opcode = kSanitize;
    c.cdw10 = action & 0x7;
    if (action != kSanitizeExitFailure) c.cdw10 |= 1u << 3; // AUSE: unrestricted completion
    if (action == kSanitizeOverwrite) c.cdw10 |= 1u << 4;   // OWPASS: one pass
    c.cdw11 = 0;                                            // OVRPAT: zeros
    return c;
}

// The length goes in dwords counted from zero, split over CDW10 bits 31:16 and CDW11: a 512-byte
// buffer gives 127 in CDW10 and 0 in CDW11.
nvme_admin_cmd sanitizeLog(std::span<std::uint8_t> buffer) {
    nvme_admin_cmd c{};
    c.opcode = kGetLogPage;
    c.nsid = kAllNamespaces;
    c.addr = reinterpret_cast<std::uintptr_t>(buffer.data());
    c.data_len = static_cast<std::uint32_t>(buffer.size());
    const std::uint32_t dwords = c.data_len / 4 - 1; // NUMDL counts from zero
    c.cdw10 = kLogSanitizeStatus | ((dwords & 0xFFFF) << 16);
    c.cdw11 = dwords >> 16;
    return c;
}

// Builds CDW10 from the namespace's current format and the chosen secure-erase setting. lbaf's low
// four bits go to bits 3:0 and its next two to bits 13:12, so lbaf 17 puts 1 in both places.
// timeoutMs is handed to the kernel for this one command.
nvme_admin_cmd formatNvm(std::uint32_t nsid, const NamespaceFormat& f, std::uint32_t secureErase,
                         std::uint32_t timeoutMs) {
    nvme_admin_cmd c{};
    c.opcode = kFormatNvm;
    c.nsid = nsid;
    c.cdw10 = (f.lbaf & 0xF) | (f.metadataExtended ? 1u << 4 : 0) | ((f.protection & 7) << 5) |
              (f.protectionFirst ? 1u << 8 : 0) | ((secureErase & 7) << 9) |
              (((f.lbaf >> 4) & 3) << 12);
    c.timeout_ms = timeoutMs;
    return c;
}

// Identify data shorter than 4096 bytes yields a default Controller. The serial is the 20 bytes
// from byte 4, Format NVM support is bit 1 of the word at 256, sanitize capabilities are the low
// bits of the dword at 328, and format attributes are the low bits of byte 524.
Controller parseController(std::span<const std::uint8_t> id) {
    Controller c;
    if (id.size() < 4096) return c;
    c.serial = trimmed(std::string(reinterpret_cast<const char*>(id.data()) + 4, 20));
    c.formatNvm = le16(id, 256) & (1u << 1);
    const std::uint32_t sanicap = le32(id, 328);
    c.sanitizeCrypto = sanicap & 1u;
    c.sanitizeBlock = sanicap & (1u << 1);
    c.sanitizeOverwrite = sanicap & (1u << 2);
    const std::uint8_t fna = id[524];
    c.formatAppliesToAll = fna & 1u;
    c.secureEraseAppliesToAll = fna & (1u << 1);
    c.cryptoEraseInFormat = fna & (1u << 2);
    return c;
}

// Rebuilds the format index from byte 26, whose bits 3:0 are its low part and bits 6:5 its high
// part: 0x21 gives 1 | 1 << 4 = 17, which formatNvm splits again. Bit 4 is the metadata setting,
// and byte 29 holds the protection settings.
NamespaceFormat parseNamespaceFormat(std::span<const std::uint8_t> id) {
    NamespaceFormat f;
    if (id.size() < 4096) return f;
    const std::uint8_t flbas = id[26];
    f.lbaf = (flbas & 0xFu) | (((flbas >> 5) & 3u) << 4);
    f.metadataExtended = flbas & (1u << 4);
    const std::uint8_t dps = id[29];
    f.protection = dps & 7u;
    f.protectionFirst = dps & (1u << 3);
    return f;
}

// Progress is a 16-bit fraction of 65536, so 32768 gives 0.5. The status is the low three bits of
// the word at byte 2, followed by the last sanitize's CDW10 and three time estimates as dwords.
SanitizeLog parseSanitizeLog(std::span<const std::uint8_t> log) {
    SanitizeLog s;
    if (log.size() < 20) return s;
    s.progress = le16(log, 0) / 65536.0;
    s.status = le16(log, 2) & 7u;
    s.lastCdw10 = le32(log, 4);
    s.overwriteSeconds = le32(log, 8);
    s.blockEraseSeconds = le32(log, 12);
    s.cryptoEraseSeconds = le32(log, 16);
    return s;
}

} // namespace nvme

// ---- ATA ----------------------------------------------------------------------------------

namespace ata {

// Packs a taskfile into a 16-byte pass-through block: byte 1 carries the protocol shifted left by
// one plus the extend flag, byte 2 the transfer flags, and bytes 3 to 14 the registers.
std::array<std::uint8_t, 16> passThrough16(const Taskfile& tf, Protocol protocol, bool extend,
                                           bool checkCondition) {
    std::array<std::uint8_t, 16> cdb{};
    cdb[0] = kPassThrough16;
    cdb[1] = static_cast<std::uint8_t>((static_cast<unsigned>(protocol) << 1) | (extend ? 1 : 0));
    // T_LENGTH 2 (the count field), BYT_BLOK 1 (in blocks), T_DIR by the protocol.
    std::uint8_t flags = checkCondition ? 0x20 : 0;
    if (protocol == Protocol::PioIn) flags |= 0x08 | 0x04 | 0x02;
    if (protocol == Protocol::PioOut) flags |= 0x04 | 0x02;
    cdb[2] = flags;
    cdb[3] = static_cast<std::uint8_t>(tf.feature >> 8);
    cdb[4] = static_cast<std::uint8_t>(tf.feature);
    cdb[5] = static_cast<std::uint8_t>(tf.count >> 8);
    cdb[6] = static_cast<std::uint8_t>(tf.count);
    // Each register pair puts its high byte first: bytes 8, 10 and 12 hold LBA bits 7:0, 15:8 and
    // 23:16, and bytes 7, 9 and 11 hold bits 31:24, 39:32 and 47:40.
    cdb[7] = static_cast<std::uint8_t>(tf.lba >> 24);
    cdb[8] = static_cast<std::uint8_t>(tf.lba);
    cdb[9] = static_cast<std::uint8_t>(tf.lba >> 32);
    cdb[10] = static_cast<std::uint8_t>(tf.lba >> 8);
    cdb[11] = static_cast<std::uint8_t>(tf.lba >> 40);
    cdb[12] = static_cast<std::uint8_t>(tf.lba >> 16);
    cdb[13] = tf.device;
    cdb[14] = tf.command;
    cdb[15] = 0;
    return cdb;
}

// IDENTIFY DEVICE returns one 512-byte block, so the count is 1.
Taskfile identifyDevice() {
    Taskfile tf;
    tf.command = kIdentifyDevice;
    tf.count = 1;
    return tf;
}

// Block erase is the default, so any DriveErase other than crypto or overwrite gets it.
Taskfile sanitize(DriveErase erase) {
    Taskfile tf;
    tf.command = kSanitizeDevice;
    tf.device = 0x40;
    // FAILURE MODE (count bit 4): a failed sanitize may be left with SANITIZE STATUS EXT.
    tf.count = 1u << 4;
    switch (erase) {
    case DriveErase::AtaSanitizeCrypto:
        tf.feature = kCryptoScramble;
        tf.lba = kCryptoScrambleKey;
        break;
    case DriveErase::AtaSanitizeOverwrite:
        tf.feature = kOverwrite;
        tf.lba = kOverwriteKey;
        tf.count |= 1; // one overwrite pass
        break;
    default:
        tf.feature = kBlockErase;
        tf.lba = kBlockEraseKey;
        break;
    }
    return tf;
}

// Reads the sanitize state; with clearFailure set, the count's low bit is set, which is how
// exitFailureMode leaves failure mode.
Taskfile sanitizeStatus(bool clearFailure) {
    Taskfile tf;
    tf.command = kSanitizeDevice;
    tf.device = 0x40;
    tf.feature = kSanitizeStatus;
    tf.count = clearFailure ? 1 : 0;
    return tf;
}

// The 512-byte block for the security commands is all zero except the control word and the
// password, which is copied from byte 2 on.
std::array<std::uint8_t, 512> securityBlock(const AtaPassword& password, bool enhanced) {
    std::array<std::uint8_t, 512> b{};
    // Word 0: bit 0 the identifier (0: user password), bit 1 the erase mode (1: enhanced).
    b[0] = enhanced ? 0x02 : 0x00;
    std::memcpy(b.data() + 2, password.bytes.data(), password.bytes.size()); // words 1-16
    return b;
}

// Data shorter than 512 bytes gives a default Identity; each word is read little-endian by its
// index.
Identity parseIdentify(std::span<const std::uint8_t> id) {
    Identity i;
    if (id.size() < 512) return i;
    const auto word = [&](int n) { return le16(id, static_cast<std::size_t>(n) * 2); };
    // A clear bit 15 in word 0 marks an ATA device; with it set, identifyAta refuses the drive.
    i.ata = (word(0) & 0x8000) == 0;
    std::string serial;
    for (int w = 10; w < 20; ++w) { // two characters a word, the first in the high byte
        serial += static_cast<char>(word(w) >> 8);
        serial += static_cast<char>(word(w) & 0xFF);
    }
    i.serial = trimmed(serial);
    // Word 59 bit 12 says sanitize is supported at all, and the three kinds count only with it:
    // 0xB000 gives sanitize, crypto and block but no overwrite.
    const std::uint16_t w59 = word(59);
    i.sanitize = w59 & (1u << 12);
    i.crypto = i.sanitize && (w59 & (1u << 13));
    i.overwrite = i.sanitize && (w59 & (1u << 14));
    i.block = i.sanitize && (w59 & (1u << 15));
    const std::uint16_t w128 = word(128);
    // Security needs both the supported bit in word 82 and bit 0 of word 128; enabled, locked,
    // frozen and enhanced come from word 128 alone.
    i.security = (word(82) & (1u << 1)) && (w128 & 1u);
    i.enabled = w128 & (1u << 1);
    i.locked = w128 & (1u << 2);
    i.frozen = w128 & (1u << 3);
    i.enhanced = w128 & (1u << 5);
    // Erase times in units of two minutes: bits 14:0 when bit 15 is set, else bits 7:0.
    const auto minutes = [](std::uint16_t w) {
        // 0x8005 gives 5 units, 600 seconds; 0x0130 lacks bit 15, so only 0x30 counts, 48 units or
        // 5760 seconds.
        const unsigned units = (w & 0x8000) ? (w & 0x7FFFu) : (w & 0xFFu);
        return std::chrono::seconds(units * 120);
    };
    i.eraseTime = minutes(word(89));
    i.enhancedEraseTime = minutes(word(90));
    return i;
}

// Finds the ATA registers in sense data of descriptor or fixed format; any other format, or too
// little data, gives nullopt.
std::optional<Registers> parseSense(std::span<const std::uint8_t> s) {
    if (s.size() < 8) return std::nullopt;
    const std::uint8_t code = s[0] & 0x7F;
    if (code == 0x72 || code == 0x73) {
        std::size_t at = 8;
        // Byte 7 is the additional length, so descriptors end at 8 plus it, but never past what
        // was returned.
        const std::size_t end = std::min<std::size_t>(s.size(), 8u + s[7]);
        while (at + 2 <= end) {
            const std::uint8_t type = s[at];
            // Each descriptor spans its two header bytes plus the length in its second byte.
            const std::size_t length = 2u + s[at + 1];
            // Type 9 is the ATA status return descriptor, which must fit whole in 14 bytes.
            if (type == 0x09 && at + 14 <= end) {
                const auto d = s.subspan(at, 14);
                Registers r;
                r.error = d[3];
                // Register pairs come high byte first: bytes 6, 8 and 10 hold LBA bits 31:24,
                // 39:32 and 47:40, and bytes 7, 9 and 11 hold bits 7:0, 15:8 and 23:16.
                r.count = static_cast<std::uint16_t>((d[4] << 8) | d[5]);
                r.lba = static_cast<std::uint64_t>(d[7]) | (static_cast<std::uint64_t>(d[9]) << 8) |
                        (static_cast<std::uint64_t>(d[11]) << 16) |
                        (static_cast<std::uint64_t>(d[6]) << 24) |
                        (static_cast<std::uint64_t>(d[8]) << 32) |
                        (static_cast<std::uint64_t>(d[10]) << 40);
                r.device = d[12];
                r.status = d[13];
                return r;
            }
            at += length;
        }
        return std::nullopt;
    }
    // Fixed format needs 18 bytes and carries only COUNT(7:0) and LBA(23:0).
    if ((code == 0x70 || code == 0x71) && s.size() >= 18) {
        // The INFORMATION field holds ERROR, STATUS, DEVICE, COUNT(7:0); the
        // COMMAND-SPECIFIC INFORMATION field LBA(23:0) and whether the upper halves are zero.
        Registers r;
        r.error = s[3];
        r.status = s[4];
        r.device = s[5];
        r.count = s[6];
        r.lba = static_cast<std::uint64_t>(s[9]) | (static_cast<std::uint64_t>(s[10]) << 8) |
                (static_cast<std::uint64_t>(s[11]) << 16);
        // Bits 6 and 5 of byte 8 flag nonzero upper halves, so complete is set only when both are
        // clear.
        r.complete = (s[8] & 0x60) == 0;
        return r;
    }
    return std::nullopt;
}

// Turns the registers returned by SANITIZE STATUS into a state: ERR means failed with a reason,
// otherwise the count says done or running.
SanitizeState sanitizeState(const Registers& r) {
    SanitizeState st;
    if (r.status & 0x01) { // ERR: the sanitize failed, LBA(7:0) says why
        st.failed = true;
        switch (r.lba & 0xFF) {
        case 1:
            st.reason = "the drive reports the sanitize failed";
            break;
        case 2:
            st.reason = "the drive does not support that sanitize command";
            break;
        case 3:
            st.reason = "the drive's sanitize is frozen";
            break;
        case 4:
            st.reason = "the drive's sanitize is locked against freezing";
            break;
        default:
            st.reason = "the drive reports an error";
            break;
        }
        return st;
    }
    if (!r.complete) {
        // Only "an upper bit is set": in progress and completed cannot be told apart.
        st.reason = "the drive's sanitize status cannot be read";
        return st;
    }
    // Count bit 15 marks a completed sanitize and bit 14 one still in progress.
    st.done = r.count & 0x8000;
    st.running = r.count & 0x4000;
    // Progress is LBA bits 15:0 over 65536, so 0x4000 gives 0.25.
    if (st.running) st.progress = static_cast<double>(r.lba & 0xFFFF) / 65536.0;
    return st;
}

} // namespace ata

// ---- The system's drives ------------------------------------------------------------------

namespace {

// The kernel's name of the disk ("sda", "nvme0n1"), through any links (/dev/disk/by-id/...).
std::string kernelName(const std::string& device) {
    std::string path = device;
    // A path that cannot be resolved is used as given.
    if (char* real = ::realpath(device.c_str(), nullptr)) {
        path = real;
        std::free(real);
    }
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "nvme0n1" -> "nvme0"; "" when the name is no NVMe namespace.
std::string nvmeController(const std::string& name) {
    // Digits must follow "nvme" and an "n" must follow them. "nvme0n1" and "nvme12n3" give "nvme0"
    // and "nvme12", while "nvme0" and "nvmex" give an empty string.
    if (name.rfind("nvme", 0) != 0) return {};
    std::size_t i = 4;
    while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])))
        ++i;
    if (i == 4 || i >= name.size() || name[i] != 'n') return {};
    return name.substr(0, i);
}

// DriveCommands on the running system; sysBlock_ is used only to count a controller's namespaces.
class SystemDrives final : public DriveCommands {
public:
    explicit SystemDrives(std::string sysBlock) : sysBlock_(std::move(sysBlock)) {}

    DriveOffer identify(const Disk& disk) override {
        DriveOffer o;
        struct stat st {};
        // Only block devices are examined; a regular file or a missing path gets just a reason.
        if (::stat(disk.device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
            o.reason = "it is no drive";
            return o;
        }
        const std::string name = kernelName(disk.device);
        const std::string controller = nvmeController(name);
        // A name that maps to an NVMe controller takes the NVMe path; every other block device is
        // tried as ATA.
        return controller.empty() ? identifyAta(disk, o) : identifyNvme(disk, controller, o);
    }

    // Sanitize commands return once issued, and pollStatus follows their progress. The format
    // erases run to the end inside the call, within the four-hour timeout set by nvmeFormat.
    CommandStatus sanitize(const Disk& disk, DriveErase erase) override {
        switch (erase) {
        case DriveErase::NvmeSanitizeBlock:
            return nvmeAdmin(disk, nvme::sanitize(nvme::kSanitizeBlockErase));
        case DriveErase::NvmeSanitizeCrypto:
            return nvmeAdmin(disk, nvme::sanitize(nvme::kSanitizeCryptoErase));
        case DriveErase::NvmeSanitizeOverwrite:
            return nvmeAdmin(disk, nvme::sanitize(nvme::kSanitizeOverwrite));
        case DriveErase::NvmeFormatCrypto:
        case DriveErase::NvmeFormatUserData:
            return nvmeFormat(disk, erase == DriveErase::NvmeFormatCrypto
                                        ? nvme::kSecureEraseCrypto
                                        : nvme::kSecureEraseUserData);
        case DriveErase::AtaSanitizeBlock:
        case DriveErase::AtaSanitizeCrypto:
        case DriveErase::AtaSanitizeOverwrite: {
            // Descriptor sense is requested first so that SANITIZE STATUS can later return the
            // full registers.
            enableDescriptorSense(disk);
            return ataCommand(disk, ata::sanitize(erase), ata::Protocol::NonData, true, {},
                              60 * 1000, nullptr);
        }
        // The ATA Security Erase kinds land here, because they go through securityErase instead.
        default:
            return {false, "not a sanitize command"};
        }
    }

    DriveStatus pollStatus(const Disk& disk, DriveErase erase) override {
        DriveStatus s;
        if (erase == DriveErase::NvmeSanitizeBlock || erase == DriveErase::NvmeSanitizeCrypto ||
            erase == DriveErase::NvmeSanitizeOverwrite) {
            // The 512-byte buffer sets the size that sanitizeLog requests.
            std::vector<std::uint8_t> log(512);
            const CommandStatus c = nvmeAdmin(disk, nvme::sanitizeLog(log));
            if (!c.ok) {
                s.text = "the sanitize status log cannot be read: " + c.text;
                return s;
            }
            const nvme::SanitizeLog l = nvme::parseSanitizeLog(log);
            // A finished sanitize counts as ours only when the low byte of its recorded CDW10
            // matches the one this kind of erase sends; a finished sanitize of another kind is
            // reported as no sanitize of this kind.
            const std::uint32_t ours = nvme::sanitize(actionOf(erase)).cdw10;
            if (l.status == nvme::kSanitizeRunning) {
                s.state = DriveStatus::State::Running;
                s.fraction = l.progress;
            } else if ((l.status == nvme::kSanitizeDone ||
                        l.status == nvme::kSanitizeDoneNoDeallocate) &&
                       (l.lastCdw10 & 0xFF) == (ours & 0xFF)) {
                s.state = DriveStatus::State::Succeeded;
            } else if (l.status == nvme::kSanitizeFailed) {
                s.text = "the drive reports the sanitize failed";
            } else {
                s.text = "the drive reports no sanitize of this kind";
            }
            return s;
        }
        ata::Registers r;
        // Registers are requested so the state can be decoded. When ERR is set the call fails, yet
        // r already holds the registers with the drive's reason, so only a failure without ERR
        // stops here.
        const CommandStatus c = ataCommand(disk, ata::sanitizeStatus(false), ata::Protocol::NonData,
                                           true, {}, 30 * 1000, &r);
        if (!c.ok && !(r.status & 0x01)) {
            s.text = "the sanitize status cannot be read: " + c.text;
            return s;
        }
        const ata::SanitizeState st = ata::sanitizeState(r);
        if (st.running) {
            s.state = DriveStatus::State::Running;
            s.fraction = st.progress;
        } else if (st.done) {
            s.state = DriveStatus::State::Succeeded;
        } else {
            s.text = st.reason.empty() ? "the drive reports no sanitize" : st.reason;
        }
        return s;
    }

    // NVMe leaves failure mode with the exit-failure sanitize action, ATA with SANITIZE STATUS and
    // its clear bit.
    CommandStatus exitFailureMode(const Disk& disk, DriveErase erase) override {
        if (erase == DriveErase::NvmeSanitizeBlock || erase == DriveErase::NvmeSanitizeCrypto ||
            erase == DriveErase::NvmeSanitizeOverwrite)
            return nvmeAdmin(disk, nvme::sanitize(nvme::kSanitizeExitFailure));
        return ataCommand(disk, ata::sanitizeStatus(true), ata::Protocol::NonData, true, {},
                          30 * 1000, nullptr);
    }

    CommandStatus setPassword(const Disk& disk, const AtaPassword& password) override {
        // The user password goes out as a one-sector PIO-out block, which ataCommand wipes when
        // the command is over.
        auto block = ata::securityBlock(password);
        ata::Taskfile tf;
        tf.command = ata::kSecuritySetPassword;
        tf.count = 1;
        return ataCommand(disk, tf, ata::Protocol::PioOut, false, block, 30 * 1000, nullptr);
    }

    CommandStatus securityErase(const Disk& disk, const AtaPassword& password, bool enhanced,
                                std::chrono::seconds limit) override {
        // SECURITY ERASE PREPARE is sent right before SECURITY ERASE UNIT, and when it fails the
        // erase is not sent.
        ata::Taskfile prepare;
        prepare.command = ata::kSecurityErasePrepare;
        const CommandStatus p =
            ataCommand(disk, prepare, ata::Protocol::NonData, false, {}, 30 * 1000, nullptr);
        if (!p.ok) return p;
        auto block = ata::securityBlock(password, enhanced);
        ata::Taskfile tf;
        tf.command = ata::kSecurityEraseUnit;
        tf.count = 1;
        // The erase can take hours, so its timeout comes from limit, capped at 0x7FFFFFFF ms: a
        // 2-hour limit gives 7,200,000 ms.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
        return ataCommand(disk, tf, ata::Protocol::PioOut, false, block,
                          static_cast<unsigned>(std::min<long long>(ms, 0x7FFFFFFF)), nullptr);
    }

    // unlock and disablePassword both send the user-password block with a 30-second timeout.
    CommandStatus unlock(const Disk& disk, const AtaPassword& password) override {
        ata::Taskfile tf;
        tf.command = ata::kSecurityUnlock;
        tf.count = 1;
        auto block = ata::securityBlock(password);
        return ataCommand(disk, tf, ata::Protocol::PioOut, false, block, 30 * 1000, nullptr);
    }

    CommandStatus disablePassword(const Disk& disk, const AtaPassword& password) override {
        ata::Taskfile tf;
        tf.command = ata::kSecurityDisablePassword;
        tf.count = 1;
        auto block = ata::securityBlock(password);
        return ataCommand(disk, tf, ata::Protocol::PioOut, false, block, 30 * 1000, nullptr);
    }

private:
    using Registers = ata::Registers;

    // Maps an NVMe sanitize kind to its action code, with block erase for anything else.
    static std::uint32_t actionOf(DriveErase erase) {
        switch (erase) {
        case DriveErase::NvmeSanitizeCrypto:
            return nvme::kSanitizeCryptoErase;
        case DriveErase::NvmeSanitizeOverwrite:
            return nvme::kSanitizeOverwrite;
        default:
            return nvme::kSanitizeBlockErase;
        }
    }

    static std::string errnoText(const char* what) {
        return std::string(what) + ": " + std::strerror(errno);
    }

    // Gives the controller's character device, such as /dev/nvme0 for /dev/nvme0n1.
    std::string controllerDevice(const Disk& disk) const {
        return "/dev/" + nvmeController(kernelName(disk.device));
    }

    CommandStatus nvmeAdmin(const Disk& disk, nvme_admin_cmd cmd) const {
        Fd fd(::open(controllerDevice(disk).c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) return {false, errnoText("the controller cannot be opened")};
        // A negative result is a failed ioctl with errno set; a positive one is the status the
        // drive completed the command with.
        const int r = ::ioctl(fd.get(), NVME_IOCTL_ADMIN_CMD, &cmd);
        if (r < 0) return {false, errnoText("the command cannot be issued")};
        if (r > 0) {
            char text[64];
            std::snprintf(text, sizeof text, "the drive answers status %#x", r);
            return {false, text};
        }
        return {true, {}};
    }

    CommandStatus nvmeFormat(const Disk& disk, std::uint32_t secureErase) const {
        Fd ns(::open(disk.device.c_str(), O_RDONLY | O_CLOEXEC));
        if (ns.get() < 0) return {false, errnoText("the namespace cannot be opened")};
        // The namespace id comes from the namespace device itself, not from its name.
        const int nsid = ::ioctl(ns.get(), NVME_IOCTL_ID);
        if (nsid <= 0) return {false, errnoText("the namespace's id cannot be read")};
        std::vector<std::uint8_t> id(4096);
        // Identify of this namespace, CNS 0, yields the format that is kept.
        CommandStatus c = nvmeAdmin(disk, nvme::identify(0, static_cast<std::uint32_t>(nsid), id));
        if (!c.ok) return c;
        // The namespace keeps its current format; only the secure erase setting is asked for.
        return nvmeAdmin(disk, nvme::formatNvm(static_cast<std::uint32_t>(nsid),
                                               nvme::parseNamespaceFormat(id), secureErase,
                                               4 * 3600 * 1000));
    }

    DriveOffer identifyNvme(const Disk& disk, const std::string& controller, DriveOffer& o) {
        // Sanitize and a format that applies to all namespaces erase every namespace of the
        // controller: only a controller whose one namespace is this disk qualifies.
        int namespaces = 0;
        // Counts entries under sysBlock_ whose names map to the same controller. nvme0n1 alone
        // gives 1. nvme0n1 with nvme0n2 gives 2, which refuses the drive, and an unreadable
        // directory gives 0, which refuses it too.
        if (DIR* dir = ::opendir(sysBlock_.c_str())) {
            while (const dirent* e = ::readdir(dir))
                if (nvmeController(e->d_name) == controller) ++namespaces;
            ::closedir(dir);
        }
        if (namespaces != 1) {
            o.reason = "its controller holds other namespaces as well";
            return o;
        }
        std::vector<std::uint8_t> id(4096);
        const CommandStatus c = nvmeAdmin(disk, nvme::identify(1, 0, id));
        if (!c.ok) {
            o.reason = "it does not answer Identify: " + c.text;
            return o;
        }
        const nvme::Controller ctrl = nvme::parseController(id);
        o.bus = DriveBus::Nvme;
        o.serial = ctrl.serial;
        o.sanitizeBlock = ctrl.sanitizeBlock;
        o.sanitizeCrypto = ctrl.sanitizeCrypto;
        o.sanitizeOverwrite = ctrl.sanitizeOverwrite;
        o.formatUserData = ctrl.formatNvm;
        // Crypto erase through Format is offered only when Format itself is.
        o.formatCrypto = ctrl.formatNvm && ctrl.cryptoEraseInFormat;
        std::vector<std::uint8_t> log(512);
        if (nvmeAdmin(disk, nvme::sanitizeLog(log)).ok) {
            const nvme::SanitizeLog l = nvme::parseSanitizeLog(log);
            // The time estimate follows chooseErase's order of block, then crypto, then overwrite.
            // The all-ones value leaves sanitizeTime unset, as does a log that cannot be read.
            const std::uint32_t secs = o.sanitizeBlock    ? l.blockEraseSeconds
                                       : o.sanitizeCrypto ? l.cryptoEraseSeconds
                                                          : l.overwriteSeconds;
            if (secs != 0xFFFFFFFF) o.sanitizeTime = std::chrono::seconds(secs);
        }
        return o;
    }

    DriveOffer identifyAta(const Disk& disk, DriveOffer& o) {
        std::array<std::uint8_t, 512> id{};
        const CommandStatus c = ataCommand(disk, ata::identifyDevice(), ata::Protocol::PioIn, false,
                                           id, 10 * 1000, nullptr);
        const ata::Identity i = ata::parseIdentify(id);
        // The identify data is parsed even when the command failed; either the failure or a
        // non-ATA word 0 refuses the drive.
        if (!c.ok || !i.ata) {
            o.reason = "it answers no ATA commands";
            return o;
        }
        o.bus = DriveBus::Ata;
        o.serial = i.serial;
        o.sanitizeBlock = i.block;
        o.sanitizeCrypto = i.crypto;
        o.sanitizeOverwrite = i.overwrite;
        o.security = i.security;
        o.securityEnhanced = i.enhanced;
        o.securityEnabled = i.enabled;
        o.securityLocked = i.locked;
        o.securityFrozen = i.frozen;
        o.eraseTime = i.eraseTime;
        o.enhancedEraseTime = i.enhancedEraseTime;
        return o;
    }

    // Asks the disk (through the SCSI layer) to report sense data in descriptor format, in
    // which the ATA registers come back whole. Best effort: a disk that keeps the fixed
    // format still works, only its sanitize status cannot be read.
    void enableDescriptorSense(const Disk& disk) {
        // Any failure below returns quietly, leaving the sense format as it was.
        Fd fd(::open(disk.device.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0) return;
        std::uint8_t page[8 + 12] = {};
        std::uint8_t sense[32] = {};
        // MODE SENSE(10) for the Control mode page with block descriptors turned off, so the page
        // follows the 8-byte header at once; the allocation length is the 20-byte buffer.
        const std::uint8_t modeSense[10] = {0x5A, 0x08, 0x0A, 0, 0, 0, 0, 0, sizeof page, 0};
        sg_io_hdr_t io{};
        if (!sg(fd.get(), modeSense, sizeof modeSense, SG_DXFER_FROM_DEV, page, sizeof page, sense,
                sizeof sense, 10 * 1000, io) ||
            io.host_status != 0 || io.status != 0)
            return;
        std::uint8_t* control = page + 8;
        // D_SENSE is bit 2 of the page's byte 2; with a different page code, or the bit already
        // set, nothing is sent.
        if ((control[0] & 0x3F) != 0x0A || (control[2] & 0x04)) return; // D_SENSE already on
        control[0] &= 0x3F;                                             // PS is not sent back
        control[2] |= 0x04;
        page[0] = page[1] = 0; // MODE DATA LENGTH is reserved in MODE SELECT
        // MODE SELECT(10) with the page-format bit sends the same 20 bytes back.
        const std::uint8_t modeSelect[10] = {0x55, 0x10, 0, 0, 0, 0, 0, 0, sizeof page, 0};
        sg(fd.get(), modeSelect, sizeof modeSelect, SG_DXFER_TO_DEV, page, sizeof page, sense,
           sizeof sense, 10 * 1000, io);
    }

    // One SCSI command; false when it could not be issued at all.
    static bool sg(int fd, const std::uint8_t* cdb, std::size_t cdbLength, int direction,
                   void* data, std::size_t length, std::uint8_t* sense, std::size_t senseLength,
                   unsigned timeoutMs, sg_io_hdr_t& io) {
        // The header is cleared first because io is reused across calls; afterwards io carries the
        // SCSI status and sense length back to the caller.
        io = sg_io_hdr_t{};
        io.interface_id = 'S';
        io.cmd_len = static_cast<unsigned char>(cdbLength);
        io.cmdp = const_cast<unsigned char*>(cdb);
        io.dxfer_direction = direction;
        io.dxferp = data;
        io.dxfer_len = static_cast<unsigned>(length);
        io.sbp = sense;
        io.mx_sb_len = static_cast<unsigned char>(senseLength);
        io.timeout = timeoutMs;
        return ::ioctl(fd, SG_IO, &io) == 0;
    }

    // An ATA command through ATA PASS-THROUGH(16). Data going out is wiped from the buffer
    // as soon as the command is over (it holds the password of the security commands).
    CommandStatus ataCommand(const Disk& disk, const ata::Taskfile& tf, ata::Protocol protocol,
                             bool wantRegisters, std::span<std::uint8_t> data, unsigned timeoutMs,
                             Registers* registers) {
        // The destructor runs on every return path, so outgoing data is wiped whether the command
        // succeeded, failed or was never issued.
        struct Wipe {
            std::span<std::uint8_t> data;
            bool out;
            ~Wipe() {
                if (out && !data.empty()) OPENSSL_cleanse(data.data(), data.size());
            }
        } wipe{data, protocol == ata::Protocol::PioOut};
        Fd fd(::open(disk.device.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0) return {false, errnoText("the disk cannot be opened")};
        // Only SANITIZE DEVICE is sent as an extended, 48-bit command.
        const bool extend = tf.command == ata::kSanitizeDevice;
        const auto cdb = ata::passThrough16(tf, protocol, extend, wantRegisters);
        const int direction = protocol == ata::Protocol::PioIn    ? SG_DXFER_FROM_DEV
                              : protocol == ata::Protocol::PioOut ? SG_DXFER_TO_DEV
                                                                  : SG_DXFER_NONE;
        std::uint8_t sense[64] = {};
        sg_io_hdr_t io{};
        if (!sg(fd.get(), cdb.data(), cdb.size(), direction, data.empty() ? nullptr : data.data(),
                data.size(), sense, sizeof sense, timeoutMs, io))
            return {false, errnoText("the command cannot be issued")};
        if (io.host_status != 0) return {false, "the command did not reach the drive"};
        // A good SCSI status means the command completed, and registers are left untouched in this
        // case.
        if (io.status == 0) return {true, {}};
        // Anything other than CHECK CONDITION with sense data returned counts as no answer.
        if (io.status != 0x02 || io.sb_len_wr == 0) return {false, "the drive did not answer"};
        const auto r = ata::parseSense(std::span<const std::uint8_t>(sense, io.sb_len_wr));
        if (r) {
            if (registers) *registers = *r;
            // When registers are requested, a successful command also returns CHECK CONDITION with
            // its registers, so the ERR and DF bits decide the outcome.
            if (!(r->status & 0x21)) return {true, {}}; // neither ERR nor DF
            char text[64];
            std::snprintf(text, sizeof text, "the drive aborted the command (error %#x)", r->error);
            return {false, text};
        }
        // Sense without the registers: NO SENSE and RECOVERED ERROR are no failure.
        const std::uint8_t key = (sense[0] & 0x7F) >= 0x72 ? sense[1] & 0x0F : sense[2] & 0x0F;
        // The sense key is read from byte 1 for descriptor format and from byte 2 for fixed
        // format.
        if (key == 0 || key == 1) return {true, {}};
        char text[64];
        std::snprintf(text, sizeof text, "the drive answers sense key %#x", key);
        return {false, text};
    }

    std::string sysBlock_;
};

} // namespace

// The sysBlock directory given here is where identify counts a controller's namespaces.
std::unique_ptr<DriveCommands> systemDriveCommands(const std::string& sysBlock) {
    return std::make_unique<SystemDrives>(sysBlock);
}

} // namespace kes::agent
