// kes-fault-agent: the real agent's session and disposal code with a drive and a disk that
// go wrong on purpose, for the engine's disposal tests. Takes the agent's options and
//   --fault NAME
// (see the table below). The disk is a file named with --disk, as for the real agent; the
// fake drive erases it (or pretends to) as the fault says.
#include "agent/channel.h"
#include "agent/disks.h"
#include "agent/drivecommands.h"
#include "agent/session.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace kes::agent;

namespace {

// The fault name from --fault, set once while the options are parsed and before runSession. It is
// read by both fake classes and by the openDisk lambda. Without --fault it is empty, so each
// comparison below fails and the drive and disk take their default paths.
std::string fault;

// Cuts every network connection of this process: what a pulled cable does to the channel.
void cutConnections() {
    // Walks this process's open descriptors through /proc/self/fd. If the directory cannot be
    // opened, nothing is cut.
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return;
    while (dirent* e = ::readdir(dir)) {
        // The entries "." and ".." give atoi 0 and are skipped by the next check, along with
        // stdin, stdout and stderr. The directory's own descriptor is not a socket, so it is left
        // alone.
        const int fd = std::atoi(e->d_name);
        if (fd <= 2) continue;
        struct stat st {};
        // shutdown, not close: the descriptor stays valid for the session code that owns it, but
        // every later send or receive on it fails, as on a dead link.
        if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) ::shutdown(fd, SHUT_RDWR);
    }
    ::closedir(dir);
}

// Overwrites the whole disk file in place of a drive's own erase: with zeros, or with
// pseudo-random bytes when random is set. If the file cannot be opened, the disk keeps its
// contents.
void fill(const std::string& path, bool random) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const std::uint64_t size = diskSize(fd);
    std::vector<std::uint8_t> block(1 << 20, 0);
    // With a fixed seed, the random content is the same in every run.
    std::mt19937_64 gen(7);
    // Steps through the disk in 1 MiB blocks and cuts the last block to what remains. A 2.5 MiB
    // disk gets writes of 1 MiB, 1 MiB and 0.5 MiB.
    for (std::uint64_t at = 0; at < size; at += block.size()) {
        if (random)
            for (auto& b : block)
                b = static_cast<std::uint8_t>(gen());
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at));
        // A failed write ends the fill early, and the rest of the disk keeps its old bytes.
        if (!pwriteAll(fd, block.data(), n, at)) break;
    }
    ::fsync(fd);
    ::close(fd);
}

// A drive that offers and does what the fault says.
class FaultyDrive : public DriveCommands {
public:
    // Builds the offer from the fault name: no erase feature at all, an ATA drive that is frozen
    // or locked, an ATA drive offering security erase, or by default an NVMe drive offering
    // sanitize. The serial is the disk's own except under other-serial.
    DriveOffer identify(const Disk& disk) override {
        DriveOffer o;
        o.serial = disk.serial;
        if (fault == "offers-nothing" || fault == "offers-nothing-fallback") {
            o.reason = "no sanitize or security feature set";
            return o;
        }
        if (fault == "ata-frozen" || fault == "ata-locked") {
            o.bus = DriveBus::Ata;
            o.security = o.securityEnhanced = true;
            o.securityFrozen = fault == "ata-frozen";
            o.securityLocked = o.securityEnabled = fault == "ata-locked";
            return o;
        }
        // Any fault that begins with "ata-erase" offers ATA security erase. The enabled flag
        // follows passwordSet_, so an identify after setPassword sees the password until a
        // successful erase or disablePassword clears it.
        if (fault.rfind("ata-erase", 0) == 0) {
            o.bus = DriveBus::Ata;
            o.security = o.securityEnhanced = true;
            o.securityEnabled = passwordSet_;
            return o;
        }
        // other-serial changes only the serial. The rest of the offer is the default NVMe one.
        if (fault == "other-serial") o.serial = "NOT-" + disk.serial;
        o.bus = DriveBus::Nvme;
        if (fault == "format-lies" || fault == "format-erases") {
            o.formatUserData = true;
            return o;
        }
        // crypto-erases offers only the cryptographic sanitize; every other NVMe fault offers both
        // kinds.
        o.sanitizeBlock = fault != "crypto-erases";
        o.sanitizeCrypto = true;
        o.sanitizeTime = std::chrono::seconds(1);
        return o;
    }
    // Only sanitize-refused fails the command itself; otherwise the outcome comes later from
    // pollStatus. When eraseBlocks(erase) holds, format-erases zeroes the disk at once, while
    // format-lies returns the same success with the disk untouched.
    CommandStatus sanitize(const Disk& disk, DriveErase erase) override {
        if (fault == "sanitize-refused") return {false, "the drive refused the command (status 0x2)"};
        if (eraseBlocks(erase)) {
            if (fault == "format-erases") fill(disk.device, false);
            return {true, {}}; // "format-lies": success, nothing erased
        }
        return {true, {}};
    }
    // Counts calls across every disk and erase. The first two report Running at 1/3 and 2/3, and
    // the third and later give the fault's outcome. polls_ only grows, so a second sanitize in the
    // same run gets its outcome on the first poll.
    DriveStatus pollStatus(const Disk& disk, DriveErase erase) override {
        DriveStatus s;
        if (++polls_ < 3) {
            s.state = DriveStatus::State::Running;
            s.fraction = polls_ / 3.0;
            return s;
        }
        // sanitize-never-ends stays at half done on every later poll, so only the session's time
        // limit ends the wait.
        if (fault == "sanitize-never-ends") {
            s.state = DriveStatus::State::Running;
            s.fraction = 0.5;
            return s;
        }
        // sanitize-stuck fails here as sanitize-fails does, and it also makes exitFailureMode
        // refuse below.
        if (fault == "sanitize-fails" || fault == "sanitize-stuck") {
            s.state = DriveStatus::State::Failed;
            s.text = "the sanitize status log says the last sanitize failed";
            return s;
        }
        if (fault == "sanitize-aborted") {
            s.state = DriveStatus::State::Failed;
            s.text = "the sanitize was aborted (the drive lost power)";
            return s;
        }
        // On success the disk is written: random bytes for the crypto sanitize, zeros for the
        // others. sanitize-lies reports success and leaves the old data in place.
        if (fault != "sanitize-lies")
            fill(disk.device, erase == DriveErase::NvmeSanitizeCrypto);
        s.state = DriveStatus::State::Succeeded;
        return s;
    }
    CommandStatus exitFailureMode(const Disk&, DriveErase) override {
        if (fault == "sanitize-stuck") return {false, "the drive refused to leave its failure state"};
        return {true, {}};
    }
    // Records that a password is set, so the next identify reports security as enabled. The
    // password value itself is ignored.
    CommandStatus setPassword(const Disk&, const AtaPassword&) override {
        passwordSet_ = true;
        return {true, {}};
    }
    // Zeroes the disk and clears the password. Under ata-erase-fails-keeps-password it aborts
    // instead, and disablePassword fails under the same fault, so the password stays set.
    CommandStatus securityErase(const Disk& disk, const AtaPassword&, bool,
                                std::chrono::seconds) override {
        if (fault == "ata-erase-fails-keeps-password") return {false, "the drive aborted the command"};
        fill(disk.device, false);
        passwordSet_ = false;
        return {true, {}};
    }
    CommandStatus unlock(const Disk&, const AtaPassword&) override { return {true, {}}; }
    CommandStatus disablePassword(const Disk&, const AtaPassword&) override {
        if (fault == "ata-erase-fails-keeps-password") return {false, "the drive aborted the command"};
        passwordSet_ = false;
        return {true, {}};
    }

private:
    // A poll counter shared by every pollStatus call on this one drive object.
    int polls_ = 0;
    bool passwordSet_ = false;
};

// The disk file, with the fault's failures. A write at offset 0 begins a pass; reads after a
// pass's writes are its read-back.
class FaultyDisk : public DiskIo {
public:
    // Takes ownership of fd, which the destructor closes. size comes from the Disk record and is
    // not measured from the file.
    FaultyDisk(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    ~FaultyDisk() override { ::close(fd_); }

    // read-error fails any read reaching past the middle once the first pass has written offset 0.
    // Reads before any write succeed.
    bool read(std::uint8_t* p, std::size_t n, std::uint64_t offset) override {
        if (fault == "read-error" && pass_ >= 1 && offset + n > size_ / 2) {
            errno = EIO;
            return false;
        }
        if (!preadAll(fd_, p, n, offset)) return false;
        if (fault == "readback-one-byte" && pass_ >= 1) {
            // Flips bit 0 of the byte 1000 bytes before the end in the copy returned by whichever
            // read covers it. The file itself is unchanged.
            const std::uint64_t at = size_ - 1000; // in the last MiB
            if (at >= offset && at < offset + n) p[at - offset] ^= 0x01;
        }
        // Shuts every socket when a read of the second pass reaches the disk's end.
        if (fault == "lost-before-result" && pass_ == 2 && offset + n >= size_) cutConnections();
        return true;
    }
    bool write(const std::uint8_t* p, std::size_t n, std::uint64_t offset) override {
        // Pass counting relies on each pass writing offset 0 first. Any write at offset 0 starts a
        // new pass.
        if (offset == 0) ++pass_;
        // True for the first write ending past the midpoint and for every write after it. On an 8
        // MiB disk with 1 MiB writes, that is the write of [4, 5) MiB onward.
        const bool half = offset + n > size_ / 2;
        if (fault == "killed-mid-pass" && pass_ == 1 && half) {
            // Flushes stdio buffers, then exits without destructors or atexit handlers, leaving
            // the disk with pass one's first half written.
            std::fflush(nullptr);
            ::_exit(137);
        }
        // The pwrite result is ignored, so at most n/2 bytes land before ENOSPC is reported.
        if (fault == "short-write" && pass_ == 1 && half) {
            // Part of the block lands, then the disk ends.
            ::pwrite(fd_, p, n / 2, static_cast<off_t>(offset));
            errno = ENOSPC;
            return false;
        }
        if (fault == "write-error-pass-2" && pass_ == 2 && half) {
            errno = EIO;
            return false;
        }
        return pwriteAll(fd_, p, n, offset);
    }
    // sync-fails fails every flush; otherwise fdatasync decides.
    bool sync() override {
        if (fault == "sync-fails") {
            errno = EIO;
            return false;
        }
        return ::fdatasync(fd_) == 0;
    }

private:
    int fd_;
    std::uint64_t size_;
    // The number of writes seen at offset 0; it is 0 before the first write.
    int pass_ = 0;
};

// Advances i onto the option's value and copies it. Returns false when the option is the last
// argument.
bool takeValue(int argc, char** argv, int& i, std::string& into) {
    if (i + 1 >= argc) return false;
    into = argv[++i];
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // Ignoring SIGPIPE makes a write to a shut or broken socket return an error instead of ending
    // the process, which cutConnections depends on.
    std::signal(SIGPIPE, SIG_IGN);
    SessionOptions o;
    std::string server, v;
    // Options may repeat: --disk adds a disk each time, and the others keep their last value.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        bool ok = true;
        if (a == "--server")
            ok = takeValue(argc, argv, i, server);
        else if (a == "--fingerprint")
            ok = takeValue(argc, argv, i, o.fingerprint);
        else if (a == "--token")
            ok = takeValue(argc, argv, i, o.token);
        else if (a == "--mac")
            ok = takeValue(argc, argv, i, o.mac);
        else if (a == "--fault")
            ok = takeValue(argc, argv, i, fault);
        else if (a == "--disk") {
            Disk d;
            std::string error;
            // A missing value and a value parseDiskOption refuses both count as a bad option. The
            // parser's error text is dropped.
            ok = takeValue(argc, argv, i, v) && parseDiskOption(v, d, error);
            if (ok) o.disks.push_back(d);
        } else
            ok = false;
        if (!ok) {
            std::fprintf(stderr, "kes-fault-agent: bad option %s\n", a.c_str());
            // Any bad or unknown option ends the agent with the channel exit code before any
            // connection is made.
            return kExitChannel;
        }
    }
    // A server address that parseServer refuses exits with the same code as a bad option.
    if (!parseServer(server, o.host, o.port)) return kExitChannel;
    o.timeout = 30;
    // The drive is static so it outlives the session, which reaches it only through the pointer in
    // settings.
    static FaultyDrive drive;
    o.settings.drives = &drive;
    // A 1 ms poll interval makes the two Running polls before an outcome pass almost at once.
    o.settings.drivePoll = std::chrono::milliseconds(1);
    // A sanitize the drive estimates at one second is given three and no more.
    o.settings.driveMargin = std::chrono::seconds(0);
    // Called by the session for a disk. disk-cannot-open fails without touching the file, and
    // other failures carry strerror's text.
    o.settings.openDisk = [](const Disk& disk, std::string& error) -> std::unique_ptr<DiskIo> {
        if (fault == "disk-cannot-open") {
            error = "Cannot open the disk " + disk.device + ": Permission denied";
            return nullptr;
        }
        const int fd = ::open(disk.device.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            error = "Cannot open the disk " + disk.device + ": " + std::strerror(errno);
            return nullptr;
        }
        return std::make_unique<FaultyDisk>(fd, disk.size);
    };
    return runSession(o).exitCode;
}
