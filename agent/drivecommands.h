#pragma once
// The drive's own erase commands: what a disk offers (NVMe Sanitize and Format NVM with
// secure erase; ATA SANITIZE DEVICE and the security feature set's SECURITY ERASE UNIT) and
// how they are issued and followed. DriveCommands is the seam: the agent's disposal talks to
// it only, the system's implementation issues the commands through the kernel
// (NVME_IOCTL_ADMIN_CMD on the controller, SG_IO ATA PASS-THROUGH(16) on the disk), and the
// tests put a fake in its place.
//
// The command blocks and the answers the drives give are built and read by the plain
// functions below, so their byte layout is checked without a drive.

#include "agent/disks.h"

#include <linux/nvme_ioctl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace kes::agent {

// ---- What the agent can ask of a drive ----------------------------------------------------

enum class DriveErase {
    NvmeSanitizeBlock,        // NVMe Sanitize, block erase
    NvmeSanitizeCrypto,       // NVMe Sanitize, crypto erase
    NvmeSanitizeOverwrite,    // NVMe Sanitize, overwrite
    NvmeFormatCrypto,         // NVMe Format NVM, secure erase setting "cryptographic erase"
    NvmeFormatUserData,       // NVMe Format NVM, secure erase setting "user data erase"
    AtaSanitizeBlock,         // ATA SANITIZE DEVICE: BLOCK ERASE EXT
    AtaSanitizeCrypto,        // ATA SANITIZE DEVICE: CRYPTO SCRAMBLE EXT
    AtaSanitizeOverwrite,     // ATA SANITIZE DEVICE: OVERWRITE EXT
    AtaSecurityEraseEnhanced, // ATA SECURITY ERASE UNIT, enhanced mode
    AtaSecurityErase,         // ATA SECURITY ERASE UNIT, normal mode
};

// "sanitize" for the sanitize commands, "secure-erase" for Format NVM and SECURITY ERASE.
const char* eraseMethod(DriveErase erase);
// The command's name for people: "NVMe Sanitize (block erase)" ...
const char* eraseName(DriveErase erase);
// The command's short name in the disposal record: "nvme-sanitize-block" ...
const char* eraseKey(DriveErase erase);
// Whether the drive finishes the command before it answers (Format NVM, SECURITY ERASE
// UNIT): then there is no status to poll.
bool eraseBlocks(DriveErase erase);
bool isAtaSecurityErase(DriveErase erase);

enum class DriveBus { None, Nvme, Ata };

// What a disk offers, from its own identify data.
struct DriveOffer {
    DriveBus bus = DriveBus::None;
    std::string serial; // as the drive reports it (blanks trimmed)
    // Sanitize
    bool sanitizeBlock = false, sanitizeCrypto = false, sanitizeOverwrite = false;
    // NVMe Format NVM with secure erase
    bool formatUserData = false, formatCrypto = false;
    // ATA security feature set
    bool security = false, securityEnhanced = false;
    bool securityEnabled = false, securityLocked = false, securityFrozen = false;
    // The drive's own estimates; 0 when it gives none.
    std::chrono::seconds eraseTime{0}, enhancedEraseTime{0}, sanitizeTime{0};
    std::string reason; // why nothing is offered, when that is so
};

// How the disk is attached, for the disposal record: "file" for a regular file (lab and
// tests), "NVMe" for an nvme* device, "ATA" when the drive answered ATA commands (bus),
// "SCSI" for another sd* device, "virtio" for vd*, else "unknown".
const char* diskInterface(const std::string& device, DriveBus bus);

// The erase the agent uses: sanitize before secure erase; block erase (reaches every block,
// spares included) before crypto erase before overwrite; the enhanced security erase before
// the normal one. Nothing when the drive offers none that can be used now: an ATA drive
// that is locked takes none of them; its security erase is not used when frozen or when a
// password is already set.
std::optional<DriveErase> chooseErase(const DriveOffer& offer);

// The random password of an ATA security erase: 32 printable characters. Lives only in
// the agent's memory and is wiped when the erase is over.
struct AtaPassword {
    std::array<std::uint8_t, 32> bytes{};
    ~AtaPassword();
};
// A fresh password from the cryptographic generator; false when it cannot make one.
bool makeAtaPassword(AtaPassword& password);

struct CommandStatus {
    bool ok = false;
    std::string text; // what went wrong, for the status; "" when ok
};

struct DriveStatus {
    enum class State { Running, Succeeded, Failed };
    State state = State::Failed;
    double fraction = -1; // 0..1 while running, when the drive tells; -1 when it does not
    std::string text;     // why it failed
};

class DriveCommands {
public:
    virtual ~DriveCommands() = default;
    virtual DriveOffer identify(const Disk& disk) = 0;
    // Issues a sanitize command, or a Format NVM with secure erase (which the drive finishes
    // before it answers). For a sanitize, ok means the drive took it: follow it with
    // pollStatus.
    virtual CommandStatus sanitize(const Disk& disk, DriveErase erase) = 0;
    virtual DriveStatus pollStatus(const Disk& disk, DriveErase erase) = 0;
    // After a failed sanitize: leaves the drive's failure state so that it can be written
    // again (NVMe "exit failure mode", ATA "clear sanitize operation failed").
    virtual CommandStatus exitFailureMode(const Disk& disk, DriveErase erase) = 0;
    // ATA security feature set. securityErase blocks until the drive has finished.
    virtual CommandStatus setPassword(const Disk& disk, const AtaPassword& password) = 0;
    virtual CommandStatus securityErase(const Disk& disk, const AtaPassword& password,
                                        bool enhanced, std::chrono::seconds limit) = 0;
    virtual CommandStatus unlock(const Disk& disk, const AtaPassword& password) = 0;
    virtual CommandStatus disablePassword(const Disk& disk, const AtaPassword& password) = 0;
};

// The machine's drives, through the kernel.
std::unique_ptr<DriveCommands> systemDriveCommands(const std::string& sysBlock = "/sys/block");

// ---- NVMe admin commands ------------------------------------------------------------------

namespace nvme {
inline constexpr std::uint8_t kGetLogPage = 0x02, kIdentify = 0x06, kFormatNvm = 0x80,
                              kSanitize = 0x84;
inline constexpr std::uint8_t kLogSanitizeStatus = 0x81;
inline constexpr std::uint32_t kAllNamespaces = 0xFFFFFFFF;
inline constexpr std::uint32_t kSanitizeExitFailure = 1, kSanitizeBlockErase = 2,
                               kSanitizeOverwrite = 3, kSanitizeCryptoErase = 4;
inline constexpr std::uint32_t kSecureEraseUserData = 1, kSecureEraseCrypto = 2;

// Identify: cns 1 the controller, 0 a namespace; 4096 bytes into buffer.
nvme_admin_cmd identify(std::uint32_t cns, std::uint32_t nsid, std::span<std::uint8_t> buffer);
// Sanitize with the action (one of the kSanitize* values); unrestricted completion mode, so
// a failed sanitize can be left with kSanitizeExitFailure; one overwrite pass of zeros.
nvme_admin_cmd sanitize(std::uint32_t action);
// Get Log Page: the sanitize status log, 512 bytes.
nvme_admin_cmd sanitizeLog(std::span<std::uint8_t> buffer);
// Format NVM of a namespace (or all) to its current format, with a secure erase setting.
struct NamespaceFormat {
    std::uint32_t lbaf = 0; // the format's index
    bool metadataExtended = false;
    std::uint32_t protection = 0; // PI type
    bool protectionFirst = false;
};
nvme_admin_cmd formatNvm(std::uint32_t nsid, const NamespaceFormat& format,
                         std::uint32_t secureErase, std::uint32_t timeoutMs);

struct Controller {
    std::string serial;
    bool formatNvm = false;
    bool sanitizeCrypto = false, sanitizeBlock = false, sanitizeOverwrite = false;
    bool formatAppliesToAll = false, secureEraseAppliesToAll = false, cryptoEraseInFormat = false;
};
Controller parseController(std::span<const std::uint8_t> identify4096);
NamespaceFormat parseNamespaceFormat(std::span<const std::uint8_t> identify4096);

struct SanitizeLog {
    double progress = 0;      // SPROG / 65536
    std::uint32_t status = 0; // SSTAT bits 2:0
    std::uint32_t lastCdw10 = 0;
    std::uint32_t overwriteSeconds = 0, blockEraseSeconds = 0, cryptoEraseSeconds = 0;
};
inline constexpr std::uint32_t kSanitizeNever = 0, kSanitizeDone = 1, kSanitizeRunning = 2,
                               kSanitizeFailed = 3, kSanitizeDoneNoDeallocate = 4;
SanitizeLog parseSanitizeLog(std::span<const std::uint8_t> log512);
} // namespace nvme

// ---- ATA commands through SCSI ATA PASS-THROUGH(16) ---------------------------------------

namespace ata {
inline constexpr std::uint8_t kPassThrough16 = 0x85;
inline constexpr std::uint8_t kIdentifyDevice = 0xEC, kSanitizeDevice = 0xB4,
                              kSecuritySetPassword = 0xF1, kSecurityUnlock = 0xF2,
                              kSecurityErasePrepare = 0xF3, kSecurityEraseUnit = 0xF4,
                              kSecurityDisablePassword = 0xF6;
// SANITIZE DEVICE features and the signatures its LBA field must carry.
inline constexpr std::uint16_t kSanitizeStatus = 0x0000, kCryptoScramble = 0x0011,
                               kBlockErase = 0x0012, kOverwrite = 0x0014;
inline constexpr std::uint64_t kCryptoScrambleKey = 0x000043727970ull; // "Cryp"
inline constexpr std::uint64_t kBlockEraseKey = 0x0000426B4572ull;     // "BkEr"
inline constexpr std::uint64_t kOverwriteKey = 0x00004F5700000000ull;  // "OW", pattern 0

enum class Protocol : std::uint8_t { NonData = 3, PioIn = 4, PioOut = 5 };

struct Taskfile {
    std::uint16_t feature = 0;
    std::uint16_t count = 0;
    std::uint64_t lba = 0; // 48 bits
    std::uint8_t device = 0;
    std::uint8_t command = 0;
};

// The CDB. Data moves in 512-byte blocks whose number is in the count field; checkCondition
// asks for the registers back (the ATA Status Return sense descriptor).
std::array<std::uint8_t, 16> passThrough16(const Taskfile& tf, Protocol protocol, bool extend,
                                           bool checkCondition);

Taskfile identifyDevice();
Taskfile sanitize(DriveErase erase); // BLOCK ERASE / CRYPTO SCRAMBLE / OVERWRITE EXT
Taskfile sanitizeStatus(bool clearFailure);
// The 512-byte block of SET PASSWORD, UNLOCK, ERASE UNIT and DISABLE PASSWORD: the user
// password, and for ERASE UNIT the mode.
std::array<std::uint8_t, 512> securityBlock(const AtaPassword& password, bool enhanced = false);

struct Identity {
    bool ata = false; // word 0 bit 15 clear
    std::string serial;
    bool sanitize = false, crypto = false, overwrite = false, block = false;
    bool security = false, enabled = false, locked = false, frozen = false, enhanced = false;
    std::chrono::seconds eraseTime{0}, enhancedEraseTime{0};
};
Identity parseIdentify(std::span<const std::uint8_t> identify512);

// The registers an ATA command returned, from sense data (descriptor or fixed format).
struct Registers {
    std::uint8_t error = 0, status = 0, device = 0;
    std::uint16_t count = 0;
    std::uint64_t lba = 0;
    bool complete = true; // false: fixed format, the upper count and LBA bytes are missing
};
std::optional<Registers> parseSense(std::span<const std::uint8_t> sense);

struct SanitizeState {
    bool failed = false, running = false, done = false;
    double progress = -1;
    std::string reason;
};
SanitizeState sanitizeState(const Registers& r);
} // namespace ata

} // namespace kes::agent
